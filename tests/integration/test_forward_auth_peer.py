"""forward_auth end to end: `quarn run` on a Quarnfile whose site asks a small
authentication service on loopback about every request. A good token lets the
request through to a respond handler that echoes the headers copied from the
service's answer; a bad one gets the service's 401 with its challenge; a header the
client forges under a copied name never reaches the handler."""
import http.server
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarntest  # noqa: E402
from quarntest import BIN, curl, free_port, run_tests, wait_for_log  # noqa: E402

quarntest.require("curl")


class AuthService(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        AuthService.seen.append({"method": self.command, "path": self.path,
                                 "fwd_method": self.headers.get("X-Forwarded-Method"),
                                 "fwd_uri": self.headers.get("X-Forwarded-Uri")})
        token = self.headers.get("Authorization", "")
        if token == "Bearer good":
            self.send_response(200)
            self.send_header("Remote-User", "alice")
            self.send_header("X-Groups", "admins")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        elif token == "Bearer nouser":
            # Allowed, but with no user to copy.
            self.send_response(204)
            self.end_headers()
        else:
            body = b"denied by service"
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Bearer realm="test"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def do_POST(self):
        self.send_response(405)
        self.end_headers()

    def log_message(self, *args):
        pass


class ForwardAuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-fwdauth-")
        cls.auth = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AuthService)
        threading.Thread(target=cls.auth.serve_forever, daemon=True).start()
        cls.port = free_port()
        site = """{
	admin 127.0.0.1:0
}
:%(site)d {
	bind 127.0.0.1
	forward_auth 127.0.0.1:%(auth)d {
		uri /verify?app=demo
		copy_headers Remote-User X-Groups>X-Auth-Groups
	}
	respond "user=[{http.request.header.Remote-User}] groups=[{http.request.header.X-Auth-Groups}] method={http.request.method}" 200
}
""" % {"site": cls.port, "auth": cls.auth.server_address[1]}
        path = os.path.join(cls.dir, "Quarnfile")
        with open(path, "w") as f:
            f.write(site)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, "cfg"), XDG_DATA_HOME=os.path.join(cls.dir, "data"))
        env.pop("QUARN_ADMIN", None)
        cls.log_path = os.path.join(cls.dir, "stderr.log")
        with open(cls.log_path, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                        stderr=log, cwd=cls.dir)
        wait_for_log(cls.log_path, r'"msg":"serving initial configuration"', cls.proc)

    @classmethod
    def tearDownClass(cls):
        quarntest.stop_process(cls.proc)
        cls.auth.shutdown()
        cls.auth.server_close()

    def setUp(self):
        AuthService.seen.clear()

    def test_good_token_copies_headers(self):
        status, hdrs, body = curl(self.port, "/app/page?x=1", "-H", "Authorization: Bearer good")
        self.assertEqual(status, 200, body)
        self.assertEqual(body, "user=[alice] groups=[admins] method=GET")
        self.assertEqual(len(AuthService.seen), 1)
        ask = AuthService.seen[0]
        self.assertEqual(ask["method"], "GET")
        self.assertEqual(ask["path"], "/verify?app=demo")
        self.assertEqual(ask["fwd_method"], "GET")
        self.assertEqual(ask["fwd_uri"], "/app/page?x=1")

    def test_post_is_asked_as_get_and_keeps_its_method(self):
        status, _, body = curl(self.port, "/form", "-H", "Authorization: Bearer good", "--data", "a=1")
        self.assertEqual(status, 200, body)
        self.assertEqual(body, "user=[alice] groups=[admins] method=POST")
        self.assertEqual(AuthService.seen[0]["method"], "GET")
        self.assertEqual(AuthService.seen[0]["fwd_method"], "POST")

    def test_bad_token_gets_the_service_answer(self):
        for args in ([], ["-H", "Authorization: Bearer wrong"]):
            status, hdrs, body = curl(self.port, "/app", *args)
            self.assertEqual(status, 401, body)
            self.assertEqual(body, "denied by service")
            self.assertEqual(hdrs.get("www-authenticate"), 'Bearer realm="test"')
            self.assertNotIn("user=", body)

    def test_forged_headers_are_dropped(self):
        # The service allows the request but names no user: the client's own values
        # of the copied headers must not reach the handler.
        status, _, body = curl(self.port, "/app", "-H", "Authorization: Bearer nouser",
                               "-H", "Remote-User: mallory", "-H", "X-Auth-Groups: admins")
        self.assertEqual(status, 200, body)
        self.assertEqual(body, "user=[] groups=[] method=GET")
        # With a good token the service's values replace the forged ones.
        status, _, body = curl(self.port, "/app", "-H", "Authorization: Bearer good",
                               "-H", "Remote-User: mallory")
        self.assertEqual(body, "user=[alice] groups=[admins] method=GET")


if __name__ == "__main__":
    run_tests()
