"""Large upstream bodies through reverse_proxy: bodies of every size around the
proxy's read and write sizes reach the client byte for byte, whether they come
at once, in pieces with pauses between them, chunked or up to the upstream's
close; a client that reads slowly gets them whole too; an upstream that stops
in the middle of a body leaves the client with a body cut short, never one
that looks complete; and every exchange that ended well leaves its upstream
connection reusable."""
import http.client
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarntest import run_tests  # noqa: E402
from rp_upstreams import TcpUpstream, read_until_closed, request_heads, start_proxy_to  # noqa: E402

KIB = 1024
# Around the head's read (4 KiB), the proxy's buffers (32 KiB, 256 KiB) and
# its output's gathering (32 KiB).
SIZES = [1, 4000, 4096, 5000, 32 * KIB - 1, 32 * KIB, 32 * KIB + 1, 100 * KIB,
         256 * KIB - 7, 256 * KIB, 256 * KIB + 300, 1024 * KIB + 3]


def body_of(n):
    """n bytes that differ from offset to offset (a piece out of place shows)."""
    block = bytes((i * 7 + i // 251) & 0xFF for i in range(65521))
    out = block * (n // len(block) + 1)
    return out[:n]


class BodyUpstream(TcpUpstream):
    """Serves, on keep-alive connections, GET /<kind>/<size>:
      at-once   Content-Length, head and body in one write
      pieces    Content-Length, the head with 10 bytes, then the rest in three
                writes with pauses between them
      chunked   chunks of 64 KiB and one odd one, with pauses between them
      close     no length: the body ends with the connection
      cut       Content-Length, but the connection closes at half the body
    Counts the connections it accepted."""

    def _serve(self, c):
        try:
            for head in request_heads(c):
                _, kind, size = head.split(b" ")[1].decode().split("/")
                body = body_of(int(size))
                typ = b"Content-Type: application/octet-stream\r\n"
                if kind == "at-once":
                    c.sendall(b"HTTP/1.1 200 OK\r\n" + typ + b"Content-Length: %d\r\n\r\n" % len(body) + body)
                elif kind == "pieces":
                    c.sendall(b"HTTP/1.1 200 OK\r\n" + typ + b"Content-Length: %d\r\n\r\n" % len(body) + body[:10])
                    rest = body[10:]
                    step = len(rest) // 3 + 1
                    for i in range(0, len(rest), step):
                        time.sleep(0.03)
                        c.sendall(rest[i:i + step])
                elif kind == "chunked":
                    c.sendall(b"HTTP/1.1 200 OK\r\n" + typ + b"Transfer-Encoding: chunked\r\n\r\n")
                    pos = 0
                    while pos < len(body):
                        piece = body[pos:pos + 64 * KIB - 5]
                        pos += len(piece)
                        c.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                        time.sleep(0.005)
                    c.sendall(b"0\r\n\r\n")
                elif kind == "close":
                    c.sendall(b"HTTP/1.1 200 OK\r\n" + typ + b"Connection: close\r\n\r\n" + body)
                    return
                elif kind == "cut":
                    c.sendall(b"HTTP/1.1 200 OK\r\n" + typ + b"Content-Length: %d\r\n\r\n" % len(body) +
                              body[:len(body) // 2])
                    time.sleep(0.05)
                    return
        except OSError:
            pass
        finally:
            c.close()


class LargeBodiesTest(unittest.TestCase):
    def setUp(self):
        self.up = BodyUpstream()
        self.addCleanup(self.up.close)
        self.port = start_proxy_to(self, "quarn-large-bodies-", self.up.port)

    def get(self, conn, path):
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp, resp.read()

    def test_bodies_of_every_size_arrive_whole_on_one_upstream_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        for kind in ("at-once", "pieces", "chunked"):
            for size in SIZES:
                with self.subTest(kind=kind, size=size):
                    resp, got = self.get(conn, "/%s/%d" % (kind, size))
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(len(got), size)
                    self.assertEqual(got, body_of(size))
                    if kind == "chunked":
                        self.assertIsNone(resp.getheader("Content-Length"))
                    else:
                        self.assertEqual(resp.getheader("Content-Length"), str(size))
        conn.close()
        self.assertEqual(self.up.accepted, 1, "every exchange left the upstream connection reusable")

    def test_bodies_that_end_with_the_upstream_connection_arrive_whole(self):
        for size in (5000, 100 * KIB, 1024 * KIB + 3):
            with self.subTest(size=size):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
                resp, got = self.get(conn, "/close/%d" % size)
                self.assertEqual(resp.status, 200)
                self.assertEqual(got, body_of(size))
                conn.close()

    def test_a_slow_client_gets_the_whole_body(self):
        # The client takes the bytes slowly through a small receive buffer:
        # the proxy's writes stop part way and go on as the client reads.
        size = 1024 * KIB + 3
        for kind in ("at-once", "chunked"):
            with self.subTest(kind=kind):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
                s.settimeout(20)
                s.connect(("127.0.0.1", self.port))
                s.sendall(b"GET /%s/%d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % (kind.encode(), size))
                out = b""
                reads = 0
                while True:
                    chunk = s.recv(16 * KIB)
                    if not chunk:
                        break
                    out += chunk
                    reads += 1
                    if reads % 8 == 0:
                        time.sleep(0.01)
                s.close()
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertIn(b"200 OK", head.split(b"\r\n")[0])
                if kind == "chunked":
                    decoded = b""
                    while True:
                        line, _, body = body.partition(b"\r\n")
                        n = int(line, 16)
                        if n == 0:
                            break
                        decoded += body[:n]
                        body = body[n + 2:]
                    body = decoded
                self.assertEqual(body, body_of(size))

    def test_an_upstream_that_stops_mid_body_leaves_the_client_a_cut_body(self):
        for size in (5000, 100 * KIB, 1024 * KIB + 3):
            with self.subTest(size=size):
                s = socket.create_connection(("127.0.0.1", self.port), 20)
                s.sendall(b"GET /cut/%d HTTP/1.1\r\nHost: x\r\n\r\n" % size)
                out = read_until_closed(s)
                s.close()
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertIn(b"200 OK", head.split(b"\r\n")[0])
                self.assertIn(b"Content-Length: %d" % size, head)
                # The connection ends short of the declared length: what came
                # is the upstream's first half, and nothing else.
                self.assertLess(len(body), size)
                self.assertEqual(body, body_of(size)[:len(body)])
                self.assertEqual(len(body), size // 2)


if __name__ == "__main__":
    run_tests()
