"""The middleware handlers end to end with curl and nghttp against `quarn run`: header
operations (immediate, deferred, default), request headers, rewrites (uri, rewrite,
handle_path, query operations on escaped paths), intercept, map and log_append fields
in the access log, and HTTP/2 server push; from a Quarnfile and from JSON."""
import json
import os
import subprocess
import unittest

import quarntest
from quarntest import BIN, curl, read_text, run_tests, wait_for_log, wait_until

quarntest.require("curl", "nghttp")

QUARNFILE = """{
	admin off
	servers {
		protocols h1 h2c
	}
}

:0 {
	bind 127.0.0.1
	log {
		output file %(access)s
	}
	header X-Served quarn
	header -Server
	header ?Cache-Control "max-age=60"
	header /deferred >X-Final yes
	request_header X-Seen from-quarnfile
	map {path} {section} {
		~^/sec/(\\w+) "s-$1"
		default none
	}
	log_append section {section}
	log_append <early_uri {uri}
	uri /strip/* strip_prefix /strip
	uri /suffix/* strip_suffix .html
	uri /sub/* replace /sub/ /replaced/ 1
	uri /re/* path_regexp ^/re/v(\\d+) /re/version-$1
	uri /q/* query {
		+added 1
		-drop
		old>new
	}
	rewrite /old /new?from=old
	handle_path /hp/* {
		respond "hp {path}"
	}
	intercept /icpt/* {
		@nf status 404
		handle_response @nf {
			respond "intercepted {http.intercept.status_code}"
		}
	}
	respond /icpt/missing "nope" 404
	push /push-page /style.css
	push /linked
	header /linked Link "</style.css>; rel=preload, <https://cdn.example/x.js>; rel=preload"
	respond /style.css "body{}"
	respond /deferred "d"
	respond "{method} {uri} {http.request.header.X-Seen} {section}"
}
"""


class Server:
    """`quarn run` on a configuration file in a scratch directory."""

    def __init__(self, test, name, text):
        self.dir = quarntest.temp_dir(test, "quarn-mw-")
        self.access = os.path.join(self.dir, "access.log")
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text.replace("%(access)s", self.access))
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"), XDG_DATA_HOME=os.path.join(self.dir, "data"))
        env.pop("QUARN_ADMIN", None)
        self.err = os.path.join(self.dir, "stderr.log")
        with open(self.err, "wb") as log:
            self.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                         stderr=log, cwd=self.dir)
        test.addCleanup(self.stop)
        m = wait_for_log(self.err, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"', self.proc)
        self.port = int(m.group(1))
        wait_for_log(self.err, r'"msg":"serving initial configuration"', self.proc)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def access_entries(self):
        if not os.path.exists(self.access):
            return []
        return [json.loads(line) for line in read_text(self.access).splitlines() if line.strip()]


class MiddlewareTest(unittest.TestCase):
    def test_quarnfile_site(self):
        srv = Server(self, "Quarnfile", QUARNFILE)
        port = srv.port

        status, hdrs, body = curl(port, "/anything")
        self.assertEqual((status, body), (200, "GET /anything from-quarnfile none"))
        self.assertEqual(hdrs.get("x-served"), "quarn")
        self.assertNotIn("server", hdrs)  # deleted when the header was written
        self.assertEqual(hdrs.get("cache-control"), "max-age=60")

        status, hdrs, body = curl(port, "/deferred")
        self.assertEqual((status, body, hdrs.get("x-final")), (200, "d", "yes"))

        # Rewrites, on escaped paths too.
        self.assertEqual(curl(port, "/strip/a%20b/c")[2], "GET /a%20b/c from-quarnfile none")
        self.assertEqual(curl(port, "/suffix/page.html")[2], "GET /suffix/page from-quarnfile none")
        self.assertEqual(curl(port, "/sub/a/sub/b")[2], "GET /replaced/a/sub/b from-quarnfile none")
        self.assertEqual(curl(port, "/re/v12/x")[2], "GET /re/version-12/x from-quarnfile none")
        self.assertEqual(curl(port, "/q/x?drop=1&old=v&b=2")[2], "GET /q/x?added=1&b=2&new=v from-quarnfile none")
        self.assertEqual(curl(port, "/old?x=1")[2], "GET /new?from=old from-quarnfile none")
        self.assertEqual(curl(port, "/hp/inner")[::2], (200, "hp /inner"))

        # intercept: the 404 is replaced by the response handler's routes.
        self.assertEqual(curl(port, "/icpt/missing")[::2], (200, "intercepted 404"))
        self.assertEqual(curl(port, "/icpt/other")[::2], (200, "GET /icpt/other from-quarnfile none"))

        # map, and its value in the access log through log_append.
        self.assertEqual(curl(port, "/sec/news")[2], "GET /sec/news from-quarnfile s-news")
        wait_until(lambda: any(e.get("section") == "s-news" for e in srv.access_entries()), "the access entry")
        entry = [e for e in srv.access_entries() if e.get("section") == "s-news"][0]
        self.assertEqual(entry["early_uri"], "/sec/news")

        # HTTP/2 push of a configured resource, over cleartext HTTP/2.
        out = subprocess.run(["nghttp", "-v", "-n", "http://127.0.0.1:%d/push-page" % port], capture_output=True,
                             timeout=20)
        text = out.stdout.decode(errors="replace")
        self.assertIn("PUSH_PROMISE", text)
        self.assertIn(":path: /style.css", text)
        self.assertIn("quarn-push: 1", text)

        # Local Link targets of a response are pushed; absolute ones are not.
        out = subprocess.run(["nghttp", "-v", "-n", "http://127.0.0.1:%d/linked" % port], capture_output=True,
                             timeout=20)
        text = out.stdout.decode(errors="replace")
        self.assertIn("PUSH_PROMISE", text)
        self.assertIn(":path: /style.css", text)
        self.assertNotIn(":path: /x.js", text)

    def test_json_config(self):
        cfg = {
            "admin": {"disabled": True},
            "apps": {"http": {"servers": {"srv0": {"listen": ["127.0.0.1:0"], "routes": [
                {"handle": [
                    {"handler": "headers",
                     "request": {"set": {"X-From": ["json"]}},
                     "response": {"set": {"X-Final": ["{http.request.uri.path}"]},
                                  "replace": {"X-Backend": [{"search_regexp": "v(\\d+)", "replace": "version-$1"}]},
                                  "deferred": True}},
                    {"handler": "rewrite", "strip_path_prefix": "/api", "uri_substring": [{"find": "a", "replace": "o"}]},
                    {"handler": "intercept", "handle_response": [
                        {"match": {"status_code": [500]}, "status_code": 503}]},
                    {"handler": "static_response", "status_code": "{http.request.header.X-Status}",
                     "headers": {"X-Backend": ["v12"]},
                     "body": "{http.request.uri} {http.request.header.X-From}"},
                ]}]}}}},
        }
        srv = Server(self, "config.json", json.dumps(cfg))
        status, hdrs, body = curl(srv.port, "/api/bar", "-H", "X-Status: 200")
        self.assertEqual((status, body), (200, "/bor json"))
        self.assertEqual(hdrs.get("x-backend"), "version-12")
        self.assertEqual(hdrs.get("x-final"), "/bor")
        status, hdrs, body = curl(srv.port, "/api/x", "-H", "X-Status: 500")
        self.assertEqual((status, body), (503, "/x json"))


if __name__ == "__main__":
    run_tests()
