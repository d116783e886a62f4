"""Small upstreams for the reverse proxy tests: an HTTP/1.1 echo server with endpoints
for statuses, streaming, large bodies, informational responses and trailers, and a raw
TCP server that records the bytes it receives (PROXY headers, request framing)."""
import hashlib
import json
import os
import socket
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from quarntest import start_quarn_json, temp_dir


class EchoHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            data = b""
            while True:
                line = self.rfile.readline().strip()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    trailers = {}
                    while True:
                        t = self.rfile.readline()
                        if t in (b"\r\n", b"\n", b""):
                            break
                        k, _, v = t.decode().partition(":")
                        trailers[k.strip()] = v.strip()
                    self.server.last_trailers = trailers
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, ctype="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_one(self):
        srv = self.server
        with srv.lock:
            srv.hits += 1
            if isinstance(self.client_address, tuple):
                srv.peers.add(self.client_address[1])
        path = self.path.split("?")[0]
        body = self._body()
        if path.endswith("/health"):
            self._send(srv.health_status, b"ok" if srv.health_status == 200 else b"down")
            return
        if "/status/" in path:
            self._send(int(path.rsplit("/", 1)[1]), b"status")
            return
        if path.endswith("/slow"):
            time.sleep(3)
            self._send(200, b"slow")
            return
        if path.endswith("/big"):
            data = os.urandom(1024) * 8192  # 8 MiB
            self._send(200, data, "application/octet-stream",
                       [("X-Sha256", hashlib.sha256(data).hexdigest())])
            return
        if path.endswith("/stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(3):
                chunk = ("data: event %d\n\n" % i).encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
                time.sleep(0.4)
            self.wfile.write(b"0\r\n\r\n")
            return
        if path.endswith("/incremental"):
            self._send(200, b"part one", "text/plain", [("Incremental", "?1")])
            return
        if path.endswith("/early"):
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.wfile.flush()
            time.sleep(0.1)
            self._send(200, b"after hints")
            return
        if path.endswith("/trailers"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Checksum")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n0\r\nX-Checksum: abc123\r\n\r\n")
            return
        info = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
            "body_sha": hashlib.sha256(body).hexdigest(),
            "trailers": getattr(srv, "last_trailers", {}),
            "name": srv.name,
        }
        srv.last_trailers = {}
        self._send(200, json.dumps(info).encode(), extra=[("Server", "echo"), ("X-Upstream", srv.name)])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_one


class Echo(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, name, addr=("127.0.0.1", 0)):
        super().__init__(addr, EchoHandler)
        self.name = name
        self.lock = threading.Lock()
        self.hits = 0
        self.peers = set()
        self.health_status = 200
        self.last_trailers = {}
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def reset(self):
        with self.lock:
            self.hits = 0
            self.peers = set()


class UnixEcho(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True

    def __init__(self, path, name="unix"):
        super().__init__(path, EchoHandler)
        self.name = name
        self.lock = threading.Lock()
        self.hits = 0
        self.peers = set()
        self.health_status = 200
        self.last_trailers = {}
        threading.Thread(target=self.serve_forever, daemon=True).start()


class UnixEchoHandler(EchoHandler):
    pass


class TcpUpstream:
    """A listener on a free loopback port: each accepted connection is counted
    and served by self._serve(conn) on a thread of its own."""

    backlog = 16

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(self.backlog)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self._start(c)

    def _start(self, c):
        threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def close(self):
        self.sock.close()


class Raw(TcpUpstream):
    """Accepts connections, records the first bytes of each, and answers 200 once the
    request head (after any PROXY header) has arrived."""

    def __init__(self):
        self.received = []
        super().__init__()

    def _serve(self, c):
        data = b""
        c.settimeout(5)
        try:
            while b"\r\n\r\n" not in data[data.find(b"HTTP/1.1") if b"HTTP/1.1" in data else 0:]:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            time.sleep(0.05)
            c.setblocking(False)
            try:
                data += c.recv(65536)
            except OSError:
                pass
            self.received.append(data)
            c.setblocking(True)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        finally:
            c.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def recv_head(c, data=b"", size=4096):
    """Reads c until a head's blank line has come: (head without its blank line,
    what came after it), or None when the peer closes first."""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(size)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def request_heads(c):
    """The request heads (without their blank line) that come on connection c, one
    after another, until the peer closes; for upstreams that read no bodies."""
    data = b""
    while True:
        got = recv_head(c, data)
        if got is None:
            return
        head, data = got
        yield head


def read_until_closed(s, size=64 * 1024):
    """What s gives until its peer ends it (in order or by a reset)."""
    out = b""
    while True:
        try:
            chunk = s.recv(size)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def start_proxy_to(test, prefix, upstream_port):
    """Starts quarn in a temp dir (named from prefix) with one route proxying to
    127.0.0.1:upstream_port; returns its port. Stopped when test is done."""
    d = temp_dir(test, prefix)
    cfg = {"admin": {"disabled": True},
           "apps": {"http": {"servers": {"s": {"listen": ["127.0.0.1:0"], "routes": [{"handle": [
               {"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:%d" % upstream_port}]}]}]}}}}}
    _, port, _ = start_quarn_json(test, d, cfg)
    return port


class Upgrader(TcpUpstream):
    """Answers every request with 101 Switching Protocols, then echoes what it reads."""

    def __init__(self):
        self.heads = []
        super().__init__()

    def _serve(self, c):
        try:
            got = recv_head(c)
            if got is None:
                return
            head, rest = got
            self.heads.append(head)
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            if rest:
                c.sendall(rest)
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    break
                c.sendall(chunk)
        except OSError:
            pass
        finally:
            c.close()
