"""The respond command end to end: it prints the address it listens on, and curl gets
the configured status, header fields and body (from flags, the final argument, a pipe
or a redirected file); the access log and debug logging can be turned on."""
import os
import re
import select
import signal
import subprocess
import time
import unittest

import quarntest
from quarntest import BIN, run_tests, wait_for_log

quarntest.require("curl")


class Respond:
    """A running `quarn respond`, stopped (and its log removed) when test ends; addresses
    holds the "Server address:" lines it printed."""

    def __init__(self, test, *args, stdin=subprocess.DEVNULL, count=1):
        self.log = quarntest.temp_file(test, "quarn-respond-", ".log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([BIN, "respond", *args], stdin=stdin, stdout=subprocess.PIPE, stderr=log)
        test.addCleanup(self.stop)
        self.addresses = []
        buf = b""
        deadline = time.monotonic() + 20
        while len(self.addresses) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no server address printed; log:\n" + quarntest.read_text(self.log))
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("respond exited with %s; log:\n%s" % (self.proc.wait(), quarntest.read_text(self.log)))
            buf += chunk
            self.addresses = re.findall(rb"^Server address: (\S+)$", buf, re.M)

    def url(self, i=0, path="/"):
        return "http://%s%s" % (self.addresses[i].decode(), path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def curl(url, *args):
    r = subprocess.run(["curl", "-sS", "-i", "--http1.1", *args, url], capture_output=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("curl failed: %s" % r.stderr.decode(errors="replace"))
    head, body = r.stdout.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split(" ")[1]), headers, body


def run_failing(*args):
    return subprocess.run([BIN, "respond", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


class RespondTest(unittest.TestCase):
    def serve(self, *args, **kwargs):
        return Respond(self, *args, **kwargs)

    def test_status_argument_and_flags(self):
        cases = [
            (["201"], 201, b""),
            (["hello"], 200, b"hello"),
            (["--status", "200", "404"], 200, b"404"),
            (["-s", "202", "404"], 202, b"404"),
            (["--status=203", "404"], 203, b"404"),
            (["--body", "from flag", "404"], 404, b"from flag"),
            (["-b", "n={{.N}} port={{.Port}}"], 200, None),
        ]
        for args, want_status, want_body in cases:
            with self.subTest(args=args):
                r = self.serve("-l", "127.0.0.1:0", *args)
                self.assertRegex(r.addresses[0], rb"^127\.0\.0\.1:[1-9][0-9]*$")
                status, headers, body = curl(r.url())
                self.assertEqual(status, want_status)
                self.assertEqual(headers.get("server"), "Quarn")
                if want_body is None:
                    want_body = b"n=0 port=0"  # the template sees the configured port
                self.assertEqual(body, want_body)
                if not body:
                    self.assertNotIn("content-type", headers)

    def test_header_flags_and_content_types(self):
        r = self.serve("-l", "127.0.0.1:0", "-H", "X-One: 1", "--header", "x-two:  two words ",
                       "-b", '  {"ok": true} ')
        status, headers, body = curl(r.url())
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("x-one"), "1")
        self.assertEqual(headers.get("x-two"), "two words")
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertEqual(body, b'  {"ok": true} ')
        t = self.serve("-l", "127.0.0.1:0", "{a}")
        self.assertEqual(curl(t.url())[1].get("content-type"), "text/plain; charset=utf-8")

    def test_body_from_a_pipe(self):
        rfd, wfd = os.pipe()
        os.write(wfd, b"piped {{.N}}\n")
        os.close(wfd)
        try:
            r = self.serve("-l", "127.0.0.1:0", "-s", "202", stdin=rfd)
        finally:
            os.close(rfd)
        self.assertEqual(curl(r.url())[0:3:2], (202, b"piped 0\n"))

    def test_body_from_a_redirected_file(self):
        path = quarntest.temp_file(self, "quarn-body-")
        with open(path, "wb") as f:
            f.write(b"from a file")
        with open(path, "rb") as body:
            r = self.serve("-l", "127.0.0.1:0", stdin=body)
        self.assertEqual(curl(r.url())[0:3:2], (200, b"from a file"))

    def test_flags_win_over_standard_input(self):
        rfd, wfd = os.pipe()
        os.write(wfd, b"not used")
        os.close(wfd)
        try:
            r = self.serve("-l", "127.0.0.1:0", "flagged", stdin=rfd)
        finally:
            os.close(rfd)
        self.assertEqual(curl(r.url())[2], b"flagged")

    def test_unix_socket(self):
        d = quarntest.temp_dir(self, "quarn-respond-")  # removed after the server stopped
        sock = os.path.join(d, "r.sock")
        r = self.serve("-l", "unix/" + sock, "on {{.Address}} n={{.N}}")
        self.assertEqual(r.addresses[0], sock.encode())
        out = subprocess.run(["curl", "-sS", "--unix-socket", sock, "http://localhost/"], capture_output=True,
                             timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, ("on unix/%s n=0" % sock).encode())

    def test_access_log(self):
        r = self.serve("-l", "127.0.0.1:0", "--access-log", "logged")
        self.assertEqual(curl(r.url(path="/some/path"))[2], b"logged")
        m = wait_for_log(r.log, r'\{[^\n]*"logger":"http\.log\.access[^"]*"[^\n]*\}', r.proc)
        self.assertIn('"/some/path"', m.group(0))
        self.assertIn('"status":200', m.group(0))

    def test_no_access_log_by_default(self):
        r = self.serve("-l", "127.0.0.1:0", "quiet")
        self.assertEqual(curl(r.url())[2], b"quiet")
        # A second server with the access log shows entries are written promptly;
        # by then the first would have written its own.
        other = self.serve("-l", "127.0.0.1:0", "--access-log", "loud")
        curl(other.url())
        wait_for_log(other.log, r'"logger":"http\.log\.access', other.proc)
        self.assertNotIn("http.log.access", quarntest.read_text(r.log))

    def test_debug_logging(self):
        r = self.serve("-l", "127.0.0.1:0", "--debug")
        curl(r.url())
        wait_for_log(r.log, r'"level":"debug"', r.proc)
        q = self.serve("-l", "127.0.0.1:0")
        curl(q.url())
        self.assertNotIn('"level":"debug"', quarntest.read_text(q.log))

    def test_interrupt_stops_it(self):
        r = Respond(self, "-l", "127.0.0.1:0")
        try:
            port = int(r.addresses[0].rsplit(b":", 1)[1])
            r.proc.send_signal(signal.SIGINT)
            r.proc.wait(20)
            self.assertTrue(quarntest.port_closed(port))
        finally:
            r.stop()

    def test_bad_input_fails(self):
        cases = [
            (["-H", "X-Empty:"], 'header 0: invalid format \\"X-Empty:\\" (expecting \\"Field: value\\")'),
            (["--body", "x", "--status", "201", "y"], 'unflagged argument \\"y\\" is overridden by flags'),
            (["-b", "x", "-s", "201", "y"], 'unflagged argument \\"y\\" is overridden by flags'),
            (["a", "b"], "too many unflagged arguments"),
            (["-l", "127.0.0.1:9-8"], "end port must not be less than start port"),
            (["-b", "{{.Nope}}"], "can't evaluate field Nope"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = run_failing(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(want, r.stderr.decode(errors="replace"))


if __name__ == "__main__":
    run_tests()
