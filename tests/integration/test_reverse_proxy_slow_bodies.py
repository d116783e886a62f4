"""Upstream bodies that arrive slowly and cut at awkward places (a chunk's CRLF
alone in a packet, the last chunk apart from its trailer, a length-delimited
body in halves) reach the client whole through reverse_proxy, and each exchange
leaves the upstream connection reusable. While such a body waits, the proxy
lends its buffers out: these cases check that what it kept of the framing comes
back in place."""
import http.client
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarntest import run_tests  # noqa: E402
from rp_upstreams import TcpUpstream, request_heads, start_proxy_to  # noqa: E402

CHUNKED_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                b"Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n")

# path -> (slices written with a pause between them, body the client must get)
CASES = {
    "/split-crlf": ([CHUNKED_HEAD, b"5\r\nhello", b"\r", b"\n", b"8\r\n wor", b"ld!\n\r\n", b"0\r\n", b"\r\n"],
                    b"hello world!\n"),
    "/trailer-later": ([CHUNKED_HEAD, b"3\r\nabc\r\n", b"0\r\n", b"X-Sum: 7\r\n", b"\r\n"], b"abc"),
    "/end-with-data": ([CHUNKED_HEAD, b"4\r\ndata\r\n0\r\n\r\n"], b"data"),
    "/header-split": ([CHUNKED_HEAD, b"1", b"0\r\n0123456789", b"abcdef\r\n", b"0\r\n\r\n"], b"0123456789abcdef"),
    "/length": ([b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n", b"01234", b"56789"],
                b"0123456789"),
}

# Bodies that end with the connection: the upstream closes right after the
# last slice, so its end comes with that slice's data.
UNTIL_CLOSE = {
    "/until-close": ([b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", b"01234", b"56789"], b"0123456789"),
}


class SlicingUpstream(TcpUpstream):
    """Serves CASES on keep-alive connections, one slice per packet; counts the
    connections it accepted."""

    def _start(self, c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super()._start(c)

    def _serve(self, c):
        try:
            for head in request_heads(c):
                path = head.split(b" ")[1].decode()
                if path in UNTIL_CLOSE:
                    pieces = UNTIL_CLOSE[path][0]
                    for i, piece in enumerate(pieces):
                        c.sendall(piece)
                        if i + 1 < len(pieces):
                            time.sleep(0.05)
                    return
                for piece in CASES[path][0]:
                    c.sendall(piece)
                    time.sleep(0.05)
        except OSError:
            pass
        finally:
            c.close()


class SlowBodiesTest(unittest.TestCase):
    def setUp(self):
        self.up = SlicingUpstream()
        self.addCleanup(self.up.close)
        self.port = start_proxy_to(self, "quarn-slow-bodies-", self.up.port)

    def test_sliced_bodies_arrive_whole_on_one_upstream_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        for rnd in range(2):
            for path, (_, want) in CASES.items():
                with self.subTest(path=path, round=rnd):
                    conn.request("GET", path)
                    resp = conn.getresponse()
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(resp.read(), want)
        conn.close()
        self.assertEqual(self.up.accepted, 1, "every exchange left the upstream connection reusable")

    def test_body_that_ends_with_the_upstream_connection_ends_at_once(self):
        # The end of input arrives with the last data: the proxy must see it
        # then, not at a read deadline.
        for _ in range(5):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            start = time.monotonic()
            conn.request("GET", "/until-close")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.read(), UNTIL_CLOSE["/until-close"][1])
            self.assertLess(time.monotonic() - start, 2.0)
            conn.close()

    def test_trailer_that_comes_after_the_last_chunk_is_forwarded(self):
        s = socket.create_connection(("127.0.0.1", self.port), 10)
        s.sendall(b"GET /trailer-later HTTP/1.1\r\nHost: x\r\nTE: trailers\r\nConnection: close\r\n\r\n")
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        s.close()
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertEqual(body, b"3\r\nabc\r\n0\r\nX-Sum: 7\r\n\r\n")


if __name__ == "__main__":
    run_tests()
