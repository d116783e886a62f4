"""HTTP/1.1 engine against real peers: curl and raw sockets, on loopback,
using quarn-bench-server (answers "Hello, world!\\n"; /echo echoes the body)."""
import os
import socket
import subprocess
import sys
import time
import unittest

import quarntest
from quarntest import run_tests, start_bench_server

quarntest.require("curl", "gzip")

HELLO = b"Hello, world!\n"


class Server:
    """quarn-bench-server with args; its log goes once test (a TestCase, or its class) is done."""

    def __init__(self, test, *args):
        self.log = quarntest.temp_file(test, "quarn-h1-", ".log")
        self.proc, self.port = start_bench_server(self.log, *args)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout)
    s.settimeout(timeout)
    return s


def read_all(s):
    """Reads until the server closes; gives the bytes."""
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return out


def read_response(s, buf=b""):
    """Reads one response (Content-Length or chunked body); gives (status, headers, body, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError("closed before header: %r" % buf)
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    if 100 <= status < 200:
        return status, headers, b"", buf
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(buf) < n:
            chunk = s.recv(65536)
            if not chunk:
                raise EOFError("short body")
            buf += chunk
        return status, headers, buf[:n], buf[n:]
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            while b"\r\n" not in buf:
                buf += s.recv(65536)
            size_line, buf = buf.split(b"\r\n", 1)
            size = int(size_line, 16)
            while len(buf) < size + 2:
                buf += s.recv(65536)
            body += buf[:size]
            buf = buf[size + 2:]
            if size == 0:
                return status, headers, body, buf
    return status, headers, buf + read_all(s), b""


class Http1Test(unittest.TestCase):
    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(cls, "--read-header-timeout", "1s", "--idle-timeout", "2s", *cls.extra_args)
        cls.tmp = quarntest.temp_dir(cls, "quarn-h1-")

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def tearDown(self):
        self.assertTrue(self.srv.alive(), "server died")

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.srv.port, path)

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--http1.1", *args], capture_output=True, timeout=30)

    def test_curl_get(self):
        r = self.curl("-i", self.url())
        self.assertEqual(r.returncode, 0, r.stderr)
        head, body = r.stdout.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        self.assertIn(b"Content-Length: 14", head)
        self.assertIn(b"Date: ", head)
        self.assertEqual(body, HELLO)

    def test_curl_uploads(self):
        payload = os.urandom(3 * 1024 * 1024 + 17)
        path = os.path.join(self.tmp, "payload")
        with open(path, "wb") as f:
            f.write(payload)
        cases = [
            ("chunked", ["-H", "Transfer-Encoding: chunked"]),
            ("expect-continue", ["-H", "Expect: 100-continue"]),
            ("content-length", []),
        ]
        for name, extra in cases:
            with self.subTest(name):
                r = self.curl("-v", "--data-binary", "@" + path, *extra, self.url("/echo"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, payload)
                if name == "expect-continue":
                    self.assertIn(b"HTTP/1.1 100 Continue", r.stderr)

    def test_keep_alive_reuses_connection_after_parking(self):
        s = connect(self.srv.port)
        for pause in (0, 0.05, 0.3):  # the later pauses outlast the brief wait and park the connection
            time.sleep(pause)
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            status, _, body, rest = read_response(s)
            self.assertEqual((status, body, rest), (200, HELLO, b""))
        s.close()

    def test_pipelining(self):
        s = connect(self.srv.port)
        reqs = (b"GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n"
                b"GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        s.sendall(reqs)
        buf = b""
        got = []
        for _ in range(3):
            status, headers, body, buf = read_response(s, buf)
            got.append((status, body))
        self.assertEqual(got, [(200, HELLO), (200, b"hello"), (200, b"abc")])
        # HEAD: the length of the GET body, no body bytes.
        while b"\r\n\r\n" not in buf:
            buf += s.recv(4096)
        head, buf = buf.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: 14", head)
        status, headers, body, rest = read_response(s, buf)
        self.assertEqual((status, body, headers.get("connection")), (200, HELLO, "close"))
        self.assertEqual(rest + read_all(s), b"")
        s.close()

    def test_http10_closes_without_keep_alive(self):
        s = connect(self.srv.port)
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        data = read_all(s)
        s.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK"), data)
        self.assertTrue(data.endswith(HELLO))

    def test_bad_input(self):
        big = b"X-Big: " + b"a" * (2 << 20) + b"\r\n"
        cases = [
            ("garbage request line", b"GARBAGE\r\n\r\n", 400),
            ("space in method", b"GE T / HTTP/1.1\r\nHost: a\r\n\r\n", 400),
            ("bad header line", b"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", 400),
            ("control char in value", b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", 400),
            ("missing host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("two hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("bad host", b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400),
            ("huge header", b"GET / HTTP/1.1\r\nHost: a\r\n" + big + b"\r\n", 431),
            ("content-length then chunked",
             b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("chunked then content-length",
             b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400),
            ("two different lengths",
             b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400),
            ("bad length", b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400),
            ("unknown transfer coding", b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
            ("chunked not last",
             b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501),
            ("unknown expectation", b"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417),
            ("version 2 on http/1", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505),
            ("malformed version", b"GET / HTTX/1.1\r\nHost: a\r\n\r\n", 400),
            ("bad target", b"GET nopath HTTP/1.1\r\nHost: a\r\n\r\n", 400),
        ]
        for name, raw, want in cases:
            with self.subTest(name):
                s = connect(self.srv.port)
                try:
                    s.sendall(raw)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                data = read_all(s)
                s.close()
                self.assertTrue(data.startswith(b"HTTP/1.1 %d " % want), data[:200])
                self.assertIn(b"Connection: close", data)
                # Exactly one response: no request smuggled behind the bad one.
                self.assertEqual(data.count(b"HTTP/1.1 "), 1, data[:300])
                self.assertTrue(self.srv.alive())

    def test_bad_chunk_framing_closes(self):
        s = connect(self.srv.port)
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n"
                  b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n")
        data = read_all(s)
        s.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data[:200])
        self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)

    def test_slow_header_is_cut(self):
        # The header time-out is 1s; the sender gives up only after 30s.
        s = connect(self.srv.port, timeout=30)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")
        start = time.monotonic()
        cut = False
        try:
            while time.monotonic() - start < 30:
                s.sendall(b"X-Slow: 1\r\n")
                time.sleep(0.2)
        except (BrokenPipeError, ConnectionResetError):
            cut = True
        data = read_all(s) if not cut else b""
        s.close()
        self.assertTrue(cut, "the header time-out did not cut the slow sender")
        self.assertNotIn(b"200 OK", data)

    def test_idle_connection_times_out(self):
        # The idle time-out is 2s: not closed within 1s, and closed (read gives EOF)
        # well within the socket's own 30s.
        s = connect(self.srv.port, timeout=30)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        status, _, body, _ = read_response(s)
        self.assertEqual(status, 200)
        start = time.monotonic()
        self.assertEqual(read_all(s), b"")
        s.close()
        self.assertGreater(time.monotonic() - start, 1.0)

    def test_many_concurrent_connections(self):
        # Its own server: a slow (sanitizer) build must not meet the short idle time-out.
        srv = Server(self, "--idle-timeout", "60s", *self.extra_args)
        self.addCleanup(srv.stop)
        socks = [connect(srv.port) for _ in range(300)]
        for s in socks:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        for s in socks:
            status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (200, HELLO))
        time.sleep(0.2)  # all parked now; each must still answer
        for s in socks:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        for s in socks:
            status, _, body, _ = read_response(s)
            self.assertEqual((status, body), (200, HELLO))
            s.close()
        self.assertTrue(srv.alive())


class Http1OneLoopTest(Http1Test):
    """The same cases with every connection on one event loop, so that a slow
    or blocking connection must hand the loop over for the others to go on."""

    extra_args = ("--loops", "1")


if __name__ == "__main__":
    run_tests(verbosity=2)
