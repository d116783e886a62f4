"""`quarn reverse-proxy` end to end: the command alone, in front of small upstreams
on loopback, driven with curl: the upstream's answer comes back, the header flags
reach the upstream request and the response, several upstreams share the load, and
invalid flags end the command with status 1 and one logged error."""
import http.server
import json
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarntest  # noqa: E402
from quarntest import BIN, curl, free_port, run_tests, stop_process, wait_for_log, wait_port  # noqa: E402

quarntest.require("curl")


def upstream(name):
    class Echo(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = json.dumps({"name": name, "path": self.path,
                               "headers": {k.lower(): v for k, v in self.headers.items()}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class ReverseProxyCommandTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-rpcmd-")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                        XDG_DATA_HOME=os.path.join(self.dir, "data"))

    def upstream(self, name):
        srv = upstream(name)
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        return srv.server_address[1]

    def start(self, *args):
        port = free_port()
        log_path = os.path.join(self.dir, "stderr.log")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen([BIN, "reverse-proxy", "--from", ":%d" % port, *args], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=log, cwd=self.dir)
        self.addCleanup(stop_process, proc)
        wait_for_log(log_path, r'"msg":"quarn proxying"', proc)
        self.assertTrue(wait_port(port), "the proxy does not listen")
        return port, log_path

    def test_upstream_answer_and_header_flags(self):
        up = self.upstream("one")
        port, log_path = self.start("--to", "127.0.0.1:%d" % up, "--header-up", "X-Up: a,b",
                                    "-H", "X-Up: replaced, kept", "--header-down", "X-Down: from-proxy",
                                    "--change-host-header")
        status, hdrs, body = curl(port, "/some/path?q=1", "-H", "Host: client.example")
        self.assertEqual(status, 200, body)
        got = json.loads(body)
        self.assertEqual(got["name"], "one")
        self.assertEqual(got["path"], "/some/path?q=1")
        self.assertEqual(got["headers"]["x-up"], "replaced, kept")
        self.assertEqual(got["headers"]["host"], "127.0.0.1:%d" % up)
        self.assertEqual(hdrs.get("x-down"), "from-proxy")
        log = quarntest.read_text(log_path)
        self.assertIn('"from":"http://:%d"' % port, log)
        self.assertIn('"to":["127.0.0.1:%d"]' % up, log)
        self.assertNotIn("using default load balancing policy", log)

    def test_incoming_host_kept_without_change_host_header(self):
        up = self.upstream("one")
        port, _ = self.start("--to", "127.0.0.1:%d" % up)
        status, _, body = curl(port, "/", "-H", "Host: client.example")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["headers"]["host"], "client.example")

    def test_several_upstreams(self):
        a, b = self.upstream("a"), self.upstream("b")
        port, log_path = self.start("--to", "127.0.0.1:%d,127.0.0.1:%d" % (a, b))
        seen = set()
        for _ in range(60):
            status, _, body = curl(port, "/")
            self.assertEqual(status, 200, body)
            seen.add(json.loads(body)["name"])
            if seen == {"a", "b"}:
                break
        self.assertEqual(seen, {"a", "b"})
        wait_for_log(log_path, r'"msg":"using default load balancing policy"[^\n]*"policy":"random"')

    def test_invalid_flags(self):
        for args, message in (([], "--to is required"),
                              (["--to", "127.0.0.1:1", "-H", "NoColon"],
                               'header-up 0: invalid format \\"NoColon\\" (expecting \\"Field: value\\")'),
                              (["--from", "localhost/x", "--to", "127.0.0.1:1"], "paths are not allowed: localhost/x")):
            p = subprocess.run([BIN, "reverse-proxy", *args], env=self.env, capture_output=True, timeout=30,
                               cwd=self.dir)
            self.assertEqual(p.returncode, 1, p.stderr)
            err = p.stderr.decode()
            self.assertEqual(err.count(message), 1, err)


if __name__ == "__main__":
    run_tests()
