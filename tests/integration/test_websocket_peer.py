"""WebSocket through reverse_proxy against a python3-websockets echo server on
loopback: a python3-websockets client over HTTP/1.1, and a python3-h2 client over
HTTP/2 extended CONNECT (the proxy speaks an HTTP/1.1 upgrade to the upstream);
`stream_timeout` cutting such a stream, and a reload ending it with a close frame."""
import asyncio
import json
import os
import base64
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarntest import BIN, free_port, require, run_tests, stop_process, temp_dir, wait_for_log  # noqa: E402

require(modules=("websockets", "h2"))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.settings  # noqa: E402
import websockets  # noqa: E402
import websockets.client  # noqa: E402
import websockets.server  # noqa: E402


class EchoUpstream:
    """A python3-websockets server echoing every message (over TLS with ssl_context);
    it keeps the request headers of each handshake."""

    def __init__(self, ssl_context=None):
        self.ssl_context = ssl_context
        self.handshakes = []
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait(10)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)

        async def echo(ws, path=None):
            self.handshakes.append(dict(ws.request_headers.raw_items()))
            try:
                async for msg in ws:
                    await ws.send(msg)
            except websockets.ConnectionClosed:
                pass

        async def start():
            self.server = await websockets.server.serve(echo, "127.0.0.1", 0, subprotocols=["chat"],
                                                        ssl=self.ssl_context)
            self.port = self.server.sockets[0].getsockname()[1]

        self.loop.run_until_complete(start())
        ready.set()
        self.loop.run_forever()

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)


def ws_frame(opcode, payload, mask=b"\x11\x22\x33\x44"):
    """One masked client frame."""
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def parse_frames(buf):
    """(frames [(opcode, payload)], rest) of unmasked server frames in buf."""
    frames = []
    while len(buf) >= 2:
        op, n = buf[0] & 0x0F, buf[1] & 0x7F
        off = 2
        if n == 126:
            if len(buf) < 4:
                break
            n, off = struct.unpack("!H", buf[2:4])[0], 4
        elif n == 127:
            if len(buf) < 10:
                break
            n, off = struct.unpack("!Q", buf[2:10])[0], 10
        if buf[1] & 0x80:
            raise AssertionError("the proxy sent a masked frame to the client")
        if len(buf) < off + n:
            break
        frames.append((op, buf[off:off + n]))
        buf = buf[off + n:]
    return frames, buf


