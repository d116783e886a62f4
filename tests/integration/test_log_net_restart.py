"""The network log writer while its sink restarts, under concurrent requests: `quarn run`
sends its access log to a TCP sink on loopback; the sink goes away and comes back on
the same port while several clients keep making requests. Every entry arrives whole,
at the sink or (while it is down) on standard error, and the writer redials once its
redial window has passed; only what went into the dying connection may be missing."""
import json
import subprocess
import threading
import time
import unittest

import quarntest
from quarntest import TCPSink, read_text, run_tests, start_quarn_json, stop_process, wait_until

quarntest.require("curl")

THREADS = 6


class NetRestartTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-netlog-")

    def test_entries_survive_a_sink_restart(self):
        sink = TCPSink()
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
        proc, srv_port, err_path = start_quarn_json(self, self.dir, config)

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
            back = TCPSink(port)
            self.addCleanup(lambda: back.close())
            wait_until(lambda: back.text().count("\n") >= 10, "entries at the sink after the redial", timeout=40)
        finally:
            stop.set()
            for t in threads:
                t.join()
        with sent_lock:
            want = set(sent)
        time.sleep(0.5)
        stop_process(proc)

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
