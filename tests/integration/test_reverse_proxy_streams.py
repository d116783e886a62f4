"""Upgraded streams through reverse_proxy: `stream_timeout` cuts a busy or an idle
WebSocket, and a configuration reload through the admin API closes open WebSockets
with the 1001 close frame on both sides, at once or after `stream_close_delay`,
also while the upstream reads nothing. A side that half-closes leaves the other
direction open; a reader slower than its sender still gets every byte in order;
many streams ending together give back their sockets, and open streams cost no
thread each."""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarntest import BIN, free_port, run_tests, stop_process, temp_dir, wait_for_log, wait_until  # noqa: E402
from rp_upstreams import TcpUpstream, recv_head  # noqa: E402

CLIENT_CLOSE = b"\x88\x02\x03\xe9"


class ScriptedUpgrader(TcpUpstream):
    """Answers with 101, then runs script(conn, received) for each connection (the
    bytes it read go into received)."""

    backlog = 256

    def __init__(self, script):
        self.script = script
        self.received = []
        self.conns = []
        super().__init__()

    def _start(self, c):
        rec = bytearray()
        self.received.append(rec)
        self.conns.append(c)
        threading.Thread(target=self._serve, args=(c, rec), daemon=True).start()

    def _serve(self, c, rec):
        try:
            if recv_head(c) is None:
                return
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            self.script(c, rec)
        except OSError:
            pass

    def close(self):
        super().close()
        for c in self.conns:
            c.close()


def echo_recording(c, rec):
    """Echoes what it reads (a close frame excepted) and keeps every byte; closes
    at the client's end."""
    try:
        while True:
            chunk = c.recv(4096)
            if not chunk:
                break
            rec.extend(chunk)
            if not chunk.startswith(b"\x88"):
                c.sendall(chunk)
    finally:
        c.close()


class RecordingUpgrader(ScriptedUpgrader):
    """Answers with 101, echoes what it reads, and keeps every byte received after
    the handshake, per connection."""

    def __init__(self):
        super().__init__(echo_recording)


def recv_all(c, rec):
    while True:
        chunk = c.recv(65536)
        if not chunk:
            return
        rec.extend(chunk)


