"""The network log writer while its sink restarts, under concurrent requests: `quarn run`
sends its access log to a TCP sink on loopback; the sink goes away and comes back on
the same port while several clients keep making requests. Every entry arrives whole,
at the sink or (while it is down) on standard error, and the writer redials once its
redial window has passed; only what went into the dying connection may be missing."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import quarntest
from quarntest import BIN, read_text, run_tests, wait_for_log, wait_until

quarntest.require("curl")

THREADS = 6


class Sink:
    """A TCP listener on a fixed loopback port that keeps every byte it receives;
    close() drops the listener and every connection."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.data = b""
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode(errors="replace")

    def close(self):
        # shutdown wakes the accepting thread: a bare close would leave the socket
        # listening until accept returns.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()


class NetRestartTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quarn-netlog-")
        if not os.environ.get("KEEP"):
            self.addCleanup(shutil.rmtree, self.dir, True)
        self.proc = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def test_entries_survive_a_sink_restart(self):
        sink = Sink()
        self.addCleanup(lambda: sink.close())
        port = sink.port
        config = {
            "admin": {"disabled": True},
            "logging": {"logs": {
                "access": {"writer": {"output": "net", "address": "tcp/127.0.0.1:%d" % port},
                           "encoder": {"format": "json"}, "include": ["http.log.access"]},
                "default": {"exclude": ["http.log.access"]},
            }},
            "apps": {"http": {"servers": {"srv0": {
                "listen": ["127.0.0.1:0"], "logs": {},
                "routes": [{"handle": [{"handler": "static_response", "body": "ok"}]}]}}}},
        }
        path = os.path.join(self.dir, "site.json")
        with open(path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        err_path = os.path.join(self.dir, "stderr.log")
        with open(err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                         stderr=err, cwd=self.dir)
        self.addCleanup(self.stop)
        m = wait_for_log(err_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"', self.proc)
        srv_port = int(m.group(1))
        wait_for_log(err_path, r'"msg":"server running"', self.proc)

        sent, sent_lock = [], threading.Lock()
        stop = threading.Event()

        def client(n):
            i = 0
            while not stop.is_set():
                uri = "/c%d-%d" % (n, i)
                out = subprocess.run(["curl", "-s", "--max-time", "10", "http://127.0.0.1:%d%s" % (srv_port, uri)],
                                     capture_output=True)
                if out.stdout == b"ok":
                    with sent_lock:
                        sent.append(uri)
                i += 1
                time.sleep(0.02)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(THREADS)]
        for t in threads:
            t.start()
        try:
            wait_until(lambda: sink.text().count("\n") >= 20, "entries at the sink")
            sink.close()
            time.sleep(1)
            back = Sink(port)
            self.addCleanup(lambda: back.close())
            wait_until(lambda: back.text().count("\n") >= 10, "entries at the sink after the redial", timeout=40)
        finally:
            stop.set()
            for t in threads:
                t.join()
        with sent_lock:
            want = set(sent)
        time.sleep(0.5)
        self.stop()

        seen = set()
        for source in (sink.text(), back.text(), read_text(err_path)):
            for line in source.splitlines():
                if not line.strip():
                    continue
                entry = json.loads(line)  # every line whole
                if entry.get("msg") == "handled request":
                    seen.add(entry["request"]["uri"])
        self.assertIn('"msg":"handled request"', read_text(err_path), "entries fell back to standard error")
        missing = want - seen
        self.assertLessEqual(len(missing), THREADS, "lost: %s" % sorted(missing))
        self.assertGreater(len(want), 50)


if __name__ == "__main__":
    run_tests()
