"""The expression matcher end to end: `quarn run --config` with routes chosen by CEL
expressions over placeholders and the matcher functions, driven with curl; bad
expressions fail `quarn validate` with their messages."""
import unittest

import quarntest
from quarntest import run_tests

quarntest.require("curl", "nghttp", modules=("h2",))

from test_http_app import Instance, app_config, curl, static  # noqa: E402

ROUTES = [
    {"match": [{"expression": "{http.request.uri.path} == '/exact' && {http.request.method} == 'GET'"}],
     "handle": [static(200, "exact")], "terminal": True},
    {"match": [{"expression": "method('POST', 'PUT') && path('/api/*') && header({'X-Key': 'k*'})"}],
     "handle": [static(201, "api write")], "terminal": True},
    {"match": [{"expression": {"expr": "path_regexp('^/user/([a-z]+)$')", "name": "user"}}],
     "handle": [static(200, "user {http.regexp.user.1}")], "terminal": True},
    {"match": [{"expression": "query({'debug': ['1', 'yes']}) && remote_ip('127.0.0.0/8')"}],
     "handle": [static(200, "debug")], "terminal": True},
    {"match": [{"expression": "path('/num') && int({http.request.header.X-Count}) * 2 > 10"}],
     "handle": [static(200, "big")], "terminal": True},
    {"match": [{"expression": "path('/num')"}], "handle": [static(200, "small")], "terminal": True},
    {"match": [{"expression": "{http.request.header.X-Tags}.split(',').exists(t, t == 'blue')"}],
     "handle": [static(200, "blue")], "terminal": True},
    {"match": [{"expression": "{http.request.host}.endsWith('.example') && !path('/secret/*')"}],
     "handle": [static(200, "site {http.request.host}")], "terminal": True},
    {"handle": [static(404, "fallback")]},
]


class ExpressionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Instance(cls, app_config({"servers": {"srv0": {
            "listen": ["127.0.0.1:0"], "protocols": ["h1", "h2c"], "routes": ROUTES}}})).start()

    @classmethod
    def addCleanup(cls, fn, *args):  # Instance registers its cleanup on its test
        cls._cleanups = getattr(cls, "_cleanups", []) + [(fn, args)]

    @classmethod
    def tearDownClass(cls):
        for fn, args in reversed(getattr(cls, "_cleanups", [])):
            fn(*args)

    def get(self, path, *args, host=None):
        status, _, _, body = curl(self.inst.port, path, "--path-as-is", *args, host=host)
        return status, body

    def test_routes_by_expression(self):
        cases = [
            ("/exact", (), None, 200, "exact"),
            ("/exact", ("-X", "POST"), None, 404, "fallback"),
            ("/api/x", ("-X", "POST", "-H", "X-Key: key1"), None, 201, "api write"),
            ("/api/x", ("-X", "PUT", "-H", "X-Key: key1", "--http2-prior-knowledge"), None, 201, "api write"),
            ("/api/x", ("-X", "POST", "-H", "X-Key: other"), None, 404, "fallback"),
            ("/api/x", ("-H", "X-Key: key1"), None, 404, "fallback"),
            ("/user/ann", (), None, 200, "user ann"),
            ("/user/Ann1", (), None, 404, "fallback"),
            ("/q?debug=yes", (), None, 200, "debug"),
            ("/q?debug=no", (), None, 404, "fallback"),
            ("/num", ("-H", "X-Count: 6"), None, 200, "big"),
            ("/num", ("-H", "X-Count: 5"), None, 200, "small"),
            ("/t", ("-H", "X-Tags: red,blue"), None, 200, "blue"),
            ("/t", ("-H", "X-Tags: red"), None, 404, "fallback"),
            ("/page", (), "a.example", 200, "site a.example"),
            ("/secret/x", (), "a.example", 404, "fallback"),
            ("/%73ecret/x", (), "a.example", 404, "fallback"),
            ("/a/../secret/x", (), "a.example", 404, "fallback"),
        ]
        for path, args, host, want_status, want_body in cases:
            with self.subTest(path=path, args=args, host=host):
                self.assertEqual(self.get(path, *args, host=host), (want_status, want_body))

    def test_evaluation_error_fails_the_request(self):
        # int("x") fails: the route's matcher errors, so the request ends with an error.
        status, _ = self.get("/num", "-H", "X-Count: x")
        self.assertEqual(status, 500)
        # Entries written on an event loop reach the file when its pass ends, which
        # may be just after the response.
        quarntest.wait_until(lambda: "evaluating expression" in self.inst.log(), "the evaluation error in the log")

    def validate(self, match):
        return quarntest.validate_json({"admin": {"disabled": True}, "apps": {"http": {"servers": {"s": {
            "listen": ["127.0.0.1:0"], "routes": [{"match": [match], "handle": [static(200)]}]}}}}})

    def test_bad_expressions_fail_validation(self):
        cases = [
            ("1 + 1", "CEL request matcher expects return type of bool, not int"),
            ("{http.vars.allowed}", "CEL request matcher expects return type of bool, not dyn"),
            ("path(", "compiling CEL program: "),
            ("host()", "matcher requires at least one argument"),
            ("header({'X': 1})", "matcher map values must be string or list literals"),
            ("'a'.matches('(')", "invalid regular expression"),
            ("remote_ip('forwarded')", "the 'forwarded' option is no longer supported"),
            ("tls('early')", "tls argument must be 'any', 'complete', or 'early_data', got \\\"early\\\""),
        ]
        for expr, want in cases:
            with self.subTest(expr=expr):
                rc, out = self.validate({"expression": expr})
                self.assertNotEqual(rc, 0, out)
                self.assertIn(want, out)
        rc, out = self.validate({"expression": "path('/a') && method('GET')"})
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    run_tests()
