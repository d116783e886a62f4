"""Idle and minimum-rate read timeouts of an http app server, end to end: `quarn run`
with read_idle_timeout (and read_min_rate) and a handler that echoes the request body
({http.request.body}, read through the road's idle-timeout reader); raw-socket clients
send their bodies at once, in a trickle, or with a stall, over HTTP/1.1 and (with
python3-h2) cleartext HTTP/2. A body that stalls longer than the idle timeout, or
trickles below the minimum rate, is cut; the others are echoed. A client that stops
reading a large response is cut by the write idle timeout."""
import http.client
import importlib.util
import json
import os
import socket
import subprocess
import time
import unittest

from quarntest import BIN, run_tests, temp_dir, wait_for_log


class Server:
    def __init__(self, test, server_cfg, body="{http.request.body}"):
        self.dir = temp_dir(test, "quarn-idle-")  # removed after cleanup() below
        self.proc = None
        test.addCleanup(self.cleanup)
        cfg = {"admin": {"disabled": True},
               "apps": {"http": {"servers": {"s": dict(server_cfg, listen=["127.0.0.1:0"], routes=[
                   {"handle": [{"handler": "static_response", "body": body}]}])}}}}
        path = os.path.join(self.dir, "site.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        self.log_path = os.path.join(self.dir, "stderr.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                         stderr=log, cwd=self.dir)
        m = wait_for_log(self.log_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"',
                         self.proc)
        self.port = int(m.group(1))
        wait_for_log(self.log_path, r'"msg":"server running"', self.proc)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def send_body(port, pieces, pause):
    """Posts the pieces with pause seconds between them; gives the echoed body, or None
    when the connection ended without a response."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    try:
        total = sum(len(p) for p in pieces)
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % total)
        for i, p in enumerate(pieces):
            if i:
                time.sleep(pause)
            s.sendall(p)
    except OSError:
        pass  # cut while sending: the response (if any) is still read
    try:
        resp = http.client.HTTPResponse(s)
        resp.begin()
        body = resp.read()
        return body if resp.status == 200 else None
    except (http.client.HTTPException, OSError):
        return None
    finally:
        s.close()


class IdleTimeouts(unittest.TestCase):
    def check(self, cfg, pieces, pause, echoed):
        srv = Server(self, cfg)
        got = send_body(srv.port, pieces, pause)
        if echoed:
            self.assertEqual(got, b"".join(pieces))
        else:
            self.assertNotEqual(got, b"".join(pieces), "a slow body was read to its end")

    def test_idle(self):
        cfg = {"read_idle_timeout": "400ms"}
        with self.subTest("at once"):
            self.check(cfg, [b"a" * 5000], 0, True)
        with self.subTest("trickle within the idle timeout"):
            self.check(cfg, [b"b" * 10] * 6, 0.1, True)
        with self.subTest("a stall longer than the idle timeout"):
            self.check(cfg, [b"c" * 10, b"d" * 10], 2, False)

    def test_min_rate(self):
        # 1000 B/s with 400 ms of slack.
        cfg = {"read_idle_timeout": "400ms", "read_min_rate": 1000}
        with self.subTest("fast enough"):
            self.check(cfg, [b"a" * 3000], 0, True)
        with self.subTest("never idle, but about 100 B/s"):
            self.check(cfg, [b"b" * 10] * 40, 0.1, False)

    def test_write_idle(self):
        # A response larger than the socket buffers (the client's kept small): a client
        # that stops reading stalls the writes, and the write idle timeout ends them.
        big = "x" * (8 << 20)
        srv = Server(self, {"write_idle_timeout": "400ms"}, body=big)
        for stall, whole in ((0, True), (3, False)):
            with self.subTest(stall=stall):
                s = socket.socket()
                if stall:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.settimeout(10)
                s.connect(("127.0.0.1", srv.port))
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(stall)
                got, ended = 0, False
                try:
                    while got < len(big):
                        b = s.recv(1 << 20)
                        if not b:
                            ended = True
                            break
                        got += len(b)
                except socket.timeout:
                    pass  # neither the rest nor the end came
                except OSError:
                    ended = True
                s.close()
                if whole:
                    self.assertGreaterEqual(got, len(big))
                else:
                    self.assertLess(got, len(big), "a stalled reader got the whole response")
                    self.assertTrue(ended, "the broken response left the connection open")

    def test_without_timeouts_a_stall_is_waited_for(self):
        self.check({}, [b"c" * 10, b"d" * 10], 1, True)


def h2_send_body(port, pieces, pause):
    """The same over cleartext HTTP/2 (one stream): the echoed body, or None when the
    stream or connection ended without a complete response."""
    import h2.config
    import h2.connection
    import h2.events
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    sid = c.get_next_available_stream_id()
    total = sum(len(p) for p in pieces)
    c.send_headers(sid, [(":method", "POST"), (":path", "/"), (":scheme", "http"), (":authority", "x"),
                         ("content-length", str(total))])
    body, status = b"", None
    try:
        for i, p in enumerate(pieces):
            if i:
                time.sleep(pause)
            c.send_data(sid, p, end_stream=(i == len(pieces) - 1))
            s.sendall(c.data_to_send())
        while True:
            data = s.recv(65536)
            if not data:
                return None
            for ev in c.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = dict(ev.headers).get(b":status")
                elif isinstance(ev, h2.events.DataReceived):
                    body += ev.data
                    c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    return body if status == b"200" else None
                elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    return None
            s.sendall(c.data_to_send())
    except Exception:  # noqa: BLE001 - a cut stream shows up in many ways
        return None
    finally:
        s.close()


@unittest.skipUnless(importlib.util.find_spec("h2"), "python3-h2 not available")
class IdleTimeoutsH2(unittest.TestCase):
    def check(self, cfg, pieces, pause, echoed):
        srv = Server(self, dict(cfg, protocols=["h1", "h2c"]))
        got = h2_send_body(srv.port, pieces, pause)
        if echoed:
            self.assertEqual(got, b"".join(pieces))
        else:
            self.assertNotEqual(got, b"".join(pieces), "a slow body was read to its end")

    def test_idle(self):
        cfg = {"read_idle_timeout": "400ms"}
        with self.subTest("at once"):
            self.check(cfg, [b"a" * 5000], 0, True)
        with self.subTest("trickle within the idle timeout"):
            self.check(cfg, [b"b" * 10] * 6, 0.1, True)
        with self.subTest("a stall longer than the idle timeout"):
            self.check(cfg, [b"c" * 10, b"d" * 10], 2, False)

    def test_min_rate(self):
        cfg = {"read_idle_timeout": "400ms", "read_min_rate": 1000}
        with self.subTest("fast enough"):
            self.check(cfg, [b"a" * 3000], 0, True)
        with self.subTest("never idle, but about 100 B/s"):
            self.check(cfg, [b"b" * 10] * 40, 0.1, False)


if __name__ == "__main__":
    run_tests()
