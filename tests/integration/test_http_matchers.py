"""Request matchers end to end: `quarn run --config` with routes selected by host lists
(above 100 names, IDN forms), path globs with every encoded spelling of a refused path,
escaped patterns, query and header wildcards, regular-expression captures, remote and
client IP ranges, not over several sets and variables; driven with curl. Bad matcher
configurations fail `quarn validate` with their messages."""
import unittest

import quarntest
from quarntest import run_tests

quarntest.require("curl", "nghttp", modules=("h2",))

from test_http_app import Instance, app_config, curl, raw_request, static, status_of, body_of  # noqa: E402

LARGE_HOSTS = ["host-%d.example" % i for i in range(150)] + ["bücher.example", "*.wild.example"]

ROUTES = [
    {"match": [{"host": LARGE_HOSTS}], "handle": [static(200, "large {http.request.host}")], "terminal": True},
    {"match": [{"path": ["/secret/*"]}], "handle": [static(403, "denied")], "terminal": True},
    {"match": [{"path": ["/foo%2fbar"]}], "handle": [static(200, "escaped")], "terminal": True},
    {"match": [{"path": ["*.php"]}], "handle": [static(200, "php")], "terminal": True},
    {"match": [{"path": ["/q"], "query": {"q": ["*"], "lang": ["en", "de"]}}],
     "handle": [static(200, "query")], "terminal": True},
    {"match": [{"path": ["/h"], "header": {"X-Api": ["v*"], "X-Gone": None}}],
     "handle": [static(200, "header")], "terminal": True},
    {"match": [{"path_regexp": {"name": "api", "pattern": "^/api/(?<ver>v[0-9]+)/(.*)$"}}],
     "handle": [static(200, "{http.regexp.api.ver} {http.regexp.2} {http.regexp.api.0}")], "terminal": True},
    {"match": [{"path": ["/local"], "remote_ip": {"ranges": ["127.0.0.0/8"]}}],
     "handle": [static(200, "local")], "terminal": True},
    {"match": [{"path": ["/ten"], "remote_ip": {"ranges": ["10.0.0.0/8"]}}],
     "handle": [static(200, "ten")], "terminal": True},
    {"match": [{"path": ["/client"], "client_ip": {"ranges": ["203.0.113.0/24", "2001:db8::/32"]}}],
     "handle": [static(200, "client {http.vars.client_ip}")], "terminal": True},
    {"match": [{"path": ["/not/*"], "not": [{"path": ["/not/admin*"]}, {"method": ["POST"]}]}],
     "handle": [static(200, "not")], "terminal": True},
    {"match": [{"path": ["/vars"]}], "handle": [{"handler": "vars", "tier": "gold"}]},
    {"match": [{"path": ["/vars"], "vars": {"tier": ["gold"]}}], "handle": [static(200, "vars gold")],
     "terminal": True},
    {"match": [{"path": ["/vre"], "vars_regexp": {"{http.request.header.X-User}": {
        "name": "u", "pattern": "^(?P<first>[a-z]+)-[0-9]+$"}}}],
     "handle": [static(200, "user {http.regexp.u.first}")], "terminal": True},
    {"match": [{"protocol": "http/2"}], "handle": [static(200, "h2")], "terminal": True},
    {"handle": [static(404, "fallback")]},
]


class MatchersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Instance(cls, app_config({"servers": {"srv0": {
            "listen": ["127.0.0.1:0"], "protocols": ["h1", "h2c"], "routes": ROUTES,
            "trusted_proxies": {"source": "static", "ranges": ["127.0.0.0/8"]},
        }}})).start()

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

    def raw(self, target, headers=""):
        resp = raw_request(self.inst.port, ("GET %s HTTP/1.1\r\nHost: example.com\r\n%sConnection: close\r\n\r\n"
                                            % (target, headers)).encode())
        return status_of(resp), body_of(resp).decode()

    def test_host_lists(self):
        cases = [
            ("host-0.example", 200, "large host-0.example"),
            ("HOST-149.Example:8080", 200, "large HOST-149.Example"),
            ("xn--bcher-kva.example", 200, "large xn--bcher-kva.example"),
            ("a.wild.example", 200, "large a.wild.example"),
            ("a.b.wild.example", 404, "fallback"),
            ("host-150.example", 404, "fallback"),
        ]
        for host, status, body in cases:
            with self.subTest(host=host):
                self.assertEqual(self.get("/", host=host), (status, body))

    def test_refused_path_cannot_be_reached_by_encoding(self):
        for target in ["/secret/x", "/%73ecret/x", "/%73%65%63%72%65%74/x", "//secret/x", "/./secret/x",
                       "/a/../secret/x", "/SECRET/x", "/secret./x", "/secret%2e/x", "/secret%20/x",
                       "/secret.%20./x", "/secret%5cx", "/secret%5Cx", "/secret\\x", "/a\\..\\secret\\x",
                       "/a/..%2fsecret/x", "/%2e%2e/secret/x"]:
            with self.subTest(target=target):
                self.assertEqual(self.raw(target), (403, "denied"))
        for target in ["/secretx", "/public/secret/x"]:
            with self.subTest(target=target):
                self.assertEqual(self.raw(target), (404, "fallback"))

    def test_paths(self):
        cases = [
            ("/foo%2Fbar", 200, "escaped"),
            ("/foo%5Cbar", 200, "escaped"),
            ("/foo/bar", 404, "fallback"),
            ("/a/b/index.PHP", 200, "php"),
            ("/a/b.php/x", 404, "fallback"),
        ]
        for target, status, body in cases:
            with self.subTest(target=target):
                self.assertEqual(self.raw(target), (status, body))

    def test_query_and_header_wildcards(self):
        cases = [
            ("/q?q=&lang=en", (), (200, "query")),
            ("/q?q=x&lang=de", (), (200, "query")),
            ("/q?lang=de", (), (404, "fallback")),
            ("/q?q=x&lang=fr", (), (404, "fallback")),
            ("/q?q=x;lang=de", (), (404, "fallback")),
            ("/h", ("-H", "X-Api: v2"), (200, "header")),
            ("/h", ("-H", "X-Api: V2"), (404, "fallback")),
            ("/h", ("-H", "X-Api: v2", "-H", "X-Gone: 1"), (404, "fallback")),
            ("/h", (), (404, "fallback")),
        ]
        for path, args, want in cases:
            with self.subTest(path=path, args=args):
                self.assertEqual(self.get(path, *args), want)

    def test_regexp_captures(self):
        self.assertEqual(self.get("/api/v2/users/7"), (200, "v2 users/7 /api/v2/users/7"))
        # The cleaned path is matched.
        self.assertEqual(self.get("/api//v1/../v3/x"), (200, "v3 x /api/v3/x"))
        self.assertEqual(self.get("/vre", "-H", "X-User: ann-42"), (200, "user ann"))
        self.assertEqual(self.get("/vre", "-H", "X-User: Ann"), (404, "fallback"))

    def test_ip_ranges(self):
        self.assertEqual(self.get("/local"), (200, "local"))
        self.assertEqual(self.get("/ten"), (404, "fallback"))
        # The client address comes from the trusted proxy's header.
        self.assertEqual(self.get("/client", "-H", "X-Forwarded-For: 203.0.113.9"), (200, "client 203.0.113.9"))
        self.assertEqual(self.get("/client", "-H", "X-Forwarded-For: [2001:db8::5]:1"), (200, "client 2001:db8::5"))
        self.assertEqual(self.get("/client", "-H", "X-Forwarded-For: 198.51.100.1"), (404, "fallback"))
        self.assertEqual(self.get("/client"), (404, "fallback"))

    def test_not_and_vars(self):
        self.assertEqual(self.get("/not/index"), (200, "not"))
        self.assertEqual(self.get("/not/admin/x"), (404, "fallback"))
        self.assertEqual(self.get("/not/index", "-X", "POST", "-d", "x"), (404, "fallback"))
        self.assertEqual(self.get("/vars"), (200, "vars gold"))

    def test_protocol(self):
        self.assertEqual(self.get("/proto", "--http2-prior-knowledge"), (200, "h2"))
        self.assertEqual(self.get("/proto"), (404, "fallback"))


class ValidateTest(unittest.TestCase):
    def validate(self, match):
        return quarntest.validate_json({"admin": {"disabled": True}, "apps": {"http": {"servers": {"s": {
            "listen": ["127.0.0.1:0"], "routes": [{"match": [match], "handle": [static(200)]}]}}}}})

    def test_bad_matchers_fail_validation(self):
        cases = [
            ({"host": ["a.example", "A.example"]}, "host at index 0 is repeated at index 1: A.example"),
            ({"host": ["xn--a-z!.example"]}, "converting hostname 'xn--a-z!.example' to ASCII"),
            ({"path_regexp": {"pattern": "a("}}, "compiling matcher regexp a(: "),
            ({"path_regexp": {"name": "-", "pattern": "a"}}, "invalid regexp name (must contain only word characters): -"),
            ({"header_regexp": {"X": {"pattern": "(?<x"}}}, "compiling matcher regexp (?<x: "),
            ({"remote_ip": {"ranges": ["private_ranges"]}}, "invalid IP address: 'private_ranges'"),
            ({"client_ip": {"ranges": ["10.0.0.0/99"]}}, "parsing CIDR expression '10.0.0.0/99'"),
            ({"not": [{"bogus": {}}]}, "loading matcher sets: "),
            ({"vars_regexp": {"k": {"pattern": "["}}}, "compiling matcher regexp [: "),
        ]
        for match, want in cases:
            with self.subTest(match=match):
                rc, out = self.validate(match)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(want, out)
        rc, out = self.validate({"host": ["bücher.example"], "path": ["/a"], "not": [{"method": ["GET"]}]})
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    run_tests()
