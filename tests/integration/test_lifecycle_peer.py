"""The configuration lifecycle end to end: the real quarn binary on loopback with
temporary XDG directories, driven with curl and signals."""
import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import quarntest
from quarntest import BIN, admin_port, port_closed, read_text, run_tests, wait_port, wait_until

quarntest.require("curl")


def curl(port, method, path, body=None, headers=None, host=None):
    """Returns (status, headers dict lower-cased, body text)."""
    cmd = ["curl", "-s", "-i", "-X", method, "--max-time", "10", "http://127.0.0.1:%d%s" % (port, path)]
    cmd += ["-H", "Host: %s" % (host or "localhost:%d" % port)]
    for k, v in (headers or {}).items():
        cmd += ["-H", "%s: %s" % (k, v)]
    if body is not None:
        cmd += ["--data-binary", body]
        if not any(k.lower() == "content-type" for k in (headers or {})):
            cmd += ["-H", "Content-Type: application/json"]
    out = subprocess.run(cmd, capture_output=True, check=True).stdout.decode()
    head, _, text = out.partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, text


class Instance:
    """One `quarn run` with its own directories. Its admin endpoint listens on port 0
    unless a port is given: self.port is 0 until the instance has started and logged
    the port it got (documents written after that name it: the same endpoint)."""

    def __init__(self, test, config=None, args=(), env=None, port=None, stdin=None):
        self.dir = quarntest.temp_dir(test, "quarn-lc-")  # removed after cleanup() below
        test.addCleanup(self.cleanup)
        self.fixed_port = port
        self.port = port or 0
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"),
                         "XDG_DATA_HOME": os.path.join(self.dir, "data"),
                         "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
                         "QUARN_ADMIN": "localhost:%d" % self.port})
        self.env.update(env or {})
        self.config_path = os.path.join(self.dir, "site.json")
        self.pidfile = os.path.join(self.dir, "quarn.pid")
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.stdout_path = os.path.join(self.dir, "stdout.log")
        self.args = list(args)
        if config is not None:
            self.write_config(config)
            self.args = ["--config", self.config_path] + self.args
        self.proc = None

    def write_config(self, config):
        with open(self.config_path, "w") as f:
            f.write(config if isinstance(config, str) else json.dumps(config))

    def start(self, wait=True):
        self.log = open(self.log_path, "wb")
        self.out = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen([BIN, "run", "--pidfile", self.pidfile] + self.args, env=self.env,
                                     stdout=self.out, stderr=self.log, cwd=self.dir)
        if wait:
            if self.fixed_port:
                if not wait_port(self.port):
                    raise AssertionError("admin endpoint did not come up:\n" + self.stderr())
            else:
                self.port = admin_port(self.log_path, self.proc)
        return self

    def wait_stderr(self, cond, what):
        """Waits until cond(standard error text) holds."""
        wait_until(lambda: cond(self.stderr()), "%s in:\n%s" % (what, self.stderr()))

    def stderr(self):
        return read_text(self.log_path)

    def wait(self, timeout=15):
        return self.proc.wait(timeout)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (getattr(self, "log", None), getattr(self, "out", None)):
            if f:
                f.close()

    def req(self, method, path, body=None, headers=None, host=None):
        return curl(self.port, method, path, body, headers, host)

    def config(self):
        status, _, text = self.req("GET", "/config/")
        assert status == 200, text
        return json.loads(text)


def admin(port, **extra):
    a = {"listen": "localhost:%d" % port}
    a.update(extra)
    return {"admin": a}