class H2WebSocket:
    """A WebSocket over one extended CONNECT stream of a python3-h2 connection."""

    def __init__(self, port, path="/chat", sock=None, authority=None, scheme="http"):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), 10)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()
        self.settings = {}
        self.raw = b""
        self.goaway = False
        self.stream = None
        self.data = b""
        self.ended = False
        self.reset = None
        self.headers = None
        # The server's SETTINGS must allow extended CONNECT before the request.
        while h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL not in self.settings:
            self.pump()
        self.stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(self.stream, [
            (":method", "CONNECT"), (":protocol", "websocket"), (":scheme", scheme),
            (":path", path), (":authority", authority or "127.0.0.1:%d" % port),
            ("sec-websocket-version", "13"), ("origin", "http://127.0.0.1")])
        self.flush()
        while self.headers is None and self.reset is None and not self.ended:
            self.pump()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def pump(self, timeout=10):
        self.sock.settimeout(timeout)
        chunk = self.sock.recv(65536)
        if not chunk:
            self.ended = True
            return
        self.raw += chunk
        # Frame by frame: python3-h2 refuses every frame after a GOAWAY, though the
        # streams it lets finish go on (RFC 9113 6.8); those frames are read here.
        while len(self.raw) >= 9:
            n = int.from_bytes(self.raw[:3], "big")
            if len(self.raw) < 9 + n:
                break
            frame, self.raw = self.raw[:9 + n], self.raw[9 + n:]
            if self.goaway:
                self.raw_frame(frame)
                continue
            if frame[3] == 0x7:
                self.goaway = True
            for ev in self.conn.receive_data(frame):
                self.event(ev)
        if not self.goaway:
            self.flush()

    def raw_frame(self, frame):
        ftype, flags = frame[3], frame[4]
        sid = int.from_bytes(frame[5:9], "big") & 0x7FFFFFFF
        payload = frame[9:]
        if sid != self.stream:
            return
        if ftype == 0x0:  # DATA
            if flags & 0x8:
                payload = payload[1:len(payload) - payload[0]]
            self.data += payload
            if flags & 0x1:
                self.ended = True
        elif ftype == 0x3:  # RST_STREAM
            self.reset = int.from_bytes(payload[:4], "big")
            self.ended = True

    def event(self, ev):
        if isinstance(ev, h2.events.RemoteSettingsChanged):
            for code, s in ev.changed_settings.items():
                self.settings[code] = s.new_value
        elif isinstance(ev, h2.events.ResponseReceived):
            self.headers = dict((k.decode(), v.decode()) for k, v in ev.headers)
        elif isinstance(ev, h2.events.DataReceived):
            self.data += ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            self.ended = True
        elif isinstance(ev, h2.events.StreamReset):
            self.reset = ev.error_code
            self.ended = True

    def send(self, opcode, payload):
        frame = ws_frame(opcode, payload)
        step = self.conn.max_outbound_frame_size
        for i in range(0, len(frame), step):
            while self.conn.local_flow_control_window(self.stream) < min(step, len(frame) - i):
                self.pump()
            self.conn.send_data(self.stream, frame[i:i + step])
        self.flush()

    def recv_frame(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            frames, _ = parse_frames(self.data)
            if frames:
                self.data = self.data[self._frame_len(self.data):]
                return frames[0]
            if self.ended:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no frame within %.1fs" % timeout)
            self.pump(left)

    @staticmethod
    def _frame_len(buf):
        n = buf[1] & 0x7F
        if n == 126:
            return 4 + struct.unpack("!H", buf[2:4])[0]
        if n == 127:
            return 10 + struct.unpack("!Q", buf[2:10])[0]
        return 2 + n

    def wait_end(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("stream still open after %.1fs" % timeout)
            try:
                self.pump(left)
            except socket.timeout:
                continue

    def close(self):
        self.sock.close()


class WebSocketTest(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self, "quarn-ws-")
        self.up = EchoUpstream()
        self.addCleanup(self.up.close)
        self.port = free_port()
        self.admin = free_port()

    def config(self, **handler):
        h = {"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:%d" % self.up.port}]}
        h.update(handler)
        return {"admin": {"listen": "127.0.0.1:%d" % self.admin},
                "logging": {"logs": {"default": {"level": "DEBUG"}}},
                "apps": {"http": {"servers": {"s": {"listen": ["127.0.0.1:%d" % self.port],
                                                    "protocols": ["h1", "h2c"],
                                                    "routes": [{"handle": [h]}]}}}}}

    def start(self, cfg):
        path = os.path.join(self.dir, "site.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        env.pop("QUARN_ADMIN", None)
        self.log = os.path.join(self.dir, "stderr.log")
        with open(self.log, "wb") as err:
            proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                    stderr=err, cwd=self.dir)
        self.addCleanup(stop_process, proc)
        wait_for_log(self.log, r'"msg":"serving initial configuration"', proc)
        self.proc = proc

    def load(self, cfg):
        body = json.dumps(cfg).encode()
        s = socket.create_connection(("127.0.0.1", self.admin), 10)
        s.sendall(b"POST /load HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (self.admin, len(body)) + body)
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        s.close()
        self.assertTrue(out.startswith(b"HTTP/1.1 200"), out[:300])

    def test_http1_echo_with_a_websockets_client(self):
        self.start(self.config())

        async def talk():
            async with websockets.client.connect("ws://127.0.0.1:%d/chat" % self.port,
                                                 subprotocols=["chat"]) as ws:
                self.assertEqual(ws.subprotocol, "chat")
                got = []
                for msg in ["hello", "x" * 100000, b"\x00\x01binary"]:
                    await ws.send(msg)
                    got.append(await ws.recv())
                return got
        got = asyncio.new_event_loop().run_until_complete(asyncio.wait_for(talk(), 20))
        self.assertEqual(got, ["hello", "x" * 100000, b"\x00\x01binary"])

    def test_h2_extended_connect_echo(self):
        self.start(self.config())
        ws = H2WebSocket(self.port)
        self.addCleanup(ws.close)
        self.assertEqual(ws.settings[h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL], 1)
        self.assertIsNone(ws.reset)
        self.assertEqual(ws.headers.get(":status"), "200", ws.headers)
        # The stream's answer is a 200, without the HTTP/1.1 upgrade fields.
        for k in ("upgrade", "connection", "sec-websocket-accept"):
            self.assertNotIn(k, ws.headers)
        for payload in [b"hello", b"y" * 70000, bytes(range(256))]:
            ws.send(0x2, payload)
            self.assertEqual(ws.recv_frame(), (0x2, payload))
        ws.send(0x1, "héllo".encode())
        self.assertEqual(ws.recv_frame(), (0x1, "héllo".encode()))
        # The upstream saw a plain HTTP/1.1 upgrade with a key of 16 random bytes.
        hs = {k.lower(): v for k, v in self.up.handshakes[-1].items()}
        self.assertEqual(hs["upgrade"].lower(), "websocket")
        self.assertIn("upgrade", hs["connection"].lower())
        self.assertEqual(len(base64.b64decode(hs["sec-websocket-key"])), 16)
        self.assertEqual(hs["sec-websocket-version"], "13")
        # A close handshake ends the stream cleanly.
        ws.send(0x8, b"\x03\xe8")
        self.assertEqual(ws.recv_frame(), (0x8, b"\x03\xe8"))
        ws.wait_end(5)
        wait_for_log(self.log, r'"msg":"upgrading connection"[^\n]*"http_version":2', self.proc)

    def test_h2_streams_are_independent(self):
        self.start(self.config())
        a, b = H2WebSocket(self.port), H2WebSocket(self.port)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        a.send(0x1, b"from a")
        b.send(0x1, b"from b")
        self.assertEqual(b.recv_frame(), (0x1, b"from b"))
        self.assertEqual(a.recv_frame(), (0x1, b"from a"))

    def test_h2_stream_timeout_cuts_a_busy_stream(self):
        self.start(self.config(stream_timeout="1500ms"))
        ws = H2WebSocket(self.port)
        self.addCleanup(ws.close)
        t0 = time.monotonic()
        cut = None
        while time.monotonic() - t0 < 6:
            ws.send(0x1, b"ping")
            if ws.recv_frame() is None:
                cut = time.monotonic() - t0
                break
            time.sleep(0.1)
        self.assertIsNotNone(cut, "the stream outlived stream_timeout")
        self.assertGreater(cut, 1.0)
        self.assertLess(cut, 4.0)
        wait_for_log(self.log, r'"msg":"stream timed out"', self.proc)
        # The connection carries new streams afterwards.
        again = H2WebSocket(self.port)
        self.addCleanup(again.close)
        again.send(0x1, b"again")
        self.assertEqual(again.recv_frame(), (0x1, b"again"))

    def test_streams_outlive_the_servers_request_timeouts(self):
        # The server's timeouts for reading a request and writing its response do
        # not bound an upgraded stream (stream_timeout does), over HTTP/1.1 and HTTP/2.
        cfg = self.config()
        cfg["apps"]["http"]["servers"]["s"].update(
            {"read_timeout": "1s", "write_timeout": "1s", "read_idle_timeout": "1s", "write_idle_timeout": "1s"})
        self.start(cfg)
        ws = H2WebSocket(self.port)
        self.addCleanup(ws.close)
        ws.send(0x1, b"first")
        self.assertEqual(ws.recv_frame(), (0x1, b"first"))

        async def talk():
            async with websockets.client.connect("ws://127.0.0.1:%d/chat" % self.port) as c:
                await c.send("first")
                self.assertEqual(await c.recv(), "first")
                await asyncio.sleep(2.5)
                await c.send("after")
                return await c.recv()
        self.assertEqual(asyncio.new_event_loop().run_until_complete(asyncio.wait_for(talk(), 20)), "after")
        ws.send(0x1, b"after")
        self.assertEqual(ws.recv_frame(), (0x1, b"after"))
        self.assertIsNone(ws.reset)

    def test_h2_reload_sends_a_close_frame_and_ends_the_stream(self):
        self.start(self.config())
        ws = H2WebSocket(self.port)
        self.addCleanup(ws.close)
        ws.send(0x1, b"before")
        self.assertEqual(ws.recv_frame(), (0x1, b"before"))
        self.load(self.config(stream_buffer_size=16384))
        self.assertEqual(ws.recv_frame(5), (0x8, b"\x03\xe9"))
        ws.wait_end(5)
        # The response ended with END_STREAM; a reset may follow only to stop the
        # client's half (NO_ERROR).
        self.assertIn(ws.reset, (None, 0))


def sh(*cmd, cwd):
    subprocess.run(cmd, check=True, capture_output=True, cwd=cwd)


class TLSUpstreamTest(unittest.TestCase):
    """A WebSocket upstream over TLS, reached over HTTP/1.1 from an HTTP/2 client's
    extended CONNECT and from an HTTP/1.1 client (a plain client side with a TLS
    upstream side)."""

    def setUp(self):
        require("openssl")
        d = self.dir = temp_dir(self, "quarn-wss-")
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA", cwd=d)
        sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "srv.key",
           "-out", "srv.csr", "-subj", "/CN=ws.test", cwd=d)
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:ws.test\n")
        sh("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
        up_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        up_ctx.load_cert_chain(os.path.join(d, "srv.pem"), os.path.join(d, "srv.key"))
        # An upstream that would take HTTP/2: a WebSocket must still reach it over HTTP/1.1.
        up_ctx.set_alpn_protocols(["h2", "http/1.1"])
        self.up = EchoUpstream(up_ctx)
        self.addCleanup(self.up.close)
        self.port = free_port()
        cfg = {"admin": {"disabled": True},
               "apps": {"http": {"servers": {"s": {
                   "listen": ["127.0.0.1:%d" % self.port], "protocols": ["h1", "h2c"],
                   "routes": [{"handle": [{
                       "handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:%d" % self.up.port}],
                       "transport": {"protocol": "http", "versions": ["1.1", "2"],
                                     "tls": {"root_ca_pem_files": [os.path.join(d, "ca.pem")],
                                             "server_name": "ws.test"}}}]}]}}}}}
        path = os.path.join(d, "site.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(d, "cfg"), XDG_DATA_HOME=os.path.join(d, "data"))
        self.log = os.path.join(d, "stderr.log")
        with open(self.log, "wb") as err:
            self.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                         stderr=err, cwd=d)
        self.addCleanup(stop_process, self.proc)
        wait_for_log(self.log, r'"msg":"serving initial configuration"', self.proc)

    def test_h2_client_to_a_tls_upstream(self):
        ws = H2WebSocket(self.port)
        self.addCleanup(ws.close)
        self.assertEqual(ws.headers.get(":status"), "200", ws.headers)
        for payload in [b"over tls", b"z" * 50000]:
            ws.send(0x2, payload)
            self.assertEqual(ws.recv_frame(), (0x2, payload))

    def test_http1_client_to_a_tls_upstream(self):
        async def talk():
            async with websockets.client.connect("ws://127.0.0.1:%d/chat" % self.port) as ws:
                got = []
                for msg in [b"over tls", b"y" * 200000, "text"]:
                    await ws.send(msg)
                    got.append(await ws.recv())
                return got
        got = asyncio.new_event_loop().run_until_complete(asyncio.wait_for(talk(), 20))
        self.assertEqual(got, [b"over tls", b"y" * 200000, "text"])


if __name__ == "__main__":
    run_tests()
