"""`quarn run` with the templates directive: a page that includes a file, renders Markdown
with front matter, pulls in another route through httpInclude and sets a header; template
errors answer 500, httpError 404 answers 404, and files outside the root stay out of reach."""
import os
import subprocess
import unittest

import quarntest
from quarntest import BIN, run_tests, wait_for_log

quarntest.require("curl")

QUARNFILE = """{
	admin off
}

:0 {
	bind 127.0.0.1
	root * %(site)s
	templates {
		between <%% %%>
	}
	respond /page `<%% include "header.html" "Home" %%>|<%% .RespHeader.Set "X-A" "1" %%>|<%% httpInclude "/frag?x=1" %%>|<%% .Req.Method %%>`
	respond /frag `fragment <%% .Req.URL.Query.Get "x" %%> <%% .RemoteIP %%>`
	respond /md `<%% $d := splitFrontMatter (readFile "post.md") %%><title><%% $d.Meta.title %%></title><%% markdown $d.Body %%>`
	respond /bad `<%% if %%>`
	respond /gone `<%% httpError 404 %%>`
	respond /escape `<%% readFile "../secret.txt" %%>`
	respond /loop `<%% httpInclude "/loop" %%>`
	respond "plain <%% .Req.Method %%>"
}
"""


def curl(port, path, *args):
    """(status, headers lower-cased, body) of one curl request."""
    cmd = ["curl", "-s", "-D", "-", "--max-time", "10", "-w", "\n--end--%{http_code}", *args,
           "http://127.0.0.1:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True).stdout.decode()
    out, _, code = out.rpartition("\n--end--")
    head, _, body = out.partition("\r\n\r\n")
    hdrs = {}
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return int(code), hdrs, body


class TemplatesTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-tpl-")
        site = os.path.join(self.dir, "site")
        os.makedirs(site)
        with open(os.path.join(site, "header.html"), "w") as f:
            f.write("<header><% index .Args 0 %></header>")
        with open(os.path.join(site, "post.md"), "w") as f:
            f.write("---\ntitle: Hello & welcome\n---\n# First post\n\nSome *emphasis* and a [link](https://example.com).\n")
        with open(os.path.join(self.dir, "secret.txt"), "w") as f:
            f.write("top secret")
        env = dict(os.environ)
        env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"),
                    "XDG_DATA_HOME": os.path.join(self.dir, "data")})
        quarnfile = os.path.join(self.dir, "Quarnfile")
        with open(quarnfile, "w") as f:
            f.write(QUARNFILE % {"site": site})
        log_path = os.path.join(self.dir, "stderr.log")
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen([BIN, "run", "--config", quarnfile], env=env,
                                         stdout=subprocess.DEVNULL, stderr=log, cwd=self.dir)
        self.addCleanup(self.stop)
        m = wait_for_log(log_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"', self.proc)
        self.port = int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def test_templated_page(self):
        status, hdrs, body = curl(self.port, "/page")
        self.assertEqual(status, 200, body)
        self.assertEqual(body, "<header>Home</header>||fragment 1 127.0.0.1|GET")
        self.assertEqual(hdrs.get("x-a"), "1")
        self.assertEqual(hdrs.get("content-length"), str(len(body)))
        self.assertEqual(curl(self.port, "/other")[::2], (200, "plain GET"))

    def test_markdown_with_front_matter(self):
        status, _, body = curl(self.port, "/md")
        self.assertEqual(status, 200, body)
        self.assertIn("<title>Hello & welcome</title>", body)
        self.assertIn('<h1 id="first-post">', body)
        self.assertIn("<em>emphasis</em>", body)
        self.assertIn('<a href="https://example.com">link</a>', body)

    def test_errors(self):
        status, hdrs, body = curl(self.port, "/bad")
        self.assertEqual(status, 500)
        self.assertNotIn("if", body)
        self.assertEqual(curl(self.port, "/gone")[0], 404)
        status, _, body = curl(self.port, "/escape")
        self.assertEqual(status, 500)
        self.assertNotIn("top secret", body)
        # A page that includes itself stops at the third nested virtual request.
        self.assertEqual(curl(self.port, "/loop")[0], 500)
        status, hdrs, _ = curl(self.port, "/page", "-I")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs.get("x-a"), "1")


if __name__ == "__main__":
    run_tests()
