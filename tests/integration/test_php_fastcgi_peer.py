"""PHP behind the reverse proxy: `quarn run` with the fastcgi transport in front of a
php-fpm started on loopback (TCP and a unix socket) with its own configuration:
the CGI environment a script sees, POST bodies, statuses and headers from PHP,
stderr in the log, and the php_fastcgi directive's pretty URLs, index.php
fallback and directory redirect."""
import hashlib
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarntest  # noqa: E402
from quarntest import BIN, read_text, run_tests, wait_for_log, wait_port, wait_until  # noqa: E402

quarntest.require("curl")
FPM = next((p for p in ("/usr/sbin/php-fpm8.2", "/usr/sbin/php-fpm") if os.access(p, os.X_OK)), None)
if FPM is None:
    print("skip: missing php-fpm")
    sys.exit(quarntest.SKIP)


def modules():
    out = subprocess.run([BIN, "list-modules"], capture_output=True, text=True).stdout
    return set(line.strip() for line in out.splitlines())


MODS = modules()
if "http.handlers.reverse_proxy" not in MODS:
    print("skip: this build has no reverse_proxy handler")
    sys.exit(quarntest.SKIP)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def curl(port, path, *args):
    out = subprocess.run(["curl", "-s", "-S", "-o", "-", "-w", "\n%{http_code}", "-D", "-", *args,
                          "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, timeout=30)
    text = out.stdout.decode(errors="replace")
    text, _, code = text.rpartition("\n")
    head, _, body = text.partition("\r\n\r\n")
    return int(code), head, body


INDEX = r"""<?php
header('Content-Type: application/json');
$keys = ['SCRIPT_NAME','SCRIPT_FILENAME','PATH_INFO','REMOTE_ADDR','HTTPS','QUERY_STRING','REQUEST_URI',
         'REQUEST_METHOD','SERVER_PORT','DOCUMENT_ROOT','APP_MODE','HTTP_X_APP','HTTP_PROXY','CONTENT_LENGTH'];
$out = [];
foreach ($keys as $k) { $out[$k] = isset($_SERVER[$k]) ? (string)$_SERVER[$k] : null; }
$in = file_get_contents('php://input');
$out['body_md5'] = md5($in);
$out['body_len'] = (string)strlen($in);
$out['script'] = basename(__FILE__);
echo json_encode($out);
"""


class PHPFastCGITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-php-")
        cls.www = os.path.join(cls.dir, "www")
        os.makedirs(os.path.join(cls.www, "sub"))
        for name, body in {
            "index.php": INDEX,
            "sub/index.php": INDEX,
            "status.php": "<?php http_response_code(418); header('X-From-Php: yes'); echo 'teapot';",
            "stderr.php": "<?php error_log('boom from php'); http_response_code(500); echo 'failed';",
            "a.php": "<?php echo 'this is a.php';",
        }.items():
            with open(os.path.join(cls.www, name), "w") as f:
                f.write(body)
        cls.fpm_port = free_port()
        cls.sock = os.path.join(cls.dir, "fpm.sock")
        user = "user = root\ngroup = root\n" if os.geteuid() == 0 else ""
        pool = (user + "pm = static\npm.max_children = 4\ncatch_workers_output = yes\nclear_env = no\n"
                "security.limit_extensions = .php\nphp_admin_flag[log_errors] = on\n")
        conf = os.path.join(cls.dir, "fpm.conf")
        with open(conf, "w") as f:
            f.write("[global]\nerror_log = %s/fpm.log\npid = %s/fpm.pid\ndaemonize = no\n\n"
                    "[tcp]\nlisten = 127.0.0.1:%d\n%s\n[unix]\nlisten = %s\n%s"
                    % (cls.dir, cls.dir, cls.fpm_port, pool, cls.sock, pool))
        cls.fpm = subprocess.Popen([FPM, "-F", "-n", "-R", "-y", conf, "-p", cls.dir],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(cls.fpm_port)
        wait_until(lambda: os.path.exists(cls.sock), "php-fpm unix socket")

        cls.tcp_port, cls.unix_port, cls.php_port = free_port(), free_port(), free_port()
        cls.have_file_matcher = "http.matchers.file" in MODS
        php_site = ""
        if cls.have_file_matcher:
            php_site = """
:%(php)d {
	php_fastcgi 127.0.0.1:%(fpm)d {
		root %(www)s
	}
}
"""
        site = ("""{
	admin off
	log fcgi {
		level DEBUG
		include http.reverse_proxy.transport.fastcgi
	}
}
:%(tcp)d {
	reverse_proxy 127.0.0.1:%(fpm)d {
		transport fastcgi {
			root %(www)s
			split .php
			env APP_MODE test
			env DB_PASSWORD s3cr3t-in-env
			capture_stderr
		}
	}
}
:%(unix)d {
	reverse_proxy unix/%(sock)s {
		transport fastcgi {
			root %(www)s
			split .php
		}
	}
}
""" + php_site) % {"tcp": cls.tcp_port, "unix": cls.unix_port, "php": cls.php_port, "fpm": cls.fpm_port,
                   "www": cls.www, "sock": cls.sock}
        cls.quarnfile = os.path.join(cls.dir, "Quarnfile")
        with open(cls.quarnfile, "w") as f:
            f.write(site)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, "cfg"), XDG_DATA_HOME=os.path.join(cls.dir, "data"))
        cls.log_path = os.path.join(cls.dir, "stderr.log")
        with open(cls.log_path, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", cls.quarnfile], env=env, stdout=subprocess.DEVNULL,
                                        stderr=log, cwd=cls.dir)
        wait_for_log(cls.log_path, r'"msg":"serving initial configuration"', cls.proc)
        wait_port(cls.tcp_port)

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.fpm.terminate()
        try:
            cls.fpm.wait(10)
        except subprocess.TimeoutExpired:
            cls.fpm.kill()

    def env_of(self, port, path, *args):
        code, head, body = curl(port, path, *args)
        self.assertEqual(code, 200, body)
        try:
            return json.loads(body)
        except ValueError:
            raise AssertionError("not JSON: %r %r" % (head, body[:300]))

    def test_environment(self):
        for port in (self.tcp_port, self.unix_port):
            v = self.env_of(port, "/index.php/extra/path?x=1", "-H", "X-App: 7", "-H", "Proxy: http://evil")
            self.assertEqual(v["SCRIPT_NAME"], "/index.php")
            self.assertEqual(v["SCRIPT_FILENAME"], os.path.join(self.www, "index.php"))
            self.assertEqual(v["PATH_INFO"], "/extra/path")
            self.assertEqual(v["REMOTE_ADDR"], "127.0.0.1")
            self.assertIsNone(v["HTTPS"])
            self.assertEqual(v["QUERY_STRING"], "x=1")
            self.assertEqual(v["REQUEST_URI"], "/index.php/extra/path?x=1")
            self.assertEqual(v["SERVER_PORT"], str(port))
            self.assertEqual(v["HTTP_X_APP"], "7")
            self.assertIsNone(v["HTTP_PROXY"])
        self.assertEqual(self.env_of(self.tcp_port, "/index.php")["APP_MODE"], "test")

    def test_post_bodies(self):
        data = bytes((i * 7) % 251 for i in range(300000))
        path = os.path.join(self.dir, "body.bin")
        with open(path, "wb") as f:
            f.write(data)
        v = self.env_of(self.tcp_port, "/index.php", "--data-binary", "@" + path, "-H", "Content-Type: application/x-bin")
        self.assertEqual(v["REQUEST_METHOD"], "POST")
        self.assertEqual(v["body_len"], str(len(data)))
        self.assertEqual(v["body_md5"], hashlib.md5(data).hexdigest())
        # A small body of unknown length is buffered to learn its length.
        v = self.env_of(self.tcp_port, "/index.php", "--data-binary", "hello", "-H", "Transfer-Encoding: chunked")
        self.assertEqual(v["body_len"], "5")
        self.assertEqual(v["CONTENT_LENGTH"], "5")

    def test_status_headers_and_stderr(self):
        code, head, body = curl(self.tcp_port, "/status.php")
        self.assertEqual(code, 418)
        self.assertIn("x-from-php: yes", head.lower())
        self.assertEqual(body, "teapot")
        code, _, body = curl(self.tcp_port, "/stderr.php")
        self.assertEqual(code, 500)
        self.assertEqual(body, "failed")
        wait_until(lambda: "boom from php" in read_text(self.log_path), "stderr in the log")
        line = next(l for l in read_text(self.log_path).splitlines() if "boom from php" in l)
        entry = json.loads(line)
        self.assertEqual(entry["level"], "error")
        self.assertEqual(entry["msg"], "stderr")

    def test_roundtrip_debug_entry_names_variables_only(self):
        self.env_of(self.tcp_port, "/index.php", "-H", "Authorization: Basic c2VjcmV0")
        entry = None
        def found():
            nonlocal entry
            for line in read_text(self.log_path).splitlines():
                if '"msg":"roundtrip"' in line and "DB_PASSWORD" in line:
                    entry = json.loads(line)
                    return True
            return False
        wait_until(found, "the roundtrip debug entry")
        self.assertIn("DB_PASSWORD", entry["env"])
        self.assertIn("SCRIPT_FILENAME", entry["env"])
        # Names only: no configured secret reaches the log.
        self.assertNotIn("s3cr3t-in-env", read_text(self.log_path))

    def test_path_splits_at_a_segment_end(self):
        code, _, body = curl(self.tcp_port, "/a.phps")
        self.assertNotEqual(code, 200)
        self.assertNotIn("this is a.php", body)
        code, _, body = curl(self.tcp_port, "/a.php")
        self.assertEqual((code, body), (200, "this is a.php"))

    def test_php_fastcgi_directive(self):
        if not self.have_file_matcher:
            self.skipTest("this build has no file matcher")
        self.assertEqual(self.env_of(self.php_port, "/")["script"], "index.php")
        v = self.env_of(self.php_port, "/pretty/url?q=2")  # no such file: index.php
        self.assertEqual(v["SCRIPT_NAME"], "/index.php")
        self.assertEqual(v["REQUEST_URI"], "/pretty/url?q=2")
        code, head, _ = curl(self.php_port, "/sub")
        self.assertEqual(code, 308)
        self.assertIn("location: ./sub/", head.lower())
        v = self.env_of(self.php_port, "/sub/")
        self.assertEqual(v["SCRIPT_NAME"], "/sub/index.php")


if __name__ == "__main__":
    run_tests()
