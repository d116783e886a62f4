"""Bodies that reverse_proxy moves from socket to socket in the kernel.
Responses, from the upstream's socket to the client's: they arrive byte for
byte, and the access log counts them; an upstream that stops mid-body leaves the
client a cut body and the log the size that went; clients that go away mid-body
leave no descriptor behind; responses that an encoder or TLS must see still go
through them. Request bodies, from the client's socket to the upstream's: they
arrive byte for byte with their length, and what the client sends after one is
a request of its own; chunked ones and those behind Expect: 100-continue arrive
whole too; a client that stops mid-body never gives the upstream a complete
request; a slow client's body is timed per arrival by the read idle timeout."""
import gzip
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarntest  # noqa: E402
from quarntest import run_tests, start_quarn_json, temp_dir, wait_until  # noqa: E402
from rp_upstreams import TcpUpstream, read_until_closed, recv_head, request_heads  # noqa: E402

quarntest.require("openssl")

KIB = 1024
MIB = 1024 * KIB


def body_of(n):
    """n bytes that differ from offset to offset (a piece out of place shows)."""
    block = bytes((i * 13 + i // 241) & 0xFF for i in range(65521))
    return (block * (n // len(block) + 1))[:n]


class SpliceUpstream(TcpUpstream):
    """Serves, on keep-alive connections, GET /<kind>/<size>:
      full   Content-Length, head and body in one write
      cut    Content-Length, but the connection closes after half the body
      slow   Content-Length, half the body, a pause, then the rest
      text   as full, but text/plain (which the encoder compresses)"""

    def _serve(self, c):
        try:
            for head in request_heads(c):
                _, kind, size = head.split(b" ")[1].decode().split("/")
                body = body_of(int(size))
                typ = b"text/plain" if kind == "text" else b"application/octet-stream"
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (typ, len(body)))
                if kind == "cut":
                    c.sendall(body[:len(body) // 2])
                    time.sleep(0.05)
                    return
                if kind == "slow":
                    c.sendall(body[:len(body) // 2])
                    time.sleep(0.3)
                c.sendall(body[len(body) // 2:] if kind == "slow" else body)
        except OSError:
            pass
        finally:
            c.close()


def open_fds(pid):
    """The process's pipes and sockets (a thread the pool starts meanwhile adds a
    descriptor of its own, an eventfd, which is not counted)."""
    kinds = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            kind = os.readlink("/proc/%d/fd/%s" % (pid, fd)).split(":")[0]
        except OSError:
            continue
        if kind in ("pipe", "socket"):
            kinds.append(kind)
    return sorted(kinds)


class SpliceTest(unittest.TestCase):
    def setUp(self):
        self.up = SpliceUpstream()
        self.addCleanup(self.up.close)
        d = temp_dir(self, "quarn-splice-")
        self.log = os.path.join(d, "access.log")
        proxy = {"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:%d" % self.up.port}]}
        cfg = {"admin": {"disabled": True},
               "logging": {"logs": {
                   "access": {"writer": {"output": "file", "filename": self.log}, "level": "DEBUG",
                              "include": ["http.log.access"]},
                   "default": {"exclude": ["http.log.access"]}}},
               "apps": {"http": {"servers": {"s": {
                   "listen": ["127.0.0.1:0"], "logs": {},
                   "routes": [
                       {"match": [{"path": ["/text/*"]}],
                        "handle": [{"handler": "encode", "encodings": {"gzip": {}}}, proxy]},
                       {"handle": [proxy]}]}}}}}
        # One event loop: the descriptors a loop keeps (its pipes) are the same
        # from request to request.
        saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(saved)})
        try:
            self.proc, self.port, _ = start_quarn_json(self, d, cfg)
        finally:
            os.sched_setaffinity(0, saved)

    def access_entry(self, uri):
        found = []

        def has():
            if not os.path.exists(self.log):
                return False
            with open(self.log) as f:
                found[:] = [e for e in map(json.loads, filter(None, f.read().splitlines()))
                            if e.get("request", {}).get("uri") == uri]
            return bool(found)
        wait_until(has, "the access entry of " + uri)
        return found[-1]

    def test_bodies_arrive_byte_exact_and_the_log_counts_them(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        for size in (16 * KIB + 1, 100 * KIB, 1 * MIB + 3, 8 * MIB + 5):
            with self.subTest(size=size):
                path = "/full/%d" % size
                conn.request("GET", path)
                resp = conn.getresponse()
                got = resp.read()
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.getheader("Content-Length"), str(size))
                self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(body_of(size)).hexdigest())
                entry = self.access_entry(path)
                self.assertEqual(entry["status"], 200)
                self.assertEqual(entry["size"], size)
        conn.close()
        self.assertEqual(self.up.accepted, 1, "every exchange left the upstream connection reusable")

    def test_an_upstream_that_stops_mid_body_aborts_the_response(self):
        for size in (100 * KIB, 4 * MIB + 1):
            with self.subTest(size=size):
                path = "/cut/%d" % size
                s = socket.create_connection(("127.0.0.1", self.port), 20)
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
                out = read_until_closed(s)
                s.close()
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertIn(b"Content-Length: %d" % size, head)
                self.assertEqual(body, body_of(size)[:size // 2])
                self.assertEqual(self.access_entry(path)["size"], size // 2)

    def test_clients_that_go_away_mid_body_leave_no_descriptor_behind(self):
        def go_away(path):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * KIB)
            s.settimeout(20)
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
            got = b""
            while b"\r\n\r\n" not in got or len(got) < 64 * KIB:
                chunk = s.recv(16 * KIB)
                if not chunk:
                    break
                got += chunk
            # A reset: the proxy's next write to it fails.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            return path

        def whole(path):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            conn.request("GET", path)
            self.assertEqual(len(conn.getresponse().read()), int(path.rsplit("/", 1)[1]))
            conn.close()

        # Warm: the loop's pipe and an idle upstream connection exist.
        whole("/full/%d" % MIB)
        self.access_entry(go_away("/slow/%d" % (8 * MIB)))
        whole("/full/%d" % MIB)
        wait_until(lambda: len(self.log_lines()) >= 3, "three access entries")
        before = open_fds(self.proc.pid)
        for i in range(15):
            path = go_away("/slow/%d" % (8 * MIB + i))
            self.access_entry(path)
            whole("/full/%d" % (MIB + i))
        try:
            wait_until(lambda: len(open_fds(self.proc.pid)) <= len(before), "the descriptors to come back",
                       timeout=10)
        except AssertionError:
            self.fail("descriptors before: %s, after: %s" % (before, open_fds(self.proc.pid)))

    def log_lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_an_encoded_response_still_goes_through_the_encoder(self):
        size = 300 * KIB
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("GET", "/text/%d" % size, headers={"Accept-Encoding": "gzip"})
        resp = conn.getresponse()
        got = resp.read()
        conn.close()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(got), body_of(size))


class UploadUpstream(TcpUpstream):
    """Reads requests with their bodies (Content-Length or chunked) on keep-alive
    connections and answers each with a JSON summary of what came: path, framing
    fields, the body's length and SHA-256. A body that the connection's end cuts
    short is noted in self.cut as (path, bytes that came)."""

    def __init__(self):
        self.cut = []
        super().__init__()

    def _serve(self, c):
        f = c.makefile("rb")
        try:
            while True:
                line = f.readline()
                if not line:
                    return
                _, path, _ = line.decode().split(" ", 2)
                fields = read_fields(f)
                if fields.get("expect", "").lower() == "100-continue":
                    c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                if fields.get("transfer-encoding") == "chunked":
                    body = b""
                    while True:
                        size = int(f.readline().split(b";")[0], 16)
                        if size == 0:
                            while f.readline() not in (b"\r\n", b""):
                                pass
                            break
                        body += f.read(size)
                        f.readline()
                else:
                    n = int(fields.get("content-length", "0"))
                    body = f.read(n)
                    if len(body) < n:
                        self.cut.append((path, len(body)))
                        return
                out = json.dumps({"path": path, "content_length": fields.get("content-length"),
                                  "transfer_encoding": fields.get("transfer-encoding"), "length": len(body),
                                  "sha256": hashlib.sha256(body).hexdigest()}).encode()
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                          % len(out) + out)
        except (OSError, ValueError):
            pass
        finally:
            c.close()


class CutUploadUpstream(TcpUpstream):
    """Takes a request's head and the first 200 KiB of its body, then resets the
    connection; self.heads counts the heads that came."""

    def __init__(self):
        self.heads = 0
        super().__init__()

    def _serve(self, c):
        try:
            got = recv_head(c, size=65536)
            if got is None:
                return
            self.heads += 1
            data = got[1]
            while len(data) < 200 * KIB:
                chunk = c.recv(65536)
                if not chunk:
                    return
                data += chunk
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        finally:
            c.close()


class EarlyAnswerUpstream(TcpUpstream):
    """Answers each request ("ok") as soon as its head came, then reads its
    body (Content-Length) and drops it before the next request on the
    connection: a server that answers before it reads the body."""

    def _serve(self, c):
        f = c.makefile("rb")
        try:
            while True:
                if not f.readline():
                    return
                n = int(read_fields(f).get("content-length", "0"))
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok")
                while n > 0:
                    chunk = f.read(min(n, 65536))
                    if not chunk:
                        return
                    n -= len(chunk)
        except OSError:
            pass
        finally:
            c.close()


def read_fields(f):
    """The header fields on the file f up to their blank line, by lower-case name."""
    fields = {}
    while True:
        h = f.readline()
        if h in (b"\r\n", b""):
            return fields
        k, _, v = h.decode().partition(":")
        fields[k.strip().lower()] = v.strip()


def read_response(f):
    """The next final response on the file f of a client socket: (status, fields, body)."""
    while True:
        status = int(f.readline().split(b" ")[1])
        fields = read_fields(f)
        if status >= 200:
            return status, fields, f.read(int(fields.get("content-length", "0")))


def sha(b):
    return hashlib.sha256(b).hexdigest()


class UploadTest(unittest.TestCase):
    def start(self, server_extra=None, upstream=None):
        self.up = upstream or UploadUpstream()
        self.addCleanup(self.up.close)
        d = temp_dir(self, "quarn-upload-")
        self.log = os.path.join(d, "access.log")
        srv = {"listen": ["127.0.0.1:0"], "logs": {},
               "routes": [{"handle": [{"handler": "reverse_proxy",
                                       "upstreams": [{"dial": "127.0.0.1:%d" % self.up.port}]}]}]}
        srv.update(server_extra or {})
        cfg = {"admin": {"disabled": True},
               "logging": {"logs": {
                   "access": {"writer": {"output": "file", "filename": self.log}, "level": "DEBUG",
                              "include": ["http.log.access"]},
                   "default": {"exclude": ["http.log.access"]}}},
               "apps": {"http": {"servers": {"s": srv}}}}
        self.proc, self.port, _ = start_quarn_json(self, d, cfg)

    def access_entry(self, uri):
        return SpliceTest.access_entry(self, uri)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), 30)
        self.addCleanup(s.close)
        return s, s.makefile("rb")

    def test_uploads_arrive_byte_exact_and_what_follows_them_is_a_request_of_its_own(self):
        self.start()
        s, f = self.connect()
        for size in (1, 64 * KIB + 1, 1 * MIB + 3, 8 * MIB + 5):
            with self.subTest(size=size):
                path = "/up/%d" % size
                body = body_of(size)
                # The next request right behind the body, in the same write.
                s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (path.encode(), size)
                          + body + b"GET /after%d HTTP/1.1\r\nHost: x\r\n\r\n" % size)
                status, _, got = read_response(f)
                self.assertEqual(status, 200)
                seen = json.loads(got)
                self.assertEqual(seen["path"], path)
                self.assertEqual(seen["content_length"], str(size))
                self.assertIsNone(seen["transfer_encoding"])
                self.assertEqual((seen["length"], seen["sha256"]), (size, sha(body)))
                status, _, got = read_response(f)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(got)["path"], "/after%d" % size)
                self.assertEqual(json.loads(got)["length"], 0)
                self.assertEqual(self.access_entry(path)["bytes_read"], size)
        self.assertEqual(self.up.accepted, 1, "every exchange left the upstream connection reusable")
        self.assertEqual(self.up.cut, [])

    def test_chunked_and_expect_continue_uploads_arrive_whole(self):
        self.start()
        size = 2 * MIB + 7
        body = body_of(size)
        with self.subTest("chunked"):
            s, f = self.connect()
            pieces, at = [], 0
            for n in (1, 100, 70000, 300 * KIB, 1 * MIB):
                pieces.append(b"%x\r\n" % len(body[at:at + n]) + body[at:at + n] + b"\r\n")
                at += n
            pieces.append(b"%x\r\n" % (size - at) + body[at:] + b"\r\n0\r\n\r\n")
            s.sendall(b"POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + b"".join(pieces))
            status, _, got = read_response(f)
            self.assertEqual(status, 200)
            seen = json.loads(got)
            self.assertEqual((seen["length"], seen["sha256"]), (size, sha(body)))
        with self.subTest("Expect: 100-continue"):
            s, f = self.connect()
            s.sendall(b"POST /expect HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                      % size)
            self.assertIn(b" 100 ", f.readline())
            self.assertEqual(f.readline(), b"\r\n")
            s.sendall(body)
            status, _, got = read_response(f)
            self.assertEqual(status, 200)
            seen = json.loads(got)
            self.assertEqual((seen["content_length"], seen["length"], seen["sha256"]), (str(size), size, sha(body)))

    def test_a_client_that_stops_mid_body_gives_the_upstream_no_complete_request(self):
        self.start()
        size = 4 * MIB
        body = body_of(size)
        for sent in (100 * KIB, 3 * MIB):
            with self.subTest(sent=sent):
                s, f = self.connect()
                s.sendall(b"POST /cut%d HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (sent, size)
                          + body[:sent])
                s.shutdown(socket.SHUT_WR)
                wait_until(lambda: any(p == "/cut%d" % sent for p, _ in self.up.cut), "the upstream to see the cut")
                got = dict(self.up.cut)["/cut%d" % sent]
                self.assertLessEqual(got, sent)
        # The proxy goes on serving whole requests.
        s, f = self.connect()
        s.sendall(b"POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size + body)
        status, _, got = read_response(f)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(got)["sha256"], sha(body))

    def test_a_body_still_arriving_after_an_early_answer_holds_up_no_one(self):
        # One CPU, so one event loop: a loop stuck on such a request would
        # stall every connection after it.
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(cpus)})
        try:
            self.start(upstream=EarlyAnswerUpstream())
        finally:
            os.sched_setaffinity(0, cpus)
        size = 4 * MIB
        body = body_of(size)
        # The client sends part of its body, takes the answer, and sends
        # nothing more while keeping the connection open.
        s, f = self.connect()
        s.sendall(b"POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size + body[:256 * KIB])
        status, _, got = read_response(f)
        self.assertEqual((status, got), (200, b"ok"))
        # Whole requests on new connections are still answered.
        for i in range(2):
            s2, f2 = self.connect()
            s2.settimeout(10)
            s2.sendall(b"POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (64 * KIB)
                       + body[:64 * KIB])
            status, _, got = read_response(f2)
            self.assertEqual((status, got), (200, b"ok"))
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def test_an_upload_cut_by_the_upstream_is_never_sent_again(self):
        # Retries allowed for this POST: only the body having gone stops them.
        up = CutUploadUpstream()
        self.addCleanup(up.close)
        d = temp_dir(self, "quarn-upload-cut-")
        cfg = {"admin": {"disabled": True},
               "apps": {"http": {"servers": {"s": {
                   "listen": ["127.0.0.1:0"],
                   "routes": [{"handle": [{"handler": "reverse_proxy",
                                           "upstreams": [{"dial": "127.0.0.1:%d" % up.port}],
                                           "load_balancing": {"retries": 3,
                                                              "retry_match": [{"method": ["POST"]}]}}]}]}}}}}
        _, self.port, _ = start_quarn_json(self, d, cfg)
        s, f = self.connect()
        size = 2 * MIB
        # The head alone first: the body's first bytes then go by splice, not
        # through a read of what came with the head.
        s.sendall(b"POST /cut HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
        time.sleep(0.2)
        try:
            s.sendall(body_of(size))
        except OSError:
            pass
        try:
            status, _, _ = read_response(f)
        except (OSError, ValueError, IndexError):
            status = None
        self.assertNotEqual(status, 200)
        time.sleep(0.3)
        self.assertEqual(up.heads, 1, "the upload went to the upstream again, without its first part")

    def test_the_read_idle_timeout_runs_from_each_arrival(self):
        self.start({"read_idle_timeout": "600ms"})
        piece = body_of(100 * KIB)
        for pause, whole in ((0.2, True), (1.5, False)):
            with self.subTest(pause=pause):
                s, f = self.connect()
                # Past the first piece (which may come with the head) the body is spliced.
                pieces = 2 if not whole else 8
                s.sendall(b"POST /slow%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                          % (str(pause).encode(), 8 * len(piece)) + piece)
                try:
                    for _ in range(pieces - 1):
                        time.sleep(pause)
                        s.sendall(piece)
                    if not whole:
                        time.sleep(pause)
                        s.sendall(piece * (8 - pieces + 1))
                except OSError:
                    pass  # cut while sending
                try:
                    status, _, got = read_response(f)
                except (OSError, ValueError, IndexError):
                    status, got = None, b""
                if whole:
                    self.assertEqual(status, 200)
                    self.assertEqual(json.loads(got)["sha256"], sha(piece * 8))
                else:
                    self.assertNotEqual(status, 200, "a body that stalled past the idle timeout went through")


class TLSUpstream(SpliceUpstream):
    """SpliceUpstream over TLS."""

    def __init__(self, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        super().__init__()

    def _serve(self, c):
        try:
            c = self.ctx.wrap_socket(c, server_side=True)
        except OSError:
            c.close()
            return
        super()._serve(c)


class UnixUpstream(SpliceUpstream):
    """SpliceUpstream on a unix socket at path."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(path)
        self.sock.listen(self.backlog)
        self.accepted = 0
        threading.Thread(target=self._loop, daemon=True).start()


class CopiedTest(unittest.TestCase):
    """Upstreams whose bytes cannot be spliced: over TLS (they must be decrypted
    on their way) and on a unix socket. Their bodies are copied."""

    def fetch_all(self, port, upstream):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for size in (100 * KIB, 2 * MIB + 1):
            with self.subTest(size=size):
                conn.request("GET", "/full/%d" % size)
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.read(), body_of(size))
        conn.close()
        self.assertEqual(upstream.accepted, 1)

    def test_bodies_from_a_unix_socket_upstream_arrive_whole(self):
        d = temp_dir(self, "quarn-splice-unix-")
        path = os.path.join(d, "up.sock")
        up = UnixUpstream(path)
        self.addCleanup(up.close)
        cfg = {"admin": {"disabled": True},
               "apps": {"http": {"servers": {"s": {
                   "listen": ["127.0.0.1:0"],
                   "routes": [{"handle": [{"handler": "reverse_proxy", "upstreams": [{"dial": "unix/" + path}]}]}]}}}}}
        _, port, _ = start_quarn_json(self, d, cfg)
        self.fetch_all(port, up)

    def test_bodies_from_a_tls_upstream_arrive_whole(self):
        d = temp_dir(self, "quarn-splice-tls-")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, cwd=d)
        up = TLSUpstream(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
        self.addCleanup(up.close)
        cfg = {"admin": {"disabled": True},
               "apps": {"http": {"servers": {"s": {
                   "listen": ["127.0.0.1:0"],
                   "routes": [{"handle": [{"handler": "reverse_proxy",
                                           "upstreams": [{"dial": "127.0.0.1:%d" % up.port}],
                                           "transport": {"protocol": "http",
                                                         "tls": {"insecure_skip_verify": True}}}]}]}}}}}
        _, port, _ = start_quarn_json(self, d, cfg)
        self.fetch_all(port, up)


if __name__ == "__main__":
    run_tests()
