"""The static_response, error, subroute, invoke and vars handlers served by `quarn run`
on unix sockets (no ports to choose), checked with curl."""
import json
import os
import signal
import subprocess
import unittest

import quarntest
from quarntest import BIN, run_tests, wait_until

quarntest.require("curl")


def static(**kw):
    return dict(handler="static_response", **kw)


# One server per case: name -> routes (and other server members).
SERVERS = {
    "static": {"routes": [{"handle": [static(status_code=201, headers={"X-A": ["b"]}, body='{"ok": true}')]}]},
    "bad_status": {"routes": [{"handle": [static(status_code=1000, body="never")]}]},
    "abort": {"routes": [{"handle": [static(abort=True)]}]},
    "close": {"routes": [{"handle": [static(close=True, body="bye")]}]},
    "hints": {"routes": [{"handle": [static(status_code=103, headers={"Link": ["</a.css>; rel=preload"]}),
                                     static(body="final")]}]},
    "error": {
        "routes": [{"handle": [{"handler": "error", "status_code": 404, "error": "gone"}]}],
        "errors": {"routes": [{"handle": [static(body="{http.error.status_code}: {http.error.message}")]}]},
    },
    "error_bad_status": {"routes": [{"handle": [{"handler": "error", "status_code": "4040"}]}]},
    "error_no_routes": {"routes": [{"handle": [{"handler": "error", "status_code": 418}]}]},
    "subroute": {"routes": [{"handle": [{
        "handler": "subroute",
        "routes": [{"handle": [{"handler": "error", "status_code": 403, "error": "no"}]}],
        "errors": {"routes": [{"handle": [static(body="caught {http.error.status_code}")]}]},
    }]}]},
    "terminal": {"routes": [
        {"terminal": True, "handle": [{"handler": "vars", "x": 1}]},
        {"handle": [static(body="not reached")]},
    ]},
    "invoke": {
        "named_routes": {"x": {"handle": [static(body="named")]}},
        "routes": [{"handle": [{"handler": "invoke", "name": "x"}]}],
    },
    "invoke_missing": {"routes": [{"handle": [{"handler": "invoke", "name": "nope"}]}]},
    "vars": {"logs": {}, "routes": [{"handle": [{"handler": "vars", "http.auth.user.id": "alice"},
                                                static(body="user={http.auth.user.id}")]}]},
    "placeholders": {"routes": [{"handle": [
        {"handler": "vars", "code": 202, "greet": "hi {http.request.uri.path}"},
        static(status_code="{http.vars.code}", headers={"X-Greet": ["{http.vars.greet}"]},
               body="{http.vars.greet} {unknown.placeholder}"),
    ]}]},
}


class HandlersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-handlers-")
        servers = {}
        for name, srv in SERVERS.items():
            servers[name] = dict(srv, listen=["unix/" + cls.sock(name)])
        cfg = {"admin": {"disabled": True, "config": {"persist": False}}, "apps": {"http": {"servers": servers}}}
        path = os.path.join(cls.dir, "site.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        cls.log = os.path.join(cls.dir, "quarn.log")
        with open(cls.log, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", path], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log)
        wait_until(lambda: all(os.path.exists(cls.sock(n)) for n in SERVERS) or cls.proc.poll() is not None,
                   "the servers' sockets")
        if cls.proc.poll() is not None:
            raise AssertionError("quarn run exited:\n" + quarntest.read_text(cls.log))

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGINT)
        try:
            cls.proc.wait(20)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()

    @classmethod
    def sock(cls, name):
        return os.path.join(cls.dir, name + ".sock")

    def curl(self, server, *args):
        r = subprocess.run(["curl", "-sS", "-i", "--http1.1", "--unix-socket", self.sock(server), *args,
                            "http://localhost/path"], capture_output=True, timeout=30)
        return r

    def response(self, server):
        r = self.curl(server)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        responses = []
        while out.startswith(b"HTTP/"):
            head, out = out.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                k, v = line.split(":", 1)
                headers.setdefault(k.strip().lower(), v.strip())
            responses.append((lines[0], int(lines[0].split(" ")[1]), headers))
        status_line, status, headers = responses[-1]
        return status_line, status, headers, out, responses

    def test_answers(self):
        cases = [
            ("static", 201, b'{"ok": true}', {"x-a": "b", "content-type": "application/json"}),
            ("close", 200, b"bye", {"connection": "close"}),
            ("error", 404, b"404: gone", {}),
            ("error_no_routes", 418, b"", {}),
            ("subroute", 403, b"caught 403", {}),
            ("terminal", 200, b"", {}),
            ("invoke", 200, b"named", {}),
            ("vars", 200, b"user=alice", {}),
            ("placeholders", 202, b"hi /path {unknown.placeholder}", {"x-greet": "hi /path"}),
        ]
        for server, want_status, want_body, want_headers in cases:
            with self.subTest(server):
                _, status, headers, body, _ = self.response(server)
                self.assertEqual(status, want_status)
                self.assertEqual(body, want_body)
                self.assertEqual(headers.get("server"), "Quarn")
                for k, v in want_headers.items():
                    self.assertEqual(headers.get(k), v, k)

    def test_statuses_out_of_range_are_500(self):
        for server in ("bad_status", "error_bad_status", "invoke_missing"):
            with self.subTest(server):
                status_line, status, _, body, _ = self.response(server)
                self.assertEqual(status, 500)
                self.assertRegex(status_line, r"^HTTP/1\.1 500 ")
                self.assertNotIn(b"never", body)
        # The handler errors are logged with what went wrong.
        quarntest.wait_for_log(self.log, r"status code 1000 is outside 100-999", self.proc)
        quarntest.wait_for_log(self.log, r"invoke: route 'nope' not found", self.proc)

    def test_vars_set_the_user_of_the_access_log(self):
        self.response("vars")
        quarntest.wait_for_log(self.log, r'"logger":"http\.log\.access[^\n]*"user_id":"alice"', self.proc)

    def test_early_hints_then_the_next_handler(self):
        _, status, _, body, responses = self.response("hints")
        self.assertEqual([r[1] for r in responses], [103, 200])
        self.assertEqual(responses[0][2].get("link"), "</a.css>; rel=preload")
        self.assertEqual(body, b"final")

    def test_abort_drops_the_connection(self):
        r = self.curl("abort")
        self.assertEqual(r.returncode, 52, r.stderr)  # empty reply from server
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    run_tests()
