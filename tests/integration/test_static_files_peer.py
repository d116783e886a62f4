"""Static files end to end: `quarn run` on a Quarnfile with file_server and encode,
checked with curl (and the zstd tool): files, index files and canonical redirects,
ranges and multipart ranges, conditional requests, 405, hidden files, paths that try
to leave the root, precompressed sidecars, on-the-fly gzip and zstd, and the
file-server command."""
import gzip
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

import quarntest
from quarntest import BIN, run_tests, wait_port

quarntest.require("curl", "zstd")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


HTML = ("<html><body>" + "hello static world " * 200 + "</body></html>").encode()


class StaticFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-static-")
        cls.site = os.path.join(cls.dir, "site")
        files = {
            "index.html": b"<h1>home</h1>",
            "a.txt": b"0123456789abcdefghij",
            "digits.txt": b"".join(b"%04d" % i for i in range(250)),
            "docs/index.html": b"docs index",
            "page.html": HTML,
            "app.js": b"console.log('plain');",
            "app.js.gz": gzip.compress(b"console.log('gz');"),
            "app.js.br": b"BR-SIDECAR-BYTES",
            "secret/key.pem": b"PRIVATE KEY",
            "notes.bak": b"old",
            "listing/one.txt": b"1",
            "listing/<two>.txt": b"22",
            "listing/hidden.bak": b"x",
        }
        for name, data in files.items():
            path = os.path.join(cls.site, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        # Pages around the size up to which a body of known length is compressed
        # in one piece.
        rows = b"".join(b"<tr><td>%d</td><td>row %d</td></tr>\n" % (i, i * 7919 % 100003) for i in range(120000))
        for size in (1 << 20, (1 << 20) + 1, 3 << 20):
            with open(os.path.join(cls.site, "rows-%d.html" % size), "wb") as f:
                f.write((rows * 2)[:size])
        with open(os.path.join(cls.site, "large.bin"), "wb") as f:
            f.write(os.urandom(1 << 20) * 32)
        with open(os.path.join(cls.dir, "outside.txt"), "wb") as f:
            f.write(b"OUTSIDE")
        cls.port, cls.enc_port, cls.browse_port = free_port(), free_port(), free_port()
        quarnfile = f"""{{
\tadmin off
\tpersist_config off
}}
http://127.0.0.1:{cls.port} {{
\troot * {cls.site}
\tfile_server {{
\t\tprecompressed br gzip
\t\thide secret *.bak
\t}}
}}
http://127.0.0.1:{cls.enc_port} {{
\troot * {cls.site}
\tencode gzip zstd
\tfile_server
}}
http://127.0.0.1:{cls.browse_port} {{
\troot * {cls.site}
\tfile_server browse {{
\t\thide *.bak
\t}}
}}
"""
        cls.quarnfile = os.path.join(cls.site, "Quarnfile")
        with open(cls.quarnfile, "w") as f:
            f.write(quarnfile)
        cls.log = os.path.join(cls.dir, "quarn.log")
        with open(cls.log, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", cls.quarnfile, "--adapter", "quarnfile"],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=cls.site)
        if not (wait_port(cls.port) and wait_port(cls.enc_port) and wait_port(cls.browse_port)):
            stop(cls.proc)
            raise AssertionError("quarn run did not listen:\n" + quarntest.read_text(cls.log))

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)

    def curl(self, path, *args, port=None):
        r = subprocess.run(["curl", "-sS", "-i", "--http1.1", "--path-as-is", *args,
                            f"http://127.0.0.1:{port or self.port}{path}"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), v.strip())
        return int(lines[0].split(" ")[1]), headers, body

    def test_files_index_and_redirects(self):
        status, h, body = self.curl("/a.txt")
        self.assertEqual((status, body), (200, b"0123456789abcdefghij"))
        self.assertEqual(h["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(h["accept-ranges"], "bytes")
        self.assertIn("etag", h)
        self.assertIn("last-modified", h)
        self.assertEqual(self.curl("/")[2], b"<h1>home</h1>")
        status, h, _ = self.curl("/docs?x=1")
        self.assertEqual((status, h["location"]), (308, "/docs/?x=1"))
        self.assertEqual(self.curl("/docs/")[2], b"docs index")
        status, h, _ = self.curl("/a.txt/")
        self.assertEqual((status, h["location"]), (308, "/a.txt"))
        self.assertEqual(self.curl("/missing")[0], 404)

    def test_directory_listings(self):
        # Without browse a directory without an index file is not found.
        self.assertEqual(self.curl("/listing/")[0], 404)
        status, h, body = self.curl("/listing/", "-H", "Accept: application/json", port=self.browse_port)
        self.assertEqual(status, 200, body)
        self.assertTrue(h["content-type"].startswith("application/json"), h)
        names = sorted(e["name"] for e in json.loads(body))
        self.assertEqual(names, ["<two>.txt", "one.txt"])
        status, h, body = self.curl("/listing/", port=self.browse_port)
        self.assertEqual(status, 200)
        self.assertTrue(h["content-type"].startswith("text/html"), h)
        self.assertIn(b"one.txt", body)
        self.assertNotIn(b"<two>", body)  # names are escaped in the page
        self.assertNotIn(b"hidden.bak", body)
        status, h, _ = self.curl("/listing", port=self.browse_port)
        self.assertEqual((status, h["location"]), (308, "/listing/"))

    def test_ranges(self):
        status, h, body = self.curl("/a.txt", "-r", "2-5")
        self.assertEqual((status, body, h["content-range"]), (206, b"2345", "bytes 2-5/20"))
        status, h, body = self.curl("/digits.txt", "-r", "0-3,800-803")
        self.assertEqual(status, 206)
        self.assertTrue(h["content-type"].startswith("multipart/byteranges; boundary="))
        boundary = h["content-type"].split("boundary=")[1]
        self.assertIn(b"Content-Range: bytes 0-3/1000\r\n", body)
        self.assertIn(b"Content-Range: bytes 800-803/1000\r\n", body)
        self.assertIn(b"\r\n\r\n0000\r\n--" + boundary.encode(), body)
        self.assertIn(b"\r\n\r\n0200\r\n--" + boundary.encode() + b"--", body)
        status, h, _ = self.curl("/a.txt", "-r", "100-200")
        self.assertEqual((status, h["content-range"]), (416, "bytes */20"))

    def test_conditionals_and_methods(self):
        _, h, _ = self.curl("/a.txt")
        etag, lm = h["etag"], h["last-modified"]
        self.assertEqual(self.curl("/a.txt", "-H", "If-None-Match: " + etag)[0], 304)
        self.assertEqual(self.curl("/a.txt", "-H", "If-Modified-Since: " + lm)[0], 304)
        self.assertEqual(self.curl("/a.txt", "-H", 'If-Match: "nope"')[0], 412)
        self.assertEqual(self.curl("/a.txt", "-H", "If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT")[0], 412)
        status, h, _ = self.curl("/a.txt", "-X", "POST", "-d", "x")
        self.assertEqual((status, h.get("allow")), (405, "GET, HEAD"))
        self.assertEqual(self.curl("/missing", "-X", "POST", "-d", "x")[0], 404)
        status, h, body = self.curl("/a.txt", "-I")
        self.assertEqual((status, h["content-length"], body), (200, "20", b""))

    def test_hidden_files_and_traversal(self):
        cases = ["/secret/key.pem", "/secret/", "/notes.bak", "/Quarnfile",
                 "/../outside.txt", "/%2e%2e/outside.txt", "/..%2foutside.txt", "/docs/../../outside.txt",
                 "/%2e%2e%2f%2e%2e%2fetc/passwd", "/a.txt%00.png"]
        for path in cases:
            with self.subTest(path):
                status, _, body = self.curl(path)
                self.assertIn(status, (400, 404))
                self.assertNotIn(b"OUTSIDE", body)
                self.assertNotIn(b"PRIVATE", body)
                self.assertNotIn(b"root:", body)

    def test_client_leaving_mid_file(self):
        # The file goes out with sendfile; a client that closes early must cost the
        # server nothing but that response.
        for _ in range(5):
            c = socket.create_connection(("127.0.0.1", self.port), 5)
            c.sendall(b"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            c.recv(4096)
            c.close()
        # wrk stops with responses still going out: the writes after its close fail
        # with EPIPE, which must not end the process.
        if shutil.which("wrk"):
            for _ in range(3):
                subprocess.run(["wrk", "-t2", "-c20", "-d1s", f"http://127.0.0.1:{self.port}/large.bin"],
                               capture_output=True, timeout=30)
        time.sleep(0.5)
        self.assertIsNone(self.proc.poll(), quarntest.read_text(self.log))
        self.assertEqual(self.curl("/a.txt")[2], b"0123456789abcdefghij")

    def test_sidecars(self):
        status, h, body = self.curl("/app.js", "-H", "Accept-Encoding: gzip, br")
        self.assertEqual((status, h["content-encoding"], body), (200, "br", b"BR-SIDECAR-BYTES"))
        self.assertIn("Accept-Encoding", h["vary"])
        self.assertEqual(h["content-type"], "text/javascript; charset=utf-8")
        br_tag = h["etag"]
        status, h, body = self.curl("/app.js", "-H", "Accept-Encoding: gzip")
        self.assertEqual((h["content-encoding"], gzip.decompress(body)), ("gzip", b"console.log('gz');"))
        self.assertNotEqual(h["etag"], br_tag)
        status, h, body = self.curl("/app.js")
        self.assertEqual((status, body), (200, b"console.log('plain');"))
        self.assertNotIn("content-encoding", h)

    def test_encode(self):
        r = subprocess.run(["curl", "-sS", "--compressed", "-D", "-", f"http://127.0.0.1:{self.enc_port}/page.html"],
                           capture_output=True, timeout=30)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        self.assertEqual(body, HTML)
        self.assertIn(b"content-encoding: gzip", head.lower())
        status, h, raw = self.curl("/page.html", "-H", "Accept-Encoding: zstd", port=self.enc_port)
        self.assertEqual((status, h["content-encoding"]), (200, "zstd"))
        self.assertTrue(h["etag"].endswith('-zstd"'))
        # A length, when the server gives one, is the compressed body's.
        self.assertEqual(int(h.get("content-length", len(raw))), len(raw))
        out = subprocess.run(["zstd", "-dc"], input=raw, capture_output=True, timeout=30)
        self.assertEqual(out.stdout, HTML)
        # Short bodies stay as they are.
        status, h, body = self.curl("/a.txt", "-H", "Accept-Encoding: gzip", port=self.enc_port)
        self.assertEqual((body, h.get("content-encoding")), (b"0123456789abcdefghij", None))
        # The tag the client got back validates the compressed response.
        status, h, _ = self.curl("/page.html", "-H", "Accept-Encoding: zstd", "-H", "If-None-Match: " + h.get("etag", ""),
                                 port=self.enc_port)
        _, h2, _ = self.curl("/page.html", "-H", "Accept-Encoding: zstd", port=self.enc_port)
        self.assertEqual(self.curl("/page.html", "-H", "Accept-Encoding: zstd", "-H", "If-None-Match: " + h2["etag"],
                                   port=self.enc_port)[0], 304)

    def test_encode_gzip_sizes(self):
        for size in (len(HTML), 1 << 20, (1 << 20) + 1, 3 << 20):
            name = "/page.html" if size == len(HTML) else "/rows-%d.html" % size
            with open(os.path.join(self.site, name[1:]), "rb") as f:
                want = f.read()
            status, h, raw = self.curl(name, "-H", "Accept-Encoding: gzip", port=self.enc_port)
            self.assertEqual((status, h.get("content-encoding"), h.get("vary")), (200, "gzip", "Accept-Encoding"), name)
            self.assertTrue(h["etag"].endswith('-gzip"'), h)
            self.assertEqual(int(h.get("content-length", len(raw))), len(raw), name)
            self.assertLess(len(raw), len(want) // 2, name)
            self.assertEqual(gzip.decompress(raw), want, name)

    def test_file_server_command(self):
        port = free_port()
        log = os.path.join(self.dir, "cmd.log")
        with open(log, "wb") as lf:
            proc = subprocess.Popen([BIN, "file-server", "--listen", f"127.0.0.1:{port}", "--root", self.site],
                                    stdin=subprocess.DEVNULL, stdout=lf, stderr=lf)
        try:
            self.assertTrue(wait_port(port), quarntest.read_text(log))
            status, _, body = self.curl("/a.txt", port=port)
            self.assertEqual((status, body), (200, b"0123456789abcdefghij"))
            status, h, raw = self.curl("/page.html", "-H", "Accept-Encoding: gzip", port=port)
            self.assertEqual(gzip.decompress(raw), HTML)
            self.assertIn("Quarn serving static files on 127.0.0.1:", quarntest.read_text(log))
        finally:
            stop(proc)


    def test_export_template_prints_the_listing_template(self):
        out = subprocess.run([BIN, "file-server", "export-template"], capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        tpl = out.stdout.decode()
        # The built-in template itself, byte for byte, and nothing else on standard output.
        source = os.environ.get("QUARN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
        with open(os.path.join(source, "src/modules/quarnhttp/fileserver/browse_template.cpp")) as f:
            code = f.read()
        builtin = code[code.index('R"TPL(') + len('R"TPL('):code.index(')TPL"')]
        self.assertEqual(tpl, builtin)
        self.assertIn("<!DOCTYPE html>", tpl)
        self.assertTrue(tpl.endswith("</html>\n"), tpl[-200:])
        # Exported and then given back as the listing template, it renders the same page
        # as the built-in one.
        custom = os.path.join(self.dir, "browse.html")
        with open(custom, "wb") as f:
            f.write(out.stdout)
        port = free_port()
        qf = os.path.join(self.dir, "Quarnfile.tpl")
        with open(qf, "w") as f:
            f.write("{\n\tadmin off\n}\n\nhttp://127.0.0.1:%d {\n\troot * %s\n"
                    "\tfile_server {\n\t\tbrowse %s\n\t\thide *.bak\n\t}\n}\n" % (port, self.site, custom))
        log = os.path.join(self.dir, "tpl.log")
        with open(log, "wb") as lf:
            proc = subprocess.Popen([BIN, "run", "--config", qf], stdin=subprocess.DEVNULL, stdout=lf, stderr=lf)
        try:
            self.assertTrue(wait_port(port), quarntest.read_text(log))
            status, _, custom_page = self.curl("/listing/", port=port)
            self.assertEqual(status, 200)
            _, _, builtin_page = self.curl("/listing/", port=self.browse_port)
            self.assertIn(b"one.txt", custom_page)
            # Equal but for the per-response nonce of the content security policy.
            nonce = re.compile(rb'nonce="[^"]*"')
            self.assertEqual(nonce.sub(b"", custom_page), nonce.sub(b"", builtin_page))
        finally:
            stop(proc)

        # The help names the sub-command with its sample invocation.
        out = subprocess.run([BIN, "file-server", "export-template", "--help"], capture_output=True, timeout=30)
        text = (out.stdout + out.stderr).decode()
        self.assertIn("Exports the default file browser template", text)
        self.assertIn("quarn file-server export-template > browse.html", text)
        out = subprocess.run([BIN, "file-server", "--help"], capture_output=True, timeout=30)
        self.assertIn("export-template", (out.stdout + out.stderr).decode())

        # A failed write is the command's error, not a silent success.
        if os.path.exists("/dev/full"):
            with open("/dev/full", "wb") as full:
                out = subprocess.run([BIN, "file-server", "export-template"], stdout=full, stderr=subprocess.PIPE,
                                     timeout=30)
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("writing template", out.stderr.decode())


if __name__ == "__main__":
    run_tests()