class ConfigTreeTest(unittest.TestCase):
    def test_crud_etag_and_ids(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        inst.args = ["--config", inst.config_path]
        inst.start()
        status, hdrs, text = inst.req("GET", "/config/")
        self.assertEqual(status, 200)
        self.assertTrue(text.endswith("\n"))
        self.assertRegex(hdrs["etag"], r'^"/config/ [0-9a-f]{16}"$')
        _, hdrs2, _ = inst.req("GET", "/config/")
        self.assertEqual(hdrs["etag"], hdrs2["etag"], "unchanged tree, same tag")

        # PUT creates the missing parents; a second PUT of the same key is 409.
        status, _, text = inst.req("PUT", "/config/logging/logs/default/level", '"DEBUG"')
        self.assertEqual(status, 200, text)
        self.assertEqual(inst.config()["logging"]["logs"]["default"]["level"], "DEBUG")
        status, _, text = inst.req("PUT", "/config/logging/logs/default/level", '"INFO"')
        self.assertEqual(status, 409)
        self.assertIn("key already exists: level", json.loads(text)["error"])

        cases = [
            # method, path, body, expected status, fragment of the error (None: success)
            ("PATCH", "/config/logging/logs/default/level", '"WARN"', 200, None),
            ("PATCH", "/config/logging/logs/nothere", '{}', 404, "key does not exist: nothere"),
            ("DELETE", "/config/logging/logs/nothere", None, 404, "key does not exist: nothere"),
            ("GET", "/config/admin/nothere/x", None, 400, "invalid traversal path at: config/admin/nothere/x"),
            ("GET", "/config/admin/nothere", None, 200, None),
            ("POST", "/config/admin/origins/x", '"a"', 400, "invalid traversal path"),
            ("POST", "/config/logging", '{"logs": ', 400, "decoding request body"),
            ("POST", "/config/logging", '{}', 400, None),
            ("POST", "/config/logging", 'text', 400, "unacceptable content-type"),
            ("OPTIONS", "/config/", None, 405, "method OPTIONS not allowed"),
        ]
        for method, path, body, want, frag in cases:
            with self.subTest(method=method, path=path):
                headers = {"Content-Type": "text/plain"} if body == "text" else None
                status, _, text = inst.req(method, path, None if body is None else (body if body != "text" else "{}"),
                                           headers)
                if frag is None:
                    self.assertIn(status, (200, want), text)
                else:
                    self.assertEqual(status, want, text)
                    self.assertIn(frag, json.loads(text)["error"])

        # Arrays: POST appends, ".../..." spreads, PUT inserts, bad indexes are client errors.
        self.assertEqual(inst.req("PUT", "/config/admin/origins", '["localhost:%d"]' % inst.port)[0], 200)
        self.assertEqual(inst.req("PUT", "/config/admin/origins", '["b"]')[0], 409)
        inst.req("POST", "/config/admin/origins/...", '["x:1", "y:2"]')
        inst.req("PUT", "/config/admin/origins/0", '"first:1"')
        self.assertEqual(inst.config()["admin"]["origins"], ["first:1", "localhost:%d" % inst.port, "x:1", "y:2"])
        status, _, text = inst.req("GET", "/config/admin/origins/01")
        self.assertEqual(status, 400)
        self.assertIn("non-canonical array index", text)
        status, _, text = inst.req("DELETE", "/config/admin/origins/4")
        self.assertEqual(status, 400)
        self.assertIn("array index out of bounds: 4", text)
        self.assertEqual(inst.req("DELETE", "/config/admin/origins/0")[0], 200)
        self.assertEqual(inst.config()["admin"]["origins"][0], "localhost:%d" % inst.port)

        # If-Match: the current hash passes, a stale one is 412 and changes nothing.
        _, hdrs, _ = inst.req("GET", "/config/admin/origins")
        tag = hdrs["etag"]
        status, _, text = inst.req("POST", "/config/admin/origins", '"z:3"', {"If-Match": tag})
        self.assertEqual(status, 200, text)
        status, _, text = inst.req("POST", "/config/admin/origins", '"w:4"', {"If-Match": tag})
        self.assertEqual(status, 412)
        self.assertEqual(json.loads(text)["error"], "If-Match header did not match current config hash")
        self.assertNotIn("w:4", inst.config()["admin"]["origins"])
        status, _, _ = inst.req("POST", "/config/admin/origins", '"w:4"', {"If-Match": tag.strip('"')})
        self.assertEqual(status, 400)

        # /id/ addresses the object carrying the "@id".
        status, _, text = inst.req("PUT", "/config/logging/logs/extra", json.dumps(
            {"@id": "extra", "level": "ERROR", "include": ["x"]}))
        self.assertEqual(status, 200, text)
        status, hdrs, text = inst.req("GET", "/id/extra/level")
        self.assertEqual((status, text), (200, '"ERROR"\n'))
        self.assertTrue(hdrs["etag"].startswith('"/config/logging/logs/extra/level '))
        self.assertEqual(inst.req("PATCH", "/id/extra/level", '"WARN"')[0], 200)
        self.assertEqual(inst.config()["logging"]["logs"]["extra"]["level"], "WARN")
        self.assertEqual(inst.req("GET", "/id/nope")[0], 404)
        self.assertEqual(inst.req("GET", "/id/")[0], 400)
        # A duplicate "@id" is refused and the tree stays as it was.
        before = inst.config()
        status, _, text = inst.req("PUT", "/config/logging/logs/dup", json.dumps({"@id": "extra"}))
        self.assertEqual(status, 400)
        self.assertIn("duplicate ID 'extra'", text)
        self.assertEqual(inst.config(), before)

        # The admin metrics count requests with bounded labels.
        status, _, text = inst.req("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertIn('quarn_admin_http_requests_total{code="412",handler="admin",method="POST",path="/config/"}', text)
        self.assertIn("quarn_config_last_reload_successful 1", text)
        inst.req("FOO", "/config/")
        _, _, text = inst.req("GET", "/metrics")
        self.assertIn('method="OTHER"', text)
        self.assertNotIn('method="FOO"', text)


class RefusalTest(unittest.TestCase):
    def test_bad_documents_keep_previous_configuration(self):
        inst = Instance(self)
        good = admin(inst.port)
        good["logging"] = {"logs": {"default": {"level": "INFO"}}}
        inst.write_config(good)
        inst.args = ["--config", inst.config_path]
        inst.start()
        cases = [
            ("syntax", '{"admin": ', "decoding request body"),
            ("unknown key", json.dumps(dict(good, bogus=1)), 'unknown field "bogus"'),
            ("unknown app", json.dumps(dict(good, apps={"nope": {}})), "nope"),
            ("bad admin listen", json.dumps({"admin": {"listen": "localhost:1-2"}}), "must be exactly one listener"),
            ("bad log level", json.dumps(dict(good, logging={"logs": {"default": {"level": "loud"}}})), "loud"),
        ]
        for name, doc, frag in cases:
            with self.subTest(name):
                status, hdrs, text = inst.req("POST", "/load", doc)
                self.assertGreaterEqual(status, 400)
                self.assertLess(status, 500)
                self.assertEqual(hdrs.get("content-type"), "application/json")
                self.assertIn(frag, json.loads(text)["error"])
                status, _, text = inst.req("POST", "/config/", doc)
                self.assertGreaterEqual(status, 400, text)
                self.assertLess(status, 500, text)
                self.assertEqual(inst.config(), good)
        # After the failures the same endpoint still serves and accepts a good change.
        self.assertEqual(inst.req("PATCH", "/config/logging/logs/default/level", '"WARN"')[0], 200)
        _, _, text = inst.req("GET", "/metrics")
        self.assertIn("quarn_config_last_reload_successful 1", text)

    def test_failed_change_keeps_admin_endpoint_and_logger(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        inst.args = ["--config", inst.config_path]
        inst.start()
        # Another address: the change starts an endpoint of its own, and logs its port
        # through the change's own logger (to standard output).
        doc = {"admin": {"listen": "127.0.0.1:0"},
               "logging": {"logs": {"default": {"writer": {"output": "stdout"}}}},
               "apps": {"nope": {}}}
        status, _, text = inst.req("POST", "/load", json.dumps(doc))
        self.assertEqual(status, 400, text)
        other = admin_port(inst.stdout_path, None, timeout=0)
        # The running configuration keeps the endpoint it is reached through ...
        self.assertEqual(inst.req("GET", "/config/")[0], 200)
        self.assertTrue(port_closed(other), "the failed configuration's endpoint is gone")
        # ... and its default logger: later entries still reach standard error.
        before = inst.stderr().count("received request")
        inst.req("GET", "/config/")
        inst.wait_stderr(lambda e: e.count("received request") > before, "the next request's entry")

    def test_unchanged_document(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        inst.args = ["--config", inst.config_path]
        inst.start()
        doc = '{ "admin" : {"listen": "localhost:0"} }'  # other spacing, same JSON
        self.assertEqual(inst.req("POST", "/load", doc)[0], 200)
        inst.wait_stderr(lambda e: "config is unchanged" in e, "config is unchanged")
        before = inst.stderr().count("admin endpoint started")
        self.assertEqual(inst.req("POST", "/load", doc, {"Cache-Control": "no-cache, Must-Revalidate"})[0], 200)
        inst.wait_stderr(lambda e: e.count("admin endpoint started") == before + 1, "forced reload applies again")


class HostOriginTest(unittest.TestCase):
    def test_checks(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        inst.args = ["--config", inst.config_path]
        inst.start()
        p = inst.port
        cases = [
            # host header, extra headers, expected status, error fragment
            ("localhost:%d" % p, {}, 200, None),
            ("LOCALHOST:%d" % p, {}, 200, None),
            ("127.0.0.1:%d" % p, {}, 200, None),
            ("localhost", {}, 403, "host not allowed: localhost"),
            ("evil.example:%d" % p, {}, 403, "host not allowed"),
            ("localhost:%d" % p, {"Origin": "http://evil.example"}, 403, "client is not allowed to access from origin"),
            ("localhost:%d" % p, {"Origin": "null"}, 400, "Buggy browser"),
            ("localhost:%d" % p, {"Sec-Fetch-Mode": "no-cors"}, 400, "Disabling same-origin"),
            ("localhost:%d" % p, {"Upgrade": "websocket", "Connection": "Upgrade"}, 400, "WebSocket"),
            ("localhost:%d" % p, {"Origin": "https://localhost:%d" % p}, 200, None),
            ("localhost:%d" % p, {"Referer": "http://127.0.0.1:%d/x?y=1" % p, "Sec-Fetch-Mode": "cors"}, 200, None),
        ]
        for host, headers, want, frag in cases:
            with self.subTest(host=host, headers=headers):
                status, hdrs, text = inst.req("GET", "/config/", headers=headers, host=host)
                self.assertEqual(status, want, text)
                if frag:
                    self.assertIn(frag, json.loads(text)["error"])
        _, hdrs, _ = inst.req("GET", "/config/", headers={"Origin": "http://localhost:%d" % p})
        self.assertEqual(hdrs.get("access-control-allow-origin"), "http://localhost:%d" % p)
        _, hdrs, _ = inst.req("GET", "/config/")
        self.assertNotIn("access-control-allow-origin", hdrs)


class UnixSocketTest(unittest.TestCase):
    def test_admin_on_unix_socket(self):
        inst = Instance(self)
        sock = os.path.join(inst.dir, "admin.sock")
        inst.write_config({"admin": {"listen": "unix/" + sock}})
        inst.args = ["--config", inst.config_path]
        inst.start(wait=False)
        deadline = time.time() + 10
        while not os.path.exists(sock) and time.time() < deadline:
            time.sleep(0.05)

        def ucurl(*extra):
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket", sock,
                                  *extra, "http://whatever/config/"], capture_output=True, timeout=10).stdout
            return int(out)
        # No host check on a unix socket, and no default origins.
        self.assertEqual(ucurl(), 200)
        self.assertEqual(ucurl("-H", "Origin: http://localhost"), 403)
        r = subprocess.run([BIN, "stop", "--address", "unix/" + sock], env=inst.env, capture_output=True, timeout=15)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(inst.wait(), 0, inst.stderr())


class ExitTest(unittest.TestCase):
    def run_instance(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        inst.args = ["--config", inst.config_path]
        inst.start()
        self.assertTrue(os.path.exists(inst.pidfile))
        with open(inst.pidfile) as f:
            self.assertEqual(int(f.read()), inst.proc.pid)
        return inst

    def test_stop_and_signals_exit_zero_and_remove_pidfile(self):
        for how in ("POST /stop", "SIGINT", "SIGTERM", "quarn stop"):
            with self.subTest(how):
                inst = self.run_instance()
                if how == "POST /stop":
                    self.assertEqual(inst.req("POST", "/stop")[0], 200)
                elif how == "quarn stop":
                    r = subprocess.run([BIN, "stop", "--address", "localhost:%d" % inst.port],
                                       env=inst.env, capture_output=True, timeout=15)
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    inst.proc.send_signal(getattr(signal, how))
                self.assertEqual(inst.wait(), 0, inst.stderr())
                self.assertFalse(os.path.exists(inst.pidfile))
                self.assertIn("shutdown complete", inst.stderr())

    def test_get_stop_is_405(self):
        inst = self.run_instance()
        status, _, text = inst.req("GET", "/stop")
        self.assertEqual(status, 405)
        self.assertEqual(json.loads(text)["error"], "method not allowed")
        self.assertIsNone(inst.proc.poll())

    def test_second_sigint_forces_exit_2(self):
        inst = self.run_instance()
        # A request whose body is still arriving keeps the graceful shutdown waiting.
        slow = socket.create_connection(("127.0.0.1", inst.port))
        self.addCleanup(slow.close)
        slow.sendall(b"POST /config/admin HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 100\r\n\r\n{" % inst.port)
        inst.wait_stderr(lambda e: '"uri":"/config/admin"' in e, "the slow request")
        os.kill(inst.proc.pid, signal.SIGINT)
        inst.wait_stderr(lambda e: "shutting down" in e, "the graceful shutdown")
        self.assertIsNone(inst.proc.poll(), "first interrupt waits for the active request")
        # Exit code 2 (not the 0 of a finished graceful shutdown) shows the first
        # interrupt was still waiting.
        os.kill(inst.proc.pid, signal.SIGINT)
        self.assertEqual(inst.wait(), 2, inst.stderr())
        self.assertIn("force quit", inst.stderr())


class PersistenceTest(unittest.TestCase):
    def test_autosave_mode_and_resume(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        inst.args = ["--config", inst.config_path]
        inst.start()
        # The saved document names the port the endpoint got, so the resumed one comes
        # back there.
        self.assertEqual(inst.req("POST", "/load", json.dumps(admin(inst.port)))[0], 200)
        self.assertEqual(inst.req("PUT", "/config/logging/logs/default/level", '"WARN"')[0], 200)
        autosave = os.path.join(inst.dir, "cfg", "quarn", "autosave.json")
        self.assertEqual(os.stat(autosave).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(autosave)).st_mode & 0o777, 0o700)
        with open(autosave) as f:
            saved = json.load(f)
        self.assertEqual(saved["logging"]["logs"]["default"]["level"], "WARN")
        inst.req("POST", "/stop")
        self.assertEqual(inst.wait(), 0)

        # --resume takes the autosave over the (older) --config file.
        again = Instance(self, port=inst.port)
        again.env = inst.env
        again.write_config(admin(inst.port))
        again.args = ["--config", again.config_path, "--resume"]
        again.start()
        self.assertEqual(again.config()["logging"]["logs"]["default"]["level"], "WARN")
        self.assertIn("ignoring --config and resuming", again.stderr())

    def test_persist_false_writes_nothing(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port, config={"persist": False}))
        inst.args = ["--config", inst.config_path]
        inst.start()
        self.assertFalse(os.path.exists(os.path.join(inst.dir, "cfg", "quarn", "autosave.json")))


class StartReloadWatchTest(unittest.TestCase):
    def test_start_confirms_after_pingback(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        # The child keeps start's output; files, not pipes, so nothing waits for it.
        out_path = os.path.join(inst.dir, "start.out")
        with open(out_path, "wb") as out, open(inst.log_path, "wb") as err:
            code = subprocess.run([BIN, "start", "--config", inst.config_path, "--pidfile", inst.pidfile],
                                  env=inst.env, stdout=out, stderr=err, timeout=30).returncode
        with open(out_path, "rb") as f:
            stdout = f.read()
        self.assertEqual(code, 0, inst.stderr())
        m = re.search(rb"Successfully started Quarn \(pid=(\d+)\) - Quarn is running in the background", stdout)
        self.assertIsNotNone(m, stdout)
        pid = int(m.group(1))
        self.addCleanup(lambda: os.kill(pid, signal.SIGKILL) if os.path.exists("/proc/%d" % pid) else None)
        # The success line means the child serves already (and has logged its port).
        port = admin_port(inst.log_path, None, timeout=0)
        self.assertEqual(curl(port, "GET", "/config/")[0], 200)
        # `stop --config` reaches the address the file names.
        inst.write_config(admin(port))
        r = subprocess.run([BIN, "stop", "--config", inst.config_path], env=inst.env, capture_output=True, timeout=15)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(port_closed(port))

    def test_start_fails_when_child_dies(self):
        inst = Instance(self)
        inst.write_config({"apps": {"nope": {}}})
        r = subprocess.run([BIN, "start", "--config", inst.config_path], env=inst.env, capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"quarn process exited with error: exit status 1", r.stderr)
        self.assertNotIn(b"Successfully started", r.stdout)

    def test_reload_and_force(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        inst.args = ["--config", inst.config_path]
        inst.start()
        cfg = admin(inst.port)
        cfg["logging"] = {"logs": {"default": {"level": "ERROR"}}}
        inst.write_config(cfg)
        r = subprocess.run([BIN, "reload", "--config", inst.config_path], env=inst.env, capture_output=True, timeout=15)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(inst.config(), cfg)
        # The same document again, forced: applied anew (the reload time moves).
        reloaded = self.last_reload(inst)
        r = subprocess.run([BIN, "reload", "--config", inst.config_path, "--force"], env=inst.env,
                           capture_output=True, timeout=15)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(self.last_reload(inst), reloaded)
        inst.write_config(dict(cfg, bogus=True))
        r = subprocess.run([BIN, "reload", "--config", inst.config_path], env=inst.env, capture_output=True, timeout=15)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"quarn responded with error: HTTP 400", r.stderr)
        r = subprocess.run([BIN, "reload"], env=inst.env, capture_output=True, timeout=15, cwd=inst.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no config file to load", r.stderr)

    def test_watch_reloads_on_edit(self):
        inst = Instance(self)
        inst.write_config(admin(inst.port))
        inst.args = ["--config", inst.config_path, "--watch"]
        inst.start()
        inst.wait_stderr(lambda e: "watching config file for changes" in e, "the watcher")
        changed = admin(inst.port, origins=["localhost:%d" % inst.port, "a:1"])
        inst.write_config(changed)
        self.assertTrue(self.eventually(lambda: inst.config() == changed), inst.stderr())
        # Same JSON in another layout: no reload.
        reloads = inst.stderr().count("config file changed; reloading")
        unchanged = inst.stderr().count("config is unchanged")
        inst.write_config(json.dumps(changed, indent=4))
        # The bytes differ, so the watcher applies them, but the core finds nothing new.
        inst.wait_stderr(lambda e: e.count("config is unchanged") > unchanged, "config is unchanged")
        # Replaced by rename (as editors save): the watcher keeps watching.
        tmp = inst.config_path + ".new"
        final = admin(inst.port, origins=["localhost:%d" % inst.port, "b:2"])
        os.remove(inst.config_path)
        time.sleep(1.5)
        with open(tmp, "w") as f:
            json.dump(final, f)
        os.rename(tmp, inst.config_path)
        self.assertTrue(self.eventually(lambda: inst.config() == final), inst.stderr())
        self.assertGreater(inst.stderr().count("config file changed; reloading"), reloads)

    def last_reload(self, inst):
        _, _, text = inst.req("GET", "/metrics")
        m = re.search(r"^quarn_config_last_reload_success_timestamp_seconds (\S+)$", text, re.M)
        self.assertIsNotNone(m, text)
        return float(m.group(1))

    def eventually(self, fn, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if fn():
                return True
            time.sleep(0.1)
        return False


class EnvFileTest(unittest.TestCase):
    def test_envfile_sets_placeholders_and_environ(self):
        inst = Instance(self)
        envfile = os.path.join(inst.dir, "vars.env")
        with open(envfile, "w") as f:
            f.write('# admin address\nexport LT_ADMIN="localhost:%d" # trailing comment\nLT_HASH="a#b"\n' % inst.port)
        inst.write_config({"admin": {"listen": "{env.LT_ADMIN}"}})
        inst.args = ["--config", inst.config_path, "--envfile", envfile, "--environ"]
        inst.proc = None
        out_path = os.path.join(inst.dir, "stdout")
        with open(out_path, "wb") as out, open(inst.log_path, "wb") as err:
            inst.proc = subprocess.Popen([BIN, "run"] + inst.args, env=inst.env, stdout=out, stderr=err)
            admin_port(inst.log_path, inst.proc)
        with open(out_path) as f:
            environ = f.read()
        self.assertIn("LT_HASH=a#b\n", environ)
        self.assertIn("LT_ADMIN=localhost:%d\n" % inst.port, environ)
        self.assertIn("quarn.ConfigAutosavePath=%s" % os.path.join(inst.dir, "cfg", "quarn", "autosave.json"), environ)


if __name__ == "__main__":
    run_tests()