def ws_frame(payload, mask=b"\x0a\x0b\x0c\x0d"):
    """One masked binary WebSocket frame (payload under 126 bytes): the proxy
    follows frame boundaries, so a close frame never lands inside one."""
    return bytes([0x82, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def unmask_close(frame):
    """The payload of a masked 8-byte close frame, or None."""
    if len(frame) != 8 or frame[0] != 0x88 or frame[1] != 0x82:
        return None
    key = frame[2:6]
    return bytes(frame[6 + i] ^ key[i] for i in range(2))


class StreamsTest(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self, "quarn-streams-")
        self.up = RecordingUpgrader()
        self.port = free_port()
        self.admin = free_port()

    def config(self, **handler):
        h = {"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:%d" % self.up.port}]}
        h.update(handler)
        return {"admin": {"listen": "127.0.0.1:%d" % self.admin},
                "logging": {"logs": {"default": {"level": "DEBUG"}}},
                "apps": {"http": {"servers": {"s": {"listen": ["127.0.0.1:%d" % self.port],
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

    def open_ws(self):
        s = socket.create_connection(("127.0.0.1", self.port), 10)
        self.assertEqual(self.handshake(s), b"")
        self.echo(s, ws_frame(b"hello"))
        return s

    def echo(self, s, msg):
        s.sendall(msg)
        got = b""
        while len(got) < len(msg):
            chunk = s.recv(4096)
            self.assertTrue(chunk, "stream closed while echoing")
            got += chunk
        self.assertEqual(got, msg)

    def read_to_eof(self, s, timeout):
        """(bytes read until EOF, seconds it took); fails when EOF does not come."""
        t0 = time.monotonic()
        s.settimeout(timeout)
        got = b""
        while True:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            except socket.timeout:
                self.fail("stream still open after %.1fs" % timeout)
            if not chunk:
                break
            got += chunk
        return got, time.monotonic() - t0

    def upstream_close_frame(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            rec = bytes(self.up.received[-1])
            i = rec.find(b"\x88\x82")
            if i >= 0 and len(rec) >= i + 8:
                return rec[i:i + 8]
            time.sleep(0.05)
        self.fail("no close frame reached the upstream: %r" % bytes(self.up.received[-1]))

    def test_stream_timeout_cuts_a_busy_stream(self):
        self.start(self.config(stream_timeout="1500ms"))
        s = self.open_ws()
        t0 = time.monotonic()
        # Keep the stream busy: the timeout counts from the start, active or not.
        cut = None
        while time.monotonic() - t0 < 6:
            try:
                s.sendall(ws_frame(b"ping"))
                s.settimeout(1)
                if not s.recv(4096):
                    cut = time.monotonic() - t0
                    break
            except (ConnectionResetError, BrokenPipeError):
                cut = time.monotonic() - t0
                break
            time.sleep(0.1)
        s.close()
        self.assertIsNotNone(cut, "the stream outlived stream_timeout")
        self.assertGreater(cut, 1.0)
        self.assertLess(cut, 4.0)
        wait_for_log(self.log, r'"msg":"stream timed out"', self.proc)
        # A new stream works afterwards.
        self.open_ws().close()

    def test_reload_closes_at_once_with_close_frames(self):
        self.start(self.config())
        s = self.open_ws()
        self.load(self.config(stream_buffer_size=16384))
        got, took = self.read_to_eof(s, 5)
        s.close()
        self.assertEqual(got, CLIENT_CLOSE)
        self.assertLess(took, 2.0)
        self.assertEqual(unmask_close(self.upstream_close_frame()), b"\x03\xe9")
        self.open_ws().close()

    def test_reload_with_close_delay_answers_at_once_and_closes_after_the_delay(self):
        self.start(self.config(stream_close_delay="3s"))
        s = self.open_ws()
        t0 = time.monotonic()
        # The reload answers without waiting for the old configuration's streams.
        self.load(self.config(stream_close_delay="3s", stream_buffer_size=16384))
        answered = time.monotonic() - t0
        self.assertLess(answered, 1.5, "the load waited for the old upgraded stream")
        # Still carried by the old configuration during the delay.
        time.sleep(1.0)
        self.echo(s, ws_frame(b"still here"))
        # The admin endpoint answers meanwhile too.
        self.assertIn(b"200", self.get_config()[:20])
        got, _ = self.read_to_eof(s, 8)
        closed_after = time.monotonic() - t0
        s.close()
        self.assertEqual(got, CLIENT_CLOSE)
        self.assertGreater(closed_after, 2.5)
        self.assertLess(closed_after, 6.0)
        self.assertEqual(unmask_close(self.upstream_close_frame()), b"\x03\xe9")
        # New streams run on the new configuration.
        self.open_ws().close()
        # A second reload while nothing is open answers at once as well.
        t1 = time.monotonic()
        self.load(self.config())
        self.assertLess(time.monotonic() - t1, 1.5)

    def use_upstream(self, up):
        self.up = up
        self.addCleanup(up.close)

    def handshake(self, s):
        s.sendall(b"GET /chat HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            self.assertTrue(chunk, "closed during the handshake")
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        return rest

    def test_idle_stream_timeout_ends_a_quiet_stream(self):
        self.start(self.config(stream_timeout="1s"))
        s = self.open_ws()
        t0 = time.monotonic()
        got, took = self.read_to_eof(s, 6)
        s.close()
        self.assertEqual(got, b"")
        self.assertGreater(time.monotonic() - t0, 0.8)
        self.assertLess(took, 4.0)
        wait_for_log(self.log, r'"msg":"stream timed out"', self.proc)
        self.open_ws().close()

    def test_client_half_close_leaves_the_way_back_open(self):
        def script(c, rec):
            # Everything the client sends, up to its end; then, later, an answer.
            recv_all(c, rec)
            time.sleep(0.3)
            c.sendall(b"seen:" + bytes(rec))
            c.close()
        self.use_upstream(ScriptedUpgrader(script))
        self.start(self.config())
        s = socket.create_connection(("127.0.0.1", self.port), 10)
        self.assertEqual(self.handshake(s), b"")
        msg = ws_frame(b"last words")
        s.sendall(msg)
        s.shutdown(socket.SHUT_WR)
        got, _ = self.read_to_eof(s, 5)
        s.close()
        self.assertEqual(got, b"seen:" + msg)

    def test_upstream_half_close_leaves_the_way_up_open(self):
        def script(c, rec):
            c.sendall(b"bye")
            c.shutdown(socket.SHUT_WR)
            recv_all(c, rec)
            c.close()
        up = ScriptedUpgrader(script)
        self.use_upstream(up)
        self.start(self.config())
        s = socket.create_connection(("127.0.0.1", self.port), 10)
        rest = self.handshake(s)
        got, _ = self.read_to_eof(s, 5)
        self.assertEqual(rest + got, b"bye")
        # The client's side still reaches the upstream after the upstream's end.
        msg = ws_frame(b"after your end")
        s.sendall(msg)
        time.sleep(0.2)
        s.close()
        wait_until(lambda: len(up.received) == 1 and bytes(up.received[0]) == msg,
                   "the client's bytes after the upstream's half-close", 5)

    def test_a_slow_reader_gets_every_byte_in_order_both_ways(self):
        # More than the sockets buffer, to a reader that starts late and reads in
        # small bites: the proxy's writes stall and go on when there is room.
        size = 32 << 20
        data = os.urandom(size)

        def slow_recv(c, n):
            got = bytearray()
            time.sleep(0.5)
            while len(got) < n:
                chunk = c.recv(min(16384, n - len(got)))
                if not chunk:
                    break
                got += chunk
                if len(got) < n // 16:
                    time.sleep(0.001)
            return bytes(got)

        for direction in ("to the upstream", "to the client"):
            with self.subTest(direction=direction):
                got_up = []

                def script(c, rec, direction=direction):
                    if direction == "to the upstream":
                        got_up.append(slow_recv(c, size))
                    else:
                        c.sendall(data)
                        recv_all(c, rec)
                    c.close()
                self.use_upstream(ScriptedUpgrader(script))
                self.start(self.config())
                s = socket.create_connection(("127.0.0.1", self.port), 10)
                rest = self.handshake(s)
                if direction == "to the upstream":
                    s.sendall(data)
                    wait_until(lambda: got_up, "the upstream read it all", 30)
                    self.assertEqual(len(got_up[0]), size)
                    self.assertTrue(got_up[0] == data, "bytes lost or reordered on the way up")
                else:
                    s.settimeout(30)
                    got = rest + slow_recv(s, size - len(rest))
                    self.assertEqual(len(got), size)
                    self.assertTrue(got == data, "bytes lost or reordered on the way back")
                s.close()
                stop_process(self.proc)

    def process_sockets(self):
        d = "/proc/%d/fd" % self.proc.pid
        n = 0
        for f in os.listdir(d):
            try:
                n += os.readlink(os.path.join(d, f)).startswith("socket:")
            except OSError:
                pass
        return n

    def process_threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def test_many_streams_end_together_and_give_back_their_sockets(self):
        self.start(self.config())
        n = 120

        def burst():
            socks = [self.open_ws() for _ in range(n)]
            # Each stream is alive both ways, all at once.
            for s in socks:
                self.echo(s, ws_frame(b"again"))
            # A plain wait costs no thread per stream (the copies park).
            threads = self.process_threads()
            self.assertLess(threads, n, "threads while %d streams are open" % n)
            for s in socks:
                s.close()
        # The listeners only, before and after each burst: every stream gives
        # back both its sockets.
        listening = self.process_sockets()
        for _ in range(2):
            burst()
            wait_until(lambda: self.process_sockets() <= listening,
                       "the streams' sockets closed (%d listening)" % listening, 10)
        self.open_ws().close()

    def test_reload_ends_streams_whose_upstream_reads_nothing(self):
        def script(c, rec):
            time.sleep(30)  # reads nothing: the proxy's writes towards it stall
        self.use_upstream(ScriptedUpgrader(script))
        self.start(self.config())
        socks = []
        # Enough streams that every event loop holds a stalled one.
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", self.port), 10)
            self.assertEqual(self.handshake(s), b"")
            s.setblocking(False)
            frame = ws_frame(b"x" * 100)
            sent = 0
            t0 = time.monotonic()
            # Fill every buffer on the way up, in whole frames.
            while time.monotonic() - t0 < 3:
                try:
                    sent += s.send(frame * 64)
                except BlockingIOError:
                    time.sleep(0.05)
                    try:
                        sent += s.send(frame * 64)
                    except BlockingIOError:
                        break
            self.assertGreater(sent, 0)
            socks.append(s)
        t0 = time.monotonic()
        body = json.dumps(self.config(stream_buffer_size=16384)).encode()
        a = socket.create_connection(("127.0.0.1", self.admin), 10)
        a.settimeout(15)
        a.sendall(b"POST /load HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (self.admin, len(body)) + body)
        answer = a.recv(4096)
        a.close()
        took = time.monotonic() - t0
        self.assertTrue(answer.startswith(b"HTTP/1.1 "), answer[:200])
        self.assertLess(took, 8.0, "the reload hung on streams stalled in a write")
        # Every stream ends: its close frame, then the end.
        for s in socks:
            s.setblocking(True)
            got, _ = self.read_to_eof(s, 8)
            s.close()
            self.assertIn(got, (b"", CLIENT_CLOSE))
        # The server goes on serving on every loop.
        self.up = RecordingUpgrader()
        self.load(self.config())
        for _ in range(20):
            self.open_ws().close()

    def get_config(self):
        s = socket.create_connection(("127.0.0.1", self.admin), 10)
        s.sendall(b"GET /config/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % self.admin)
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        s.close()
        return out


if __name__ == "__main__":
    run_tests()
