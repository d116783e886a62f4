"""Hostile volume against the engine (quarn-bench-server with h2c): floods of
idle, half-open and slow HTTP/1 connections, idle HTTP/2 sessions and HTTP/2
streams held open waiting for their bodies. During each flood a plain request
over HTTP/1.1 and over h2c must still be answered promptly; the server must not
spend a thread per idle connection, and once the flood is gone its descriptors
must come back."""
import os
import random
import re
import resource
import socket
import subprocess
import sys
import threading
import time
import unittest

from quarntest import BENCH_SERVER, require, run_tests

require(modules=("h2",))
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402

FLOOD = 2000          # connections per flood
HELD_CONNS = 40       # HTTP/2 connections holding streams open
HELD_STREAMS = 100    # unfinished POST streams on each
CANARY_LIMIT = 1.0    # seconds a plain request may take during a flood


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def socket_count(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                n += 1
        except OSError:
            pass  # closed meanwhile
    return n


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


class Server:
    def __init__(self):
        env = dict(os.environ)
        self.proc = subprocess.Popen(
            [BENCH_SERVER, "--addr", "127.0.0.1:0", "--h2c", "--read-header-timeout", "60s",
             "--idle-timeout", "60s"], stderr=subprocess.PIPE, env=env)
        line = self.proc.stderr.readline().decode()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("server did not start: %r" % line)
        self.port = int(m.group(1))

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()


def http1_canary(port):
    """Seconds one GET over a new HTTP/1.1 connection took; raises when unanswered."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(5)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    if not data.startswith(b"HTTP/1.1 200"):
        raise AssertionError("HTTP/1 canary got %r" % data[:80])
    return time.monotonic() - start


def h2c_open(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout)
    s.settimeout(timeout)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    return s, conn


def h2c_canary(port):
    """Seconds one GET over a new h2c connection took; raises when unanswered."""
    start = time.monotonic()
    s, conn = h2c_open(port)
    conn.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"),
                          (":authority", "x")], end_stream=True)
    s.sendall(conn.data_to_send())
    status = None
    done = False
    while not done:
        data = s.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                status = dict(ev.headers).get(b":status")
            if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                done = True
        s.sendall(conn.data_to_send())
    s.close()
    if status != b"200":
        raise AssertionError("h2c canary got status %r" % status)
    return time.monotonic() - start


class FloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        limit = raise_fd_limit(FLOOD + HELD_CONNS + 200)
        if limit < FLOOD + HELD_CONNS + 200:
            raise unittest.SkipTest("descriptor limit %d is too low for the floods" % limit)

    def setUp(self):
        self.srv = Server()
        self.pid = self.srv.proc.pid
        # Warm up: the loops and the first pooled threads exist before the baseline.
        http1_canary(self.srv.port)
        h2c_canary(self.srv.port)
        self.base_fds = fd_count(self.pid)
        self.base_sockets = socket_count(self.pid)
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.srv.stop()

    def assert_served_meanwhile(self):
        for canary in (http1_canary, h2c_canary):
            took = canary(self.srv.port)
            self.assertLess(took, CANARY_LIMIT, "%s took %.2fs during the flood" % (canary.__name__, took))
        self.assertTrue(self.srv.proc.poll() is None, "server died")

    def assert_cheap_while_held(self):
        threads = proc_status(self.pid, "Threads")
        self.assertLess(threads, len(self.socks) // 4,
                        "%d threads for %d held connections" % (threads, len(self.socks)))

    def assert_descriptors_given_back(self):
        for s in self.socks:
            s.close()
        self.socks = []
        # Every connection's socket comes back. Other descriptors belong to
        # threads: an event loop started for the flood keeps its epoll set and
        # its wake-up descriptor, and a thread that blocked keeps one for waking
        # it, so those may stay above the start by two per thread alive.
        def back():
            threads = proc_status(self.pid, "Threads")
            return (socket_count(self.pid) <= self.base_sockets and
                    fd_count(self.pid) <= self.base_fds + 2 * threads)
        self.assertTrue(wait_for(back, 20), "descriptors: %d at the start (%d sockets), %d now (%d sockets) with %d threads" %
                        (self.base_fds, self.base_sockets, fd_count(self.pid), socket_count(self.pid),
                         proc_status(self.pid, "Threads")))
        self.assert_served_meanwhile()

    def test_idle_half_open_and_slow_http1(self):
        for i in range(FLOOD):
            s = socket.create_connection(("127.0.0.1", self.srv.port), 5)
            kind = i % 3
            if kind == 1:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")   # a header that never ends
            elif kind == 2:
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc")  # a body that stalls
            self.socks.append(s)
        # Slowloris: a byte now and then on some of them.
        for s in self.socks[1:600:3]:
            s.sendall(b"X-Slow: 1\r\n")
        self.assert_served_meanwhile()
        self.assert_cheap_while_held()
        self.assert_descriptors_given_back()

    def test_headers_in_pieces_then_hang_up(self):
        # Each piece of a header wakes the connection; the last one comes with
        # the client's hang-up, which a read that empties the data does not
        # show. Every such connection must still close at once.
        def client(seed):
            rnd = random.Random(seed)
            for _ in range(150):
                s = socket.create_connection(("127.0.0.1", self.srv.port), 5)
                s.sendall(b"GET / HTTP/1.1\r\n")
                time.sleep(rnd.random() * 0.002)
                s.sendall(b"Host: x\r\n")
                time.sleep(rnd.random() * 0.0005)
                s.sendall(b"X-Last: 1\r\n")
                s.close()
        clients = [threading.Thread(target=client, args=(k,)) for k in range(8)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        self.assert_descriptors_given_back()

    def test_idle_h2c_sessions(self):
        for _ in range(FLOOD):
            s, _conn = h2c_open(self.srv.port)
            self.socks.append(s)
        self.assert_served_meanwhile()
        self.assert_cheap_while_held()
        self.assert_descriptors_given_back()

    def test_h2_streams_held_waiting_for_bodies(self):
        for _ in range(HELD_CONNS):
            s, conn = h2c_open(self.srv.port)
            for k in range(HELD_STREAMS):
                conn.send_headers(1 + 2 * k, [(":method", "POST"), (":path", "/echo"), (":scheme", "http"),
                                              (":authority", "x"), ("content-length", "100000")])
            s.sendall(conn.data_to_send())
            self.socks.append(s)
        self.assert_served_meanwhile()
        threads = proc_status(self.pid, "Threads")
        self.assertLess(threads, HELD_CONNS * HELD_STREAMS // 2,
                        "%d threads for %d held streams" % (threads, HELD_CONNS * HELD_STREAMS))
        self.assert_descriptors_given_back()


if __name__ == "__main__":
    run_tests()
