"""URL pattern routes end to end: `quarn run --config` with routes chosen by the
url_pattern matcher and responses built from its http.url_pattern.* placeholders,
driven with curl over loopback; `quarn validate` on a pattern that does not compile."""
import unittest

import quarntest
from quarntest import run_tests

quarntest.require("curl")

from test_http_app import Instance, app_config, curl, static  # noqa: E402


def route(match, body, status=200):
    return {"match": [{"url_pattern": match}], "handle": [static(status, body)], "terminal": True}


ROUTES = [
    route({"pattern": "/books/:id"},
          "book {http.url_pattern.pathname.id} on {http.url_pattern.hostname.0}"
          " via {http.url_pattern.protocol.0}"),
    route({"pattern": "/files/*.:ext"},
          "file {http.url_pattern.pathname.0} ext {http.url_pattern.pathname.ext}"),
    route({"pattern": "/Shelf/:n", "ignore_case": True}, "shelf {http.url_pattern.pathname.n}"),
    route({"pattern": "/only/:x", "base_url": "http://only.example"}, "only {http.url_pattern.pathname.x}"),
    route({"pattern": "*://{:sub.}?tenant.example:*/home"},
          "tenant [{http.url_pattern.hostname.sub}] port {http.url_pattern.port.0}"),
    route({"pattern": "/search?q=:q&*"}, "search {http.url_pattern.search.q}"),
    route({"pattern": "/keep//slashes/:x"}, "kept {http.url_pattern.pathname.x}"),
    route({"pattern": "/merge/:a/:b"}, "merged {http.url_pattern.pathname.a} {http.url_pattern.pathname.b}"),
    route({"pattern": "/space/:s"}, "space {http.url_pattern.pathname.s}"),
    route({"pattern": "/secret/*"}, "secret", 403),
    route({"pattern": "/num/:n(\\d+)"}, "num {http.url_pattern.pathname.n}"),
]


class URLPatternRoutesTest(unittest.TestCase):
    def setUp(self):
        self.inst = Instance(self, app_config({"servers": {"srv0": {"listen": ["127.0.0.1:0"], "routes": ROUTES}}}))
        self.inst.start()

    def get(self, path, host=None, *args):
        status, _, _, body = curl(self.inst.port, path, "--path-as-is", *args, host=host)
        return status, body

    def test_routes_and_placeholders(self):
        cases = [
            # (path, host, status, body)
            ("/books/42", "shop.example", 200, "book 42 on shop.example via http"),
            ("/books/42", "other.example:8080", 200, "book 42 on other.example via http"),
            ("/books/", None, 200, ""),  # no route: nothing written
            ("/files/a/b.tar.gz", None, 200, "file a/b.tar ext gz"),
            ("/shelf/7", None, 200, "shelf 7"),
            ("/SHELF/8", None, 200, "shelf 8"),
            ("/only/1", "only.example", 200, "only 1"),
            ("/only/1", "elsewhere.example", 200, ""),
            ("/only/1", "only.example:8080", 200, ""),  # the base URL has the default port
            ("/home", "a.tenant.example:8443", 200, "tenant [a] port 8443"),
            ("/home", "tenant.example", 200, "tenant [] port "),
            ("/home", "tenant.example.evil", 200, ""),
            ("/search?q=cats&page=2", None, 200, "search cats"),
            ("/search?page=2", None, 200, ""),
            ("/num/12", None, 200, "num 12"),
            ("/num/1x", None, 200, ""),
            ("/space/a%20b", None, 200, "space a%20b"),
        ]
        for path, host, want_status, want_body in cases:
            with self.subTest(path=path, host=host):
                self.assertEqual(self.get(path, host), (want_status, want_body))

    def test_slashes_merge_unless_the_pattern_keeps_them(self):
        self.assertEqual(self.get("/merge//1///2"), (200, "merged 1 2"))
        self.assertEqual(self.get("/keep//slashes/x"), (200, "kept x"))
        self.assertEqual(self.get("/keep/slashes/x"), (200, ""))

    def test_encoded_and_dotted_forms_reach_the_same_rule(self):
        for path in ("/secret/x", "/%73ecret/x", "//secret/x", "/./secret/x", "/a/../secret/x", "/secret./x",
                     "/secret%20/x", "/secret%2e/x", "/%5csecret%5cx"):
            with self.subTest(path=path):
                self.assertEqual(self.get(path), (403, "secret"))


class URLPatternValidateTest(unittest.TestCase):
    def test_bad_pattern_fails_validation_with_its_message(self):
        cfg = app_config({"servers": {"srv0": {"listen": ["127.0.0.1:0"],
                                               "routes": [route({"pattern": "/books/:id/:id"}, "x")]}}},
                         admin=False)
        status, out = quarntest.validate_json(cfg)
        self.assertEqual(status, 1, out)
        self.assertIn("unable to parse URL pattern: ", out)
        self.assertIn("duplicate group name", out)


if __name__ == "__main__":
    run_tests()
