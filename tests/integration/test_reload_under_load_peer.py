"""Reloads under load: wrk keeps the admin endpoint busy while 50 consecutive /load
calls alternate valid and invalid documents. No connection may be refused or reset,
every invalid document gets a 4xx, every valid one 200, and the last valid one runs."""
import json
import os
import re
import signal
import subprocess
import time
import unittest

import quarntest
from quarntest import BIN, admin_port, run_tests

quarntest.require("wrk", "curl")


def curl(port, method, path, body=None):
    """Returns (status, body text)."""
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, "--max-time", "30",
           "-H", "Host: localhost:%d" % port, "http://127.0.0.1:%d%s" % (port, path)]
    if body is not None:
        cmd += ["--data-binary", body, "-H", "Content-Type: application/json"]
    out = subprocess.run(cmd, capture_output=True, check=True).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text


def parse_wrk(out):
    """Requests done and socket errors from wrk's summary."""
    m = re.search(r"(\d+) requests in", out)
    requests = int(m.group(1)) if m else 0
    errors = {"connect": 0, "read": 0, "write": 0, "timeout": 0}
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors = dict(zip(("connect", "read", "write", "timeout"), map(int, m.groups())))
    return requests, errors


class ReloadUnderLoadTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-rul-")
        self.port = 0  # the endpoint's choice, known once it runs
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"),
                         "XDG_DATA_HOME": os.path.join(self.dir, "data"),
                         "XDG_CACHE_HOME": os.path.join(self.dir, "cache")})
        self.env.pop("QUARN_ADMIN", None)

    def valid(self, gen):
        # Each valid document differs (a marker origin) so every one is really applied;
        # the admin listener stays the same address, shared across the swap.
        admin = {"listen": "localhost:%d" % self.port}
        if self.port:  # with port 0 the endpoint derives its origins from the port it gets
            admin["origins"] = ["localhost:%d" % self.port, "127.0.0.1:%d" % self.port, "gen-%d.test:1" % gen]
        # Only the endpoint's own start-up lines are kept (they carry its port), not one
        # line per request.
        return {"admin": admin, "logging": {"logs": {"default": {"exclude": ["admin.api"]}}}}

    def served(self):
        """The GET /config/ requests the endpoint has answered, by its metrics."""
        status, text = curl(self.port, "GET", "/metrics")
        m = re.search(r'quarn_admin_http_requests_total\{code="200",handler="admin",method="GET",path="/config/"\} (\S+)',
                      text)
        return float(m.group(1)) if m else 0

    def invalid(self, gen):
        good = self.valid(gen)
        kinds = [
            '{"admin": {"listen": ',                                        # syntax error
            json.dumps(dict(good, bogus=gen)),                              # unknown key
            json.dumps(dict(good, apps={"nope": {}})),                      # unknown app
            json.dumps(dict(good, logging={"logs": {"default": {"level": "loud"}}})),  # fails provisioning
        ]
        return kinds[gen % len(kinds)]

    def test_alternating_loads_refuse_no_connection(self):
        config_path = os.path.join(self.dir, "site.json")
        with open(config_path, "w") as f:
            json.dump(self.valid(0), f)
        log_path = os.path.join(self.dir, "stderr.log")
        log = open(log_path, "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([BIN, "run", "--config", config_path], env=self.env, cwd=self.dir,
                                stdout=subprocess.DEVNULL, stderr=log)

        def stop_quarn():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(stop_quarn)
        # Later documents name the port it chose: the same endpoint.
        self.port = admin_port(log_path, proc)

        # wrk runs far longer than the loads take; it is stopped with SIGINT afterwards,
        # on which it prints its summary.
        wrk = subprocess.Popen(["wrk", "-t2", "-c20", "-d600s", "-H", "Host: localhost:%d" % self.port,
                                "http://127.0.0.1:%d/config/" % self.port],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def stop_wrk():
            if wrk.poll() is None:
                wrk.kill()
                wrk.wait()
        self.addCleanup(stop_wrk)
        # wrk is under way once the endpoint has logged some of its requests.
        quarntest.wait_until(lambda: self.served() >= 20, "wrk's first requests")

        last_valid = None
        for i in range(50):
            if i % 2 == 0:
                doc = self.valid(i + 1)
                status, text = curl(self.port, "POST", "/load", json.dumps(doc))
                self.assertEqual(status, 200, "load %d (valid): %s" % (i, text))
                last_valid = doc
            else:
                status, text = curl(self.port, "POST", "/load", self.invalid(i))
                self.assertTrue(400 <= status < 500, "load %d (invalid): %d %s" % (i, status, text))
                self.assertIn("error", json.loads(text))
            self.assertIsNone(proc.poll(), "quarn exited during load %d" % i)

        self.assertIsNone(wrk.poll(), "wrk must cover the whole sequence")
        wrk.send_signal(signal.SIGINT)
        out = wrk.communicate(timeout=30)[0].decode(errors="replace")
        requests, errors = parse_wrk(out)
        self.assertGreater(requests, 0, out)
        self.assertEqual(errors, {"connect": 0, "read": 0, "write": 0, "timeout": 0},
                         "connections were refused or reset during reloads:\n" + out)

        status, text = curl(self.port, "GET", "/config/")
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text), last_valid)


if __name__ == "__main__":
    run_tests()
