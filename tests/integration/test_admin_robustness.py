"""The administration endpoint against hostile and busy clients: deeply nested JSON is
refused with 400 at every route and command that reads it, and configuration changes
do not reset the endpoint's own keep-alive clients. The endpoint listens on a unix
socket, so no port is chosen by the test."""
import http.client
import json
import os
import socket
import subprocess
import threading
import time
import unittest

from quarntest import BIN, temp_dir

ATTACK = 100000  # levels of nesting, far beyond the limit


def nested(levels, open_="[", close="]", inner=""):
    return open_ * levels + inner + close * levels


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


class Quarn:
    """One `quarn run` whose admin endpoint is a unix socket in its own directory."""

    def __init__(self, test):
        self.dir = temp_dir(test, "quarn-adm-")
        self.sock = os.path.join(self.dir, "admin.sock")
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"),
                         "XDG_DATA_HOME": os.path.join(self.dir, "data"),
                         "XDG_CACHE_HOME": os.path.join(self.dir, "cache")})
        self.env.pop("QUARN_ADMIN", None)
        self.config_path = os.path.join(self.dir, "site.json")
        with open(self.config_path, "w") as f:
            json.dump(self.config(0), f)
        self.log = open(os.path.join(self.dir, "stderr.log"), "wb")
        test.addCleanup(self.log.close)
        self.proc = subprocess.Popen([BIN, "run", "--config", self.config_path], env=self.env, cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        test.addCleanup(self.stop)
        self.wait_up()

    def config(self, gen):
        # Each generation differs (a marker origin), so every load is really applied.
        return {"admin": {"listen": "unix/" + self.sock, "origins": ["gen-%d.test" % gen]},
                "logging": {"logs": {"default": {"writer": {"output": "discard"}}}}}

    def wait_up(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("quarn exited with %d" % self.proc.returncode)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                try:
                    s.connect(self.sock)
                    return
                except OSError:
                    pass
            time.sleep(0.02)
        raise AssertionError("admin endpoint did not come up")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def request(self, method, path, body=None, content_type="application/json"):
        conn = UnixHTTPConnection(self.sock)
        try:
            headers = {"Content-Type": content_type} if body is not None else {}
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.read().decode(errors="replace")
        finally:
            conn.close()


class DeepJSONTest(unittest.TestCase):
    def test_every_route_refuses_deep_input_with_400(self):
        q = Quarn(self)
        shapes = {
            "arrays": nested(ATTACK),
            "objects": nested(ATTACK, '{"a":', "}", "1"),
            "the reported body": '{"x":' + nested(2000) + "}",
        }
        routes = [("POST", "/load"), ("POST", "/config/"), ("PUT", "/config/apps"),
                  ("PATCH", "/config/admin"), ("POST", "/config/admin/origins"), ("POST", "/adapt")]
        for shape, body in shapes.items():
            for method, path in routes:
                with self.subTest(shape=shape, route=method + " " + path):
                    status, text = q.request(method, path, body)
                    self.assertEqual(status, 400, text)
                    self.assertIn("exceeded max depth", json.loads(text)["error"])
                    self.assertIsNone(q.proc.poll(), "quarn exited")
        # At the limit the document is read (and walked: "@id" removal, indexing,
        # encoding) and refused only for what it holds.
        status, text = q.request("POST", "/load", '{"admin":{"origins":' + nested(254) + "}}")
        self.assertEqual(status, 400, text)
        self.assertNotIn("exceeded max depth", text)
        self.assertIn("cannot unmarshal array", text)
        # A path that nests the value deeper than the limit by itself.
        status, text = q.request("PUT", "/config/apps" + "/a" * 1500, "1")
        self.assertEqual(status, 400, text)
        self.assertIn("path is too deep", text)
        # Nothing changed.
        status, text = q.request("GET", "/config/")
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text), q.config(0))

    def test_commands_refuse_deep_config_files(self):
        tmp = temp_dir(self, "quarn-deep-")
        path = os.path.join(tmp, "deep.json")
        with open(path, "w") as f:
            f.write('{"admin":{"origins":' + nested(ATTACK) + "}}")
        env = dict(os.environ, XDG_CONFIG_HOME=tmp, XDG_DATA_HOME=tmp, QUARN_ADMIN="unix/" + tmp + "/a.sock")
        for command in (["validate"], ["run"]):
            with self.subTest(command=command[0]):
                done = subprocess.run([BIN] + command + ["--config", path], env=env, cwd=tmp,
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr.decode(errors="replace"))
                self.assertIn(b"exceeded max depth", done.stderr)


class ReloadKeepAliveTest(unittest.TestCase):
    CLIENTS = 8
    LOADS = 40

    def test_keep_alive_clients_see_no_reset_across_loads(self):
        q = Quarn(self)
        stop = threading.Event()
        errors = []
        counts = [0] * self.CLIENTS

        def hammer(i):
            conn = UnixHTTPConnection(q.sock)
            try:
                while not stop.is_set():
                    try:
                        conn.request("GET", "/config/")
                        resp = conn.getresponse()
                        resp.read()
                        if resp.status != 200:
                            errors.append("status %d" % resp.status)
                        counts[i] += 1
                    except (OSError, http.client.HTTPException) as e:
                        errors.append("%s: %s" % (type(e).__name__, e))
                        conn.close()
                        conn = UnixHTTPConnection(q.sock)
            finally:
                conn.close()

        threads = [threading.Thread(target=hammer, args=(i,)) for i in range(self.CLIENTS)]
        for t in threads:
            t.start()
        try:
            for i in range(self.LOADS):
                if i % 4 == 3:
                    # A refused change puts the handler before it back.
                    status, text = q.request("POST", "/load", '{"admin":{"listen":"unix/%s"},"bogus":1}' % q.sock)
                    self.assertEqual(status, 400, text)
                else:
                    status, text = q.request("POST", "/load", json.dumps(q.config(i + 1)))
                    self.assertEqual(status, 200, text)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertEqual(errors, [], "keep-alive clients saw errors during loads")
        self.assertTrue(all(counts), counts)
        status, text = q.request("GET", "/config/")
        self.assertEqual(json.loads(text), q.config(self.LOADS - 1))


if __name__ == "__main__":
    unittest.main()
