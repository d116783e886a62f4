"""Log encoders and writers end to end: `quarn run --config` writes its access log
through a filter encoder (nested header keys, masked addresses, hashed query values) into
a rolling file that rotates under load with compressed backups, every line whole and
none lost; a second log goes through the journald encoder to a TCP sink."""
import glob
import gzip
import json
import os
import signal
import socket
import subprocess
import threading
import unittest

import quarntest
from quarntest import BIN, run_tests, wait_for_log, wait_until

quarntest.require("curl")


class Sink:
    """A TCP listener on loopback that keeps every byte it receives."""

    def __init__(self, test):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.data = b""
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()
        test.addCleanup(self.sock.close)

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode()


class LogModulesTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-logmods-")

    def start(self, config):
        path = os.path.join(self.dir, "site.json")
        with open(path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        self.err_path = os.path.join(self.dir, "stderr.log")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                         stderr=err, cwd=self.dir)
        self.addCleanup(self.stop)
        m = wait_for_log(self.err_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"',
                         self.proc)
        wait_for_log(self.err_path, r'"msg":"server running"', self.proc)
        return int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def test_filtered_access_log_rolls_without_losing_lines(self):
        sink = Sink(self)
        logfile = os.path.join(self.dir, "logs", "access.log")
        config = {
            "admin": {"disabled": True},
            "logging": {"logs": {
                "default": {"exclude": ["http.log.access"]},
                "access": {
                    "include": ["http.log.access"],
                    "writer": {"output": "file", "filename": logfile, "mode": "0640", "roll_size_mb": 1,
                               "roll_keep": 100, "roll_compression": "gzip"},
                    "encoder": {"format": "filter", "wrap": {"format": "json", "time_format": "rfc3339"}, "fields": {
                        "request>headers>Cookie": {"filter": "cookie",
                                                   "actions": [{"type": "hash", "name": "sid"}]},
                        "request>headers>User-Agent": {"filter": "delete"},
                        "request>remote_ip": {"filter": "ip_mask", "ipv4_cidr": 8},
                        "request>uri": {"filter": "query", "actions": [{"type": "replace", "parameter": "token",
                                                                        "value": "x"}]},
                    }}},
                "journal": {
                    "include": ["http.log.access"],
                    "writer": {"output": "net", "address": "127.0.0.1:%d" % sink.port},
                    "encoder": {"format": "journald"}},
            }},
            "apps": {"http": {"servers": {"srv0": {
                "listen": ["127.0.0.1:0"], "logs": {"should_log_credentials": True},
                "routes": [{"handle": [{"handler": "static_response", "body": "ok"}]}]}}}},
        }
        port = self.start(config)
        # Enough requests, from parallel clients, for several rotations of a 1 MiB file.
        threads, per_thread = 8, 400
        pad = "p" * 800

        def client(t):
            args = ["curl", "-s", "--max-time", "60", "-H", "Cookie: sid=secret; theme=dark",
                    "-H", "X-Pad: " + pad]
            for i in range(per_thread):
                args.append("http://127.0.0.1:%d/t%d/%d?token=abc&n=%d" % (port, t, i, i))
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL)

        workers = [threading.Thread(target=client, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

        def all_lines():
            # A backup being compressed exists as a partial ".tmp" and, for a moment
            # after it is renamed, both plain and compressed: each file counts once.
            # A plain backup compressed and removed while it is read: read again.
            while True:
                files = {}
                for path in sorted(glob.glob(os.path.join(self.dir, "logs", "access*"))):
                    if path.endswith(".tmp"):
                        continue
                    files[path[:-3] if path.endswith(".gz") else path] = path
                lines = []
                try:
                    for path in files.values():
                        opener = gzip.open if path.endswith(".gz") else open
                        with opener(path, "rt") as f:
                            lines.extend(f.read().splitlines())
                except FileNotFoundError:
                    continue
                return lines

        total = threads * per_thread
        wait_until(lambda: len(all_lines()) >= total, "every access line in the files")
        lines = all_lines()
        self.assertEqual(len(lines), total)
        seen = set()
        for line in lines:
            e = json.loads(line)  # a torn line would not parse
            req = e["request"]
            seen.add(req["uri"].split("?")[0])
            self.assertEqual(req["remote_ip"], "127.0.0.0")
            self.assertEqual(req["headers"]["Cookie"], ["sid=%s; theme=dark" % self.sid_hash()])
            self.assertNotIn("User-Agent", req["headers"])
            self.assertIn("token=x", req["uri"])
            self.assertRegex(e["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(len(seen), total)
        wait_until(lambda: glob.glob(os.path.join(self.dir, "logs", "access-*-size.log.gz")),
                   "compressed backups")
        self.assertEqual(os.stat(logfile).st_mode & 0o777, 0o640)

        # The journald copy of each entry: one priority prefix per line, whole JSON after it.
        wait_until(lambda: sink.text().count("\n") >= total, "every entry at the TCP sink")
        for line in sink.text().splitlines():
            self.assertTrue(line.startswith("<6>{"), line[:40])
            json.loads(line[3:])

    @staticmethod
    def sid_hash():
        import hashlib
        return hashlib.sha256(b"secret").hexdigest()[:8]


if __name__ == "__main__":
    run_tests()
