"""`quarn run --config Quarnfile` serves what the Quarnfile says; `quarn reload` applies an
edited Quarnfile while requests keep flowing; `adapt` and `validate` report warnings and
failures with the file and line."""
import gzip
import http.client
import json
import os
import subprocess
import threading
import time
import unittest

import quarntest
from quarntest import BIN, curl, admin_port, free_port, read_text, run_tests, wait_for_log, wait_port

quarntest.require("curl")

SITE = """{
	admin localhost:%(admin)s
}

&(greet) {
	respond /greet "hello from a named route"
}

a.example:0 {
	bind 127.0.0.1
	respond "site a"
}

:0 {
	bind 127.0.0.1
	respond /health "ok" 200
	redir /old /new?a=1 permanent
	redir /page /target html
	redir /go {header.X-Target} html
	handle /api/* {
		respond "api {path}"
	}
	@post method POST
	respond @post "posted" 201
	@teapot `{path} == "/teapot"`
	error @teapot 418
	handle_errors 4xx {
		respond "error page {err.status_code}"
	}
	handle_errors {
		respond "other error {err.status_code}"
	}
	error /missing 404
	error /broken 500
	abort /abort
	invoke greet
	respond "%(version)s {method}"
}
"""


class QuarnfileRunTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-qf-")
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"),
                         "XDG_DATA_HOME": os.path.join(self.dir, "data")})
        self.env.pop("QUARN_ADMIN", None)
        self.quarnfile = os.path.join(self.dir, "Quarnfile")
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.proc = None
        self.addCleanup(self.stop)

    def write(self, admin, version):
        with open(self.quarnfile, "w") as f:
            f.write(SITE % {"admin": admin, "version": version})

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def start(self):
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([BIN, "run", "--config", self.quarnfile], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=log, cwd=self.dir)
        wait_for_log(self.log_path, r'"msg":"serving initial configuration"', self.proc)
        m = wait_for_log(self.log_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"', self.proc)
        self.port = int(m.group(1))
        self.admin = admin_port(self.log_path, self.proc)

    def test_serves_and_reloads(self):
        self.write("0", "v1")
        self.start()

        self.assertEqual(curl(self.port, "/health")[::2], (200, "ok"))
        status, hdrs, _ = curl(self.port, "/old")
        self.assertEqual((status, hdrs.get("location")), (301, "/new?a=1"))
        status, hdrs, body = curl(self.port, "/page")
        self.assertEqual(status, 200)
        self.assertNotIn("location", hdrs)
        self.assertIn('window.location.replace("/target")', body)
        # A target expanded per request never becomes markup or script.
        evil = '"><script>alert(1)</script>'
        status, hdrs, body = curl(self.port, "/go", "-H", "X-Target: " + evil)
        self.assertEqual(status, 200)
        self.assertEqual(hdrs.get("refresh"), "0; url=" + evil)
        self.assertNotIn("<script>alert", body)
        self.assertEqual(curl(self.port, "/api/x")[::2], (200, "api /api/x"))
        self.assertEqual(curl(self.port, "/missing")[::2], (404, "error page 404"))
        self.assertEqual(curl(self.port, "/teapot")[::2], (418, "error page 418"))
        self.assertEqual(curl(self.port, "/broken")[::2], (500, "other error 500"))
        self.assertEqual(curl(self.port, "/anything", "-X", "POST")[::2], (201, "posted"))
        self.assertEqual(curl(self.port, "/greet")[::2], (200, "hello from a named route"))
        self.assertEqual(curl(self.port, "/other")[::2], (200, "v1 GET"))
        self.assertEqual(curl(self.port, "/", "-H", "Host: a.example")[::2], (200, "site a"))
        # abort drops the connection without a response: curl gets no status.
        self.assertEqual(curl(self.port, "/abort")[0], 0)

        # Requests keep going while the edited Quarnfile is applied.
        stop = threading.Event()
        seen, failures = set(), []

        def get():
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            try:
                conn.request("GET", "/other")
                resp = conn.getresponse()
                return resp.status, resp.read().decode()
            finally:
                conn.close()

        def load():
            while not stop.is_set():
                try:
                    for attempt in range(10):
                        try:
                            status, body = get()
                            break
                        except (http.client.RemoteDisconnected, ConnectionResetError):
                            # Closed before any byte of a response, which clients retry for
                            # an idempotent request: while the configurations swap, the old
                            # server still closes connections it took from the shared socket.
                            if attempt == 9:
                                raise
                            time.sleep(0.02 * (attempt + 1))
                    if status != 200 or body not in ("v1 GET", "v2 GET"):
                        failures.append((status, body))
                    seen.add(body)
                except OSError as e:
                    failures.append(repr(e))

        threads = [threading.Thread(target=load) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            self.write(str(self.admin), "v2")
            out = subprocess.run([BIN, "reload", "--config", self.quarnfile, "--address", "localhost:%d" % self.admin],
                                 env=self.env, capture_output=True, cwd=self.dir)
            self.assertEqual(out.returncode, 0, out.stderr.decode())
            quarntest.wait_until(lambda: "v2 GET" in seen, "the reloaded site to answer")
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(failures, [], read_text(self.log_path)[-3000:])
        self.assertEqual(curl(self.port, "/other")[::2], (200, "v2 GET"))

    def test_adapt_and_validate_report_positions(self):
        with open(self.quarnfile, "w") as f:
            f.write(":8080 {\n  respond \"x\"\n}\n")  # valid, but not formatted
        out = subprocess.run([BIN, "adapt", "--config", self.quarnfile], env=self.env, capture_output=True,
                             cwd=self.dir)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        doc = json.loads(out.stdout)
        self.assertEqual(doc["apps"]["http"]["servers"]["srv0"]["listen"], [":8080"])
        self.assertIn("Quarnfile input is not formatted", out.stderr.decode())
        self.assertIn('"line":2', out.stderr.decode())

        out = subprocess.run([BIN, "validate", "--config", self.quarnfile], env=self.env, capture_output=True,
                             cwd=self.dir)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        self.assertIn("Quarnfile input is not formatted", out.stderr.decode())

        with open(self.quarnfile, "w") as f:
            f.write(":8080 {\n\trespond \"x\"\n\tredir /a /b 200\n}\n")
        for cmd in ("adapt", "validate", "run"):
            out = subprocess.run([BIN, cmd, "--config", self.quarnfile], env=self.env, capture_output=True,
                                 cwd=self.dir, timeout=30)
            self.assertNotEqual(out.returncode, 0, cmd)
            self.assertIn("Redir code not in the 3xx range or 401: '200', at %s:3" % self.quarnfile,
                          out.stderr.decode(), cmd)

    def test_example_quarnfile_is_valid(self):
        example = os.path.join(os.environ.get("QUARN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../..")),
                               "examples", "Quarnfile")
        out = subprocess.run([BIN, "validate", "--config", example], env=self.env, capture_output=True, cwd=self.dir)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        # Formatted as `quarn fmt` writes it: no warning.
        self.assertNotIn('"level":"warn"', out.stderr.decode())

    def test_example_site_serves_static_files_and_markdown(self):
        # The example Quarnfile as `make run` starts it, moved to free ports so that it
        # runs beside other tests; its roots are relative to the source tree.
        source = os.environ.get("QUARN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
        with open(os.path.join(source, "examples", "Quarnfile")) as f:
            text = f.read()
        site, upstream, admin = free_port(), free_port(), free_port()
        for old, new in (("localhost:2019", "localhost:%d" % admin), (":8080", ":%d" % site),
                         (":8081", ":%d" % upstream)):
            self.assertIn(old, text)
            text = text.replace(old, new)
        with open(self.quarnfile, "w") as f:
            f.write(text)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([BIN, "run", "--config", self.quarnfile], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=log, cwd=source)
        wait_for_log(self.log_path, r'"msg":"serving initial configuration"', self.proc)
        self.assertTrue(wait_port(site), read_text(self.log_path))

        status, hdrs, body = curl(site, "/static/about.html")
        self.assertEqual(status, 200, body)
        self.assertTrue(hdrs.get("content-type", "").startswith("text/html"), hdrs)
        # The front matter became the title, the Markdown body became HTML, and no
        # template action is left in the page.
        self.assertIn("<title>About this example</title>", body)
        self.assertRegex(body, r"<h1[^>]*>\s*About this example\s*</h1>")
        self.assertIn("<strong>Markdown</strong>", body)
        self.assertIn("<code>file_server</code>", body)
        self.assertIn('<a href="/static/">static files page</a>', body)
        self.assertIn("Rendered for GET /static/about.html.", body)
        self.assertNotIn("{{", body)
        self.assertNotIn("title: About", body)

        # The same page compressed for a client that accepts gzip.
        out = subprocess.run(["curl", "-s", "--max-time", "10", "-H", "Accept-Encoding: gzip", "-D", "-",
                              "-o", os.path.join(self.dir, "about.gz"),
                              "http://127.0.0.1:%d/static/about.html" % site], capture_output=True)
        self.assertIn("content-encoding: gzip", out.stdout.decode().lower())
        with open(os.path.join(self.dir, "about.gz"), "rb") as f:
            self.assertEqual(gzip.decompress(f.read()).decode(), body)

        # The plain static files still come through unchanged.
        status, _, body = curl(site, "/static/")
        self.assertEqual(status, 200)
        self.assertIn("<h1>Static files</h1>", body)
        with open(os.path.join(source, "examples", "static", "style.css")) as f:
            self.assertEqual(curl(site, "/static/style.css")[::2], (200, f.read()))
        self.assertEqual(curl(site, "/health")[::2], (200, "ok"))

    def test_site_needing_a_certificate_is_refused_by_run(self):
        with open(self.quarnfile, "w") as f:
            # Refused while provisioning, before anything listens on the port.
            f.write("{\n\tadmin off\n\thttps_port 8443\n}\n\nlocalhost {\n\tbind 127.0.0.1\n\trespond \"x\"\n}\n")
        out = subprocess.run([BIN, "adapt", "--config", self.quarnfile], env=self.env, capture_output=True,
                             cwd=self.dir)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        out = subprocess.run([BIN, "run", "--config", self.quarnfile], env=self.env, capture_output=True,
                             cwd=self.dir, timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("needs automatic HTTPS and the tls app", out.stderr.decode())


if __name__ == "__main__":
    run_tests()
