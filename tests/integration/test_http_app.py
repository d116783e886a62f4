"""The http app end to end: `quarn run --config` with servers, routes and handlers,
driven over loopback with curl (HTTP/1.1, h2c by prior knowledge and by Upgrade),
nghttp, raw sockets for the request road's refusals and python3-h2 for a stream held
across a graceful shutdown."""
import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import quarntest
from quarntest import BIN, admin_port, read_text, run_tests, wait_for_log, wait_until

quarntest.require("curl", "nghttp", modules=("h2",))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.settings  # noqa: E402


def app_config(http, admin=True):
    cfg = {"apps": {"http": http}}
    # Not 127.0.0.1:0: port-0 sockets of one address are shared, the servers use that one.
    cfg["admin"] = {"listen": "localhost:0"} if admin else {"disabled": True}
    return cfg


def static(status=None, body=None, headers=None):
    h = {"handler": "static_response"}
    if status is not None:
        h["status_code"] = status
    if body is not None:
        h["body"] = body
    if headers:
        h["headers"] = headers
    return h


SITE_ROUTES = [
    {"match": [{"host": ["a.example"], "path": ["/hello*"]}],
     "handle": [static(201, "hello from a", {"X-Route": ["a"]})]},
    {"match": [{"method": ["POST"], "path": ["/post"]}], "handle": [static(202, "posted")]},
    {"match": [{"path": ["/fail"]}], "handle": [{"handler": "error", "status_code": 404}]},
    {"match": [{"path": ["/boom"]}], "handle": [{"handler": "error", "error": "it broke", "status_code": 500}]},
    {"match": [{"path": ["/ip"]}], "handle": [static(200, "{http.vars.client_ip} {http.request.method}")]},
    {"match": [{"path": ["/shutdown"]}], "handle": [static(200, "{http.shutting_down} {http.time_until_shutdown}")]},
    {"match": [{"path": ["/group/*"]}], "group": "g", "handle": [static(None, None, {"X-G": ["first"]})]},
    {"match": [{"path": ["/group/*"]}], "group": "g", "handle": [static(None, None, {"X-G": ["second"]})]},
    {"match": [{"path": ["/terminal"]}], "terminal": True},
    {"match": [{"path": ["/terminal"]}], "handle": [static(418, "not reached")]},
]

SITE_ERRORS = {"routes": [{"handle": [static(None, "custom error page")]}]}


class Instance:
    """One `quarn run` with its own directories, its server and admin on ports of their
    own choosing."""

    def __init__(self, test, config):
        self.dir = quarntest.temp_dir(test, "quarn-http-")  # removed after cleanup() below
        test.addCleanup(self.cleanup)
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"),
                         "XDG_DATA_HOME": os.path.join(self.dir, "data")})
        self.config_path = os.path.join(self.dir, "site.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.proc = None

    def start(self, admin=True):
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([BIN, "run", "--config", self.config_path], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=log, cwd=self.dir)
        wait_for_log(self.log_path, r'"msg":"serving initial configuration"', self.proc)
        # The port each listen address got, by its address as configured.
        self.ports = {}
        for e in self.entries("http"):
            if e.get("msg") == "port 0 listener":
                self.ports[e["input_address"]] = int(e["actual_address"].rpartition(":")[2])
        self.port = next(iter(self.ports.values()))
        self.admin = admin_port(self.log_path, self.proc) if admin else None
        return self

    def log(self):
        return read_text(self.log_path)

    def entries(self, logger=None):
        out = []
        for line in self.log().splitlines():
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if logger is None or e.get("logger") == logger:
                out.append(e)
        return out

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def curl(port, path, *args, host=None):
    """(status, http version, headers lower-cased, body) of one curl request."""
    marker = "\n--quarn-test--%{http_code} %{http_version}"
    cmd = ["curl", "-s", "-D", "-", "--max-time", "10", "-w", marker, *args,
           "http://127.0.0.1:%d%s" % (port, path)]
    if host:
        cmd[1:1] = ["-H", "Host: " + host]
    out = subprocess.run(cmd, capture_output=True, check=True).stdout.decode()
    out, _, tail = out.rpartition("\n--quarn-test--")
    status, version = tail.split()
    # The last header block (an Upgrade answers 101 first).
    blocks = out.split("\r\n\r\n")
    body = blocks[-1]
    head = blocks[-2]
    hdrs = {}
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return int(status), version, hdrs, body


def raw_request(port, data, timeout=10):
    """Sends data on a new connection; gives everything the server sent until it
    answered one response (by Content-Length) or closed."""
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.sendall(data)
        buf = b""
        while True:
            head, sep, rest = buf.partition(b"\r\n\r\n")
            if sep:
                m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                if m and len(rest) >= int(m.group(1)):
                    return buf
            chunk = s.recv(65536)
            if not chunk:
                return buf
            buf += chunk


def status_of(resp):
    return int(resp.split(b" ", 2)[1])


def body_of(resp):
    return resp.partition(b"\r\n\r\n")[2]


class HTTPAppTest(unittest.TestCase):
    def site(self, **server):
        srv = {"listen": ["127.0.0.1:0"], "protocols": ["h1", "h2c"], "routes": SITE_ROUTES,
               "errors": SITE_ERRORS}
        srv.update(server)
        return Instance(self, app_config({"servers": {"srv0": srv}})).start()

    def test_routes_over_each_protocol(self):
        inst = self.site()
        self.assertEqual(curl(inst.port, "/shutdown")[3], "false ")
        for proto_args, want_version in (((), "1.1"), (("--http2-prior-knowledge",), "2"), (("--http2",), "2")):
            with self.subTest(proto=proto_args):
                status, version, hdrs, body = curl(inst.port, "/hello/x", *proto_args, host="a.example")
                self.assertEqual((status, version, body), (201, want_version, "hello from a"))
                self.assertEqual(hdrs.get("server"), "Quarn")
                self.assertEqual(hdrs.get("x-route"), "a")
        cases = [
            # (path, curl args, host, status, body)
            ("/hello/x", (), "b.example", 200, ""),        # host does not match: unhandled
            ("/post", ("-X", "POST", "-d", "x"), None, 202, "posted"),
            ("/post", (), None, 200, ""),                  # method does not match
            ("/fail", (), None, 404, "custom error page"),  # error routes answer
            ("/terminal", (), None, 200, ""),              # nothing after a terminal route
            ("/nothing", (), None, 200, ""),
        ]
        for path, args, host, want_status, want_body in cases:
            with self.subTest(path=path, args=args, host=host):
                status, _, hdrs, body = curl(inst.port, path, *args, host=host)
                self.assertEqual((status, body), (want_status, want_body))
                self.assertEqual(hdrs.get("server"), "Quarn")
        # Only the first route of a group runs.
        _, _, hdrs, _ = curl(inst.port, "/group/x")
        self.assertEqual(hdrs.get("x-g"), "first")

    def test_client_ip_follows_trusted_proxies(self):
        def server(addr, **extra):
            srv = {"listen": [addr], "routes": SITE_ROUTES}
            srv.update(extra)
            return srv
        inst = Instance(self, app_config({"servers": {
            "plain": server("127.0.0.1:0"),
            "trusting": server("127.0.0.2:0", trusted_proxies={"source": "static", "ranges": ["127.0.0.0/8"]}),
            "strict": server("127.0.0.3:0", trusted_proxies={"source": "static", "ranges": ["127.0.0.0/8", "10.0.0.0/8"]},
                             trusted_proxies_strict=1),
        }})).start()
        cases = [
            ("127.0.0.1:0", "1.2.3.4, 10.0.0.7", "127.0.0.1"),     # no trusted proxies: the peer
            ("127.0.0.2:0", "1.2.3.4, 10.0.0.7", "1.2.3.4"),       # left-most valid
            ("127.0.0.2:0", "garbage,[2001:db8::1]:443", "2001:db8::1"),
            ("127.0.0.3:0", "9.9.9.9, 1.2.3.4, 10.0.0.7", "1.2.3.4"),  # right-most untrusted
        ]
        for addr, xff, want in cases:
            with self.subTest(addr=addr, xff=xff):
                host = addr.rpartition(":")[0]
                out = subprocess.run(["curl", "-s", "--max-time", "10", "-H", "X-Forwarded-For: " + xff,
                                      "http://%s:%d/ip" % (host, inst.ports[addr])],
                                     capture_output=True, check=True).stdout.decode()
                self.assertEqual(out, want + " GET")

    def test_access_and_error_logs(self):
        inst = self.site(logs={}, errors=None)
        curl(inst.port, "/hello", "-H", "Authorization: Basic c2VjcmV0", "-H", "Cookie: a=b", host="a.example")
        status, _, _, body = curl(inst.port, "/boom")
        self.assertEqual((status, body), (500, ""))
        wait_until(lambda: len(inst.entries("http.log.access")) >= 2, "two access log entries")
        first, second = inst.entries("http.log.access")[:2]
        self.assertEqual(first["msg"], "handled request")
        self.assertEqual(first["status"], 201)
        self.assertEqual(first["request"]["headers"]["Authorization"], ["REDACTED"])
        self.assertEqual(first["request"]["headers"]["Cookie"], ["REDACTED"])
        self.assertEqual(first["request"]["host"], "a.example")
        self.assertEqual(second["level"], "error")
        self.assertEqual(second["status"], 500)
        errs = inst.entries("http.log.error")
        self.assertEqual(len(errs), 1, errs)
        self.assertEqual(errs[0]["level"], "error")
        self.assertEqual(errs[0]["msg"], "it broke")
        self.assertEqual(errs[0]["status"], 500)
        self.assertEqual(len(errs[0]["err_id"]), 9)
        self.assertEqual(errs[0]["request"]["uri"], "/boom")
        self.assertIn("duration", errs[0])

    def test_nghttp(self):
        inst = self.site()
        out = subprocess.run(["nghttp", "-v", "-H", ":authority: a.example",
                              "http://127.0.0.1:%d/hello" % inst.port],
                             capture_output=True, timeout=20).stdout.decode()
        self.assertIn(":status: 201", out)
        self.assertIn("server: Quarn", out)
        self.assertIn("hello from a", out)

    def test_refusals(self):
        inst = self.site(logs={})
        long_method = b"M" * 33
        cases = [
            ("33-byte method", long_method + b" / HTTP/1.1\r\nHost: x\r\n\r\n", 405),
            ("32-byte method", b"M" * 32 + b" / HTTP/1.1\r\nHost: x\r\n\r\n", 200),
            ("empty Host on HTTP/1.1", b"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400),
            ("no Host on HTTP/1.0", b"GET / HTTP/1.0\r\n\r\n", 200),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                resp = raw_request(inst.port, data)
                self.assertEqual(status_of(resp), want, resp)
                if want != 200:
                    # The road's refusals are handler errors: the error routes answer them.
                    self.assertEqual(body_of(resp), b"custom error page")

    def test_refusals_without_error_routes(self):
        inst = self.site(errors=None)
        for data, want in ((b"M" * 33 + b" / HTTP/1.1\r\nHost: x\r\n\r\n", 405),
                           (b"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400)):
            resp = raw_request(inst.port, data)
            self.assertEqual(status_of(resp), want, resp)
            self.assertEqual(body_of(resp), b"")
            self.assertIn(b"\r\nServer: Quarn\r\n", resp)

    def test_underscore_headers_dropped(self):
        inst = self.site(logs={}, expected_underscore_headers=["x_allowed"])
        resp = raw_request(inst.port, b"GET /nothing HTTP/1.1\r\nHost: x\r\nX_custom: 1\r\nX.dot: 2\r\n"
                                      b"X_allowed: 3\r\nX-Allowed: spoof\r\nX-Other: 4\r\n\r\n")
        self.assertEqual(status_of(resp), 200)
        wait_until(lambda: inst.entries("http.log.access"), "the access log entry")
        headers = inst.entries("http.log.access")[-1]["request"]["headers"]
        self.assertIn("X-Other", headers)
        self.assertIn("X_allowed", headers)
        for dropped in ("X_custom", "X.dot", "X-Allowed"):
            self.assertNotIn(dropped, headers)

    def test_bad_config_refused_while_running_one_serves(self):
        inst = self.site()
        bad = app_config({"servers": {"srv0": {"listen": ["127.0.0.1:0", "127.0.0.1:0"],
                                               "listen_protocols": [["h1"]]}}})
        out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-X", "POST", "-H", "Content-Type: application/json",
                              "--data-binary", json.dumps(bad), "http://127.0.0.1:%d/load" % inst.admin],
                             capture_output=True, check=True).stdout.decode()
        body, _, code = out.rpartition("\n")
        self.assertEqual(code, "400", out)
        self.assertIn("listener protocols count does not match address count: 1 != 2", body)
        status, _, _, text = curl(inst.port, "/hello/x", host="a.example")
        self.assertEqual((status, text), (201, "hello from a"))

    def test_reload_keeps_the_listener(self):
        def config(body, delay):
            cfg = app_config({"shutdown_delay": delay, "servers": {"srv0": {
                "listen": ["127.0.0.1:0"], "routes": [{"handle": [static(200, body)]}]}}})
            cfg["logging"] = {"logs": {"default": {"level": "DEBUG"}}}
            return cfg

        def load(cfg):
            return subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-X", "POST", "-H",
                                   "Content-Type: application/json", "--data-binary", json.dumps(cfg),
                                   "http://localhost:%d/load" % inst.admin],
                                  capture_output=True, check=True, timeout=30).stdout.decode()

        inst = Instance(self, config("first config", "30s")).start()
        started = time.monotonic()
        out = load(config("second config", "30s"))
        self.assertTrue(out.endswith("200"), out)
        # The socket stays in use by the new configuration: the old one's delay is not waited.
        self.assertLess(time.monotonic() - started, 20)
        status, _, _, body = curl(inst.port, "/")
        self.assertEqual((status, body), (200, "second config"))
        wait_for_log(inst.log_path, r'"msg":"shutdown delay configured but listener will remain open"', inst.proc)
        # A start that fails opens nothing, and its cleanup waits for no delay either.
        bad = config("third config", "30s")
        bad["apps"]["http"]["servers"]["srv0"]["listen"] = ["udp/127.0.0.1:0"]
        started = time.monotonic()
        out = load(bad)
        self.assertTrue(out.endswith("400"), out)
        self.assertIn("network 'udp' cannot handle HTTP/1 or HTTP/2 connections", out)
        self.assertLess(time.monotonic() - started, 20)
        status, _, _, body = curl(inst.port, "/")
        self.assertEqual((status, body), (200, "second config"))

    def test_shutdown_delay_keeps_serving(self):
        inst = Instance(self, app_config({"shutdown_delay": "1s", "servers": {"srv0": {
            "listen": ["127.0.0.1:0"], "routes": SITE_ROUTES}}}, admin=False)).start(admin=False)
        inst.proc.send_signal(signal.SIGINT)
        wait_for_log(inst.log_path, r'"msg":"shutdown scheduled"', None)
        # Within the delay the listener still answers, and tells how long is left.
        status, _, _, body = curl(inst.port, "/hello", host="a.example")
        self.assertEqual((status, body), (201, "hello from a"))
        status, _, _, body = curl(inst.port, "/shutdown")
        self.assertEqual(status, 200)
        self.assertRegex(body, r"^true [0-9.]+m?s$")
        self.assertEqual(inst.proc.wait(30), 0)
        log = inst.log()
        self.assertLess(log.index('"shutdown scheduled"'), log.index('"servers shutting down'))

    def test_grace_period_expiry_makes_the_exit_unclean(self):
        routes = [{"match": [{"path": ["/big"]}], "handle": [static(200, "x" * (256 << 10))]}]
        inst = Instance(self, app_config({"grace_period": "1s", "servers": {"srv0": {
            "listen": ["127.0.0.1:0"], "protocols": ["h1", "h2c"], "routes": routes}}},
            admin=False)).start(admin=False)
        # A client that gives the stream no window: the handler blocks writing the body,
        # and the request stays active past the grace period.
        sock = socket.create_connection(("127.0.0.1", inst.port), 10)
        self.addCleanup(sock.close)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        conn.send_headers(1, [(":method", "GET"), (":path", "/big"), (":scheme", "http"), (":authority", "x")],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        got_response = False
        deadline = time.monotonic() + 10
        while not got_response and time.monotonic() < deadline:
            for ev in conn.receive_data(sock.recv(65536)):
                if isinstance(ev, h2.events.ResponseReceived):
                    got_response = True
            sock.sendall(conn.data_to_send())
        self.assertTrue(got_response)
        started = time.monotonic()
        rc = inst.stop(signal.SIGTERM)
        self.assertEqual(rc, 3, inst.log())
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        log = inst.log()
        self.assertIn("servers shutting down; grace period initiated", log)
        self.assertRegex(log, r'"msg":"server shutdown"[^\n]*server graceful shutdown 1s timeout')
        self.assertIn('"unclean shutdown"', log)
        # This stop's own shutdown is not an earlier one to wait for.
        self.assertNotIn("waiting for previous server shutdowns", log)

    def test_clean_exit_code(self):
        sock_dir = quarntest.temp_dir(self, "quarn-http-sock-")
        sock = os.path.join(sock_dir, "site.sock")
        inst = Instance(self, app_config({"grace_period": "5s", "servers": {
            "tcp": {"listen": ["127.0.0.1:0"], "routes": SITE_ROUTES},
            "unix": {"listen": ["unix/" + sock], "routes": SITE_ROUTES}}}, admin=False)).start(admin=False)
        status, _, _, _ = curl(inst.port, "/hello", host="a.example")
        self.assertEqual(status, 201)
        out = subprocess.run(["curl", "-s", "--max-time", "10", "--unix-socket", sock, "-H", "Host: a.example",
                              "http://x/hello"], capture_output=True, check=True).stdout.decode()
        self.assertEqual(out, "hello from a")
        warns = [e["msg"] for e in inst.entries("http") if e["level"] == "warn"]
        # Default protocols without TLS: HTTP/2 and HTTP/3 are skipped where they need it.
        self.assertIn("HTTP/2 skipped because it requires TLS", warns)
        self.assertIn("HTTP/3 skipped because it requires TLS", warns)
        self.assertIn("HTTP/3 disabled because Unix can't multiplex STREAM and DGRAM on same socket", warns)
        self.assertEqual(inst.stop(signal.SIGINT), 0)
        self.assertIn('"shutdown complete"', inst.log())


if __name__ == "__main__":
    run_tests()
