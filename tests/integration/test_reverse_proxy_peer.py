"""reverse_proxy end to end: `quarn run` on a Quarnfile in front of small upstreams on
loopback, driven with curl and raw sockets: forwarding fields and hop-by-hop
stripping, connection reuse, load balancing, failover, health checks, streaming,
large bodies both ways, 1xx and trailers, PROXY headers, unix sockets, no retry of a
POST that reached the upstream, unambiguous framing, and the 502/504 statuses."""
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarntest  # noqa: E402
from quarntest import BIN, admin_port, run_tests, wait_for_log, wait_until  # noqa: E402
from rp_upstreams import Echo, Raw, TcpUpstream, UnixEcho, Upgrader, free_port  # noqa: E402

quarntest.require("curl")


class Closer(TcpUpstream):
    """Reads a request head, then closes without answering; counts connections."""

    def _serve(self, c):
        c.settimeout(2)
        try:
            c.recv(65536)
        except OSError:
            pass
        c.close()


def curl(port, path, *args):
    cmd = ["curl", "-s", "-D", "-", "--max-time", "15", "-w", "\n--end--%{http_code}", *args,
           "http://127.0.0.1:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True).stdout
    out, _, code = out.rpartition(b"\n--end--")
    head, _, body = out.partition(b"\r\n\r\n")
    # Informational heads come first; the final one is the response's.
    while head.startswith(b"HTTP/") and head.split(b" ", 2)[1].startswith(b"1") and body.startswith(b"HTTP/"):
        head, _, body = body.partition(b"\r\n\r\n")
    hdrs = {}
    for line in head.decode(errors="replace").split("\r\n")[1:]:
        k, _, v = line.partition(":")
        hdrs.setdefault(k.strip().lower(), []).append(v.strip())
    return int(code or 0), hdrs, body


def raw_request(port, data, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout)
    s.sendall(data)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
            if out.endswith(b"0\r\n\r\n") or (b"Content-Length" in out and out.count(b"\r\n\r\n") >= 1 and
                                               len(out.split(b"\r\n\r\n", 1)[1]) >= _clen(out)):
                break
    except socket.timeout:
        pass
    s.close()
    return out


def _clen(out):
    for line in out.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":")[1])
    return 1 << 30


class ReverseProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-rp-")
        cls.a = Echo("a")
        cls.b = Echo("b")
        cls.c = Echo("c")
        cls.d = Echo("d")
        cls.raw1 = Raw()
        cls.raw2 = Raw()
        cls.closer = Closer()
        cls.upgrader = Upgrader()
        cls.dead = free_port()
        cls.sock_path = os.path.join(cls.dir, "up.sock")
        cls.site_port = free_port()
        cls.unix = UnixEcho(cls.sock_path)
        site = """{
	admin 127.0.0.1:0
}
:%(site)d {
	bind 127.0.0.1
	handle /basic/* {
		reverse_proxy 127.0.0.1:%(a)d
	}
	handle /buffered/* {
		reverse_proxy 127.0.0.1:%(a)d {
			response_buffers 1MiB
		}
	}
	handle /rr/* {
		reverse_proxy 127.0.0.1:%(a)d 127.0.0.1:%(b)d {
			lb_policy round_robin
		}
	}
	handle /wrr/* {
		reverse_proxy 127.0.0.1:%(a)d 127.0.0.1:%(b)d {
			lb_policy weighted_round_robin 3 1
		}
	}
	handle /cookie/* {
		reverse_proxy 127.0.0.1:%(a)d 127.0.0.1:%(b)d {
			lb_policy cookie lb s3cret
		}
	}
	handle /fail/* {
		reverse_proxy 127.0.0.1:%(dead)d 127.0.0.1:%(a)d {
			lb_policy first
			lb_retries 2
			fail_duration 30s
			max_fails 1
		}
	}
	handle /dead/* {
		reverse_proxy 127.0.0.1:%(dead)d
	}
	handle /tryduration/* {
		reverse_proxy 127.0.0.1:%(dead)d {
			lb_try_duration 1s
			lb_try_interval 200ms
			fail_duration 30s
		}
	}
	handle /noretry/* {
		reverse_proxy 127.0.0.1:%(closer)d {
			lb_retries 2
		}
	}
	handle /hc/* {
		reverse_proxy 127.0.0.1:%(c)d 127.0.0.1:%(d)d {
			lb_policy first
			health_uri /hc/health
			health_interval 150ms
			health_timeout 1s
		}
	}
	handle /slow/* {
		reverse_proxy 127.0.0.1:%(a)d {
			transport http {
				response_header_timeout 500ms
			}
		}
	}
	handle /readtimeout/* {
		reverse_proxy 127.0.0.1:%(a)d {
			transport http {
				read_timeout 500ms
			}
		}
	}
	handle /hr/* {
		reverse_proxy 127.0.0.1:%(a)d {
			@notfound status 404
			handle_response @notfound {
				respond "custom not found" 404
			}
			@err status 5xx
			handle_response @err {
				header X-Handled yes
				copy_response 503
			}
			@teapot status 418
			replace_status @teapot 200
		}
	}
	handle /ws/* {
		reverse_proxy 127.0.0.1:%(ws)d
	}
	handle /wsops/* {
		reverse_proxy 127.0.0.1:%(ws)d {
			header_up X-Extra 1
		}
	}
	handle /incops/* {
		reverse_proxy 127.0.0.1:%(a)d {
			header_up Incremental ?1
		}
	}
	handle /incbuf/* {
		reverse_proxy 127.0.0.1:%(a)d {
			request_buffers 1MiB
			header_up Incremental ?1
		}
	}
	handle /stream/* {
		reverse_proxy 127.0.0.1:%(a)d {
			flush_interval -1
		}
	}
	handle /unix/* {
		reverse_proxy unix/%(sock)s
	}
	handle /pp1/* {
		reverse_proxy 127.0.0.1:%(raw1)d {
			transport http {
				proxy_protocol v1
			}
		}
	}
	handle /pp2/* {
		reverse_proxy 127.0.0.1:%(raw2)d {
			transport http {
				proxy_protocol v2
			}
		}
	}
	respond "no route" 404
}
""" % {"a": cls.a.port, "b": cls.b.port, "c": cls.c.port, "d": cls.d.port, "dead": cls.dead,
       "closer": cls.closer.port, "site": cls.site_port, "ws": cls.upgrader.port, "sock": cls.sock_path, "raw1": cls.raw1.port, "raw2": cls.raw2.port}
        cls.quarnfile = os.path.join(cls.dir, "Quarnfile")
        with open(cls.quarnfile, "w") as f:
            f.write(site)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, "cfg"), XDG_DATA_HOME=os.path.join(cls.dir, "data"))
        env.pop("QUARN_ADMIN", None)
        cls.log_path = os.path.join(cls.dir, "stderr.log")
        with open(cls.log_path, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", cls.quarnfile], env=env, stdout=subprocess.DEVNULL,
                                        stderr=log, cwd=cls.dir)
        wait_for_log(cls.log_path, r'"msg":"serving initial configuration"', cls.proc)
        cls.port = cls.site_port
        cls.admin = admin_port(cls.log_path, cls.proc)

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        for s in (cls.a, cls.b, cls.c, cls.d, cls.unix):
            s.shutdown()

    def echo(self, path, *args):
        status, hdrs, body = curl(self.port, path, *args)
        self.assertEqual(status, 200, body)
        return json.loads(body), hdrs

    def test_forwarding_fields_and_hop_by_hop(self):
        info, hdrs = self.echo("/basic/x?q=1", "-H", "Connection: X-Secret", "-H", "X-Secret: s",
                               "-H", "Keep-Alive: 5", "-H", "X-Forwarded-For: 6.6.6.6", "-H", "X-App: 1")
        got = {}
        for k, v in info["headers"]:
            got.setdefault(k.lower(), []).append(v)
        self.assertEqual(info["path"], "/basic/x?q=1")
        self.assertNotIn("x-secret", got)
        self.assertNotIn("keep-alive", got)
        self.assertEqual(got["x-app"], ["1"])
        # An untrusted client's X-Forwarded-For is replaced, not extended.
        self.assertEqual(got["x-forwarded-for"], ["127.0.0.1"])
        self.assertEqual(got["x-forwarded-proto"], ["http"])
        self.assertEqual(got["x-forwarded-host"], ["127.0.0.1:%d" % self.port])
        self.assertEqual(got["via"], ["1.1 Quarn"])
        self.assertEqual(hdrs["via"], ["1.1 Quarn"])
        # The upstream's own Server fields reach the client; the proxy adds none.
        self.assertIn("echo", hdrs["server"])
        self.assertFalse(any("quarn" in v.lower() for v in hdrs["server"]), hdrs["server"])

    def test_keep_alive_reuses_upstream_connections(self):
        self.a.reset()
        for _ in range(20):
            self.echo("/basic/ka")
        self.assertEqual(self.a.hits, 20)
        self.assertLessEqual(len(self.a.peers), 2, self.a.peers)

    def test_response_buffering_and_incremental_responses(self):
        # Buffering leaves an ordinary response as it is; an incremental one is
        # refused where buffering is configured and passes through where it is not.
        cases = [
            ("/buffered/x", 200, None),
            ("/buffered/incremental", 501, None),
            ("/basic/incremental", 200, b"part one"),
        ]
        for path, want_status, want_body in cases:
            with self.subTest(path=path):
                status, hdrs, body = curl(self.port, path)
                self.assertEqual(status, want_status, body)
                if want_body is not None:
                    self.assertEqual(body, want_body)
                    self.assertEqual(hdrs.get("incremental"), ["?1"])
                elif status == 200:
                    self.assertEqual(json.loads(body)["path"], path)

    def test_round_robin_and_weights_spread(self):
        names = [self.echo("/rr/x")[0]["name"] for _ in range(10)]
        self.assertEqual(names.count("a"), 5, names)
        self.assertEqual(names.count("b"), 5, names)
        for i in range(1, 10):
            self.assertNotEqual(names[i], names[i - 1], names)
        names = [self.echo("/wrr/x")[0]["name"] for _ in range(8)]
        self.assertEqual(names.count("a"), 6, names)
        self.assertEqual(names.count("b"), 2, names)

    def test_cookie_affinity_sticks(self):
        status, hdrs, body = curl(self.port, "/cookie/x")
        self.assertEqual(status, 200)
        first = json.loads(body)["name"]
        cookie = hdrs["set-cookie"][0].split(";")[0]
        self.assertTrue(cookie.startswith("lb="), cookie)
        for _ in range(8):
            status, hdrs2, body = curl(self.port, "/cookie/x", "-H", "Cookie: " + cookie)
            self.assertEqual(json.loads(body)["name"], first)
            self.assertNotIn("set-cookie", hdrs2)

    def test_failover_to_a_live_upstream(self):
        for _ in range(3):
            info, _ = self.echo("/fail/x")
            self.assertEqual(info["name"], "a")
        # The admin endpoint lists the dead upstream with its remembered failure.
        with urlopen_json("http://127.0.0.1:%d/reverse_proxy/upstreams" % self.admin) as ups:
            by = {u["address"]: u for u in ups}
        self.assertGreaterEqual(by["127.0.0.1:%d" % self.dead]["fails"], 1)
        self.assertEqual(by["127.0.0.1:%d" % self.a.port]["num_requests"], 0)

    def test_dead_upstream_is_502_and_timeout_504(self):
        self.assertEqual(curl(self.port, "/dead/x")[0], 502)
        t = time.monotonic()
        self.assertEqual(curl(self.port, "/slow/slow")[0], 504)
        self.assertLess(time.monotonic() - t, 2.5)
        t = time.monotonic()
        self.assertEqual(curl(self.port, "/readtimeout/slow")[0], 504)
        self.assertLess(time.monotonic() - t, 2.5)

    def test_try_duration_repeats_then_gives_up(self):
        t = time.monotonic()
        status = curl(self.port, "/tryduration/x")[0]
        took = time.monotonic() - t
        self.assertIn(status, (502, 503))
        self.assertGreaterEqual(took, 0.9)
        self.assertLess(took, 3)

    def test_post_that_reached_the_upstream_is_not_retried(self):
        before = self.closer.accepted
        self.assertEqual(curl(self.port, "/noretry/x", "-X", "POST", "--data-binary", "payload")[0], 502)
        time.sleep(0.2)
        self.assertEqual(self.closer.accepted - before, 1)
        before = self.closer.accepted
        self.assertEqual(curl(self.port, "/noretry/x")[0], 502)
        time.sleep(0.2)
        self.assertEqual(self.closer.accepted - before, 3)

    def test_active_health_checks_take_an_upstream_out_and_back(self):
        wait_until(lambda: self.echo("/hc/x")[0]["name"] == "c", "c serving")
        self.c.health_status = 503
        try:
            wait_until(lambda: self.echo("/hc/x")[0]["name"] == "d", "c marked down", timeout=10)
        finally:
            self.c.health_status = 200
        wait_until(lambda: self.echo("/hc/x")[0]["name"] == "c", "c back up", timeout=10)
        self.assertRegex(quarntest.read_text(self.log_path), r'"msg":"host is up"')

    def test_streaming_flushes_each_event(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        t = time.monotonic()
        conn.request("GET", "/stream/stream")
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        first = resp.read1(100)
        t_first = time.monotonic() - t
        rest = resp.read()
        t_all = time.monotonic() - t
        self.assertIn(b"event 0", first)
        self.assertIn(b"event 2", first + rest)
        # The first event arrives long before the upstream has finished.
        self.assertLess(t_first, 0.35)
        self.assertGreater(t_all, 0.7)
        # curl -N sees the events one by one too.
        p = subprocess.Popen(["curl", "-sN", "http://127.0.0.1:%d/stream/stream" % self.port], stdout=subprocess.PIPE)
        line = p.stdout.readline()
        self.assertEqual(line, b"data: event 0\n")
        p.kill()
        p.wait()

    def test_large_bodies_both_ways(self):
        data = os.urandom(5 * 1024 * 1024 + 7)
        path = os.path.join(self.dir, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        info, _ = self.echo("/basic/up", "--data-binary", "@" + path, "-H", "Content-Type: application/octet-stream")
        self.assertEqual(info["body_len"], len(data))
        self.assertEqual(info["body_sha"], hashlib.sha256(data).hexdigest())
        # Chunked upload (unknown length) arrives whole too.
        info, _ = self.echo("/basic/up", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + path)
        self.assertEqual(info["body_sha"], hashlib.sha256(data).hexdigest())
        status, hdrs, body = curl(self.port, "/basic/big")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 8 * 1024 * 1024)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hdrs["x-sha256"][0])

    def test_early_hints_and_trailers_are_forwarded(self):
        out = raw_request(self.port, b"GET /basic/early HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 103"), out[:200])
        hints, _, final = out.partition(b"\r\n\r\n")
        self.assertIn(b"Link: </style.css>; rel=preload", hints)
        self.assertIn(b"HTTP/1.1 200", final)
        self.assertNotIn(b"Link:", final.split(b"\r\n\r\n")[0])
        out = raw_request(self.port, b"GET /basic/trailers HTTP/1.1\r\nHost: x\r\nTE: trailers\r\nConnection: close\r\n\r\n")
        self.assertIn(b"hello", out)
        self.assertIn(b"X-Checksum: abc123", out.split(b"hello", 1)[1])
        # Request trailers reach the upstream after the body.
        req = (b"POST /basic/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
               b"Connection: close\r\n\r\n4\r\nabcd\r\n0\r\nX-Sum: 99\r\n\r\n")
        out = raw_request(self.port, req)
        body = json.loads(out.split(b"\r\n\r\n", 1)[1])
        self.assertEqual(body["body_len"], 4)
        self.assertEqual(body["trailers"].get("X-Sum"), "99")

    def test_framing_is_never_ambiguous(self):
        # Content-Length with Transfer-Encoding: refused at the front or sent with one framing.
        req = (b"POST /basic/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n"
               b"Connection: close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n")
        out = raw_request(self.port, req)
        status = int(out.split(b" ", 2)[1])
        if status == 200:
            info = json.loads(out.split(b"\r\n\r\n", 1)[1])
            names = [k.lower() for k, _ in info["headers"]]
            self.assertFalse("content-length" in names and "transfer-encoding" in names, names)
        else:
            self.assertEqual(status, 400)
        for bad in (b"GET /basic/echo HTTP/1.1\r\nHost: x\r\nX-A: a\r\n folded\r\n\r\n",
                    b"GET /basic/echo HTTP/1.1\nHost: x\nX-Bare: 1\n\n"):
            out = raw_request(self.port, bad)
            status = int(out.split(b" ", 2)[1])
            if status == 200:
                info = json.loads(out.split(b"\r\n\r\n", 1)[1])
                for k, v in info["headers"]:
                    self.assertNotIn("\n", v)
                    self.assertNotIn("\r", v)
            else:
                self.assertGreaterEqual(status, 400)

    def test_websocket_upgrade_carries_both_directions(self):
        # With request header operations each attempt rebuilds the header: the
        # upgrade goes up the same.
        for path in (b"/ws/chat", b"/wsops/chat"):
            with self.subTest(path=path):
                self._websocket_round(path)

    def _websocket_round(self, path):
        s = socket.create_connection(("127.0.0.1", self.port), 5)
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        self.assertIn(b"Upgrade: websocket", head)
        for msg in (b"hello", b"second message"):
            s.sendall(msg)
            got = rest
            rest = b""
            while len(got) < len(msg):
                got += s.recv(4096)
            self.assertEqual(got, msg)
        s.close()
        up = self.upgrader.heads[-1]
        self.assertIn(b"Upgrade: websocket", up)
        self.assertIn(b"Connection: Upgrade", up)
        self.assertIn(b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", up)
        self.assertIn(b"Sec-WebSocket-Version: 13", up)

    def test_incremental_requests(self):
        # A request marked incremental whose method carries no body goes up without
        # one; marked by the client or by the route's header operations, which
        # refuse it when the route buffers request bodies.
        chunked = ("-X", "GET", "-H", "Transfer-Encoding: chunked", "--data-binary", "hello")
        cases = [
            ("client marks a GET", "/basic/inc", ("-H", "Incremental: ?1") + chunked, 200, 0, True),
            ("unmarked GET keeps its body", "/basic/inc", chunked, 200, 5, False),
            ("header_up marks a GET", "/incops/inc", chunked, 200, 0, True),
            ("header_up marks a POST", "/incops/inc", ("--data-binary", "hello"), 200, 5, True),
            ("buffered route refuses a marked POST", "/incbuf/inc", ("--data-binary", "hello"), 501, None, None),
            ("buffered route passes a marked GET", "/incbuf/inc", (), 200, 0, True),
        ]
        for name, path, args, want_status, want_len, want_marked in cases:
            with self.subTest(name):
                status, _, body = curl(self.port, path, *args)
                self.assertEqual(status, want_status, body)
                if want_len is None:
                    continue
                info = json.loads(body)
                self.assertEqual(info["body_len"], want_len)
                got = {k.lower(): v for k, v in info["headers"]}
                self.assertEqual(got.get("incremental") == "?1", want_marked, got)
                if want_len == 0:
                    self.assertNotIn("transfer-encoding", got)

    def test_handle_response_routes_copy_response_and_replace_status(self):
        status, _, body = curl(self.port, "/hr/status/404")
        self.assertEqual((status, body), (404, b"custom not found"))
        status, hdrs, body = curl(self.port, "/hr/status/500")
        self.assertEqual((status, body), (503, b"status"))
        self.assertEqual(hdrs.get("x-handled"), ["yes"])
        status, _, body = curl(self.port, "/hr/status/418")
        self.assertEqual((status, body), (200, b"status"))
        # Responses no entry matches are written as they came.
        self.assertEqual(curl(self.port, "/hr/status/201")[0], 201)

    def test_unix_socket_upstream(self):
        info, _ = self.echo("/unix/x")
        self.assertEqual(info["name"], "unix")

    def test_proxy_protocol_headers_on_the_wire(self):
        self.assertEqual(curl(self.port, "/pp1/x")[0], 200)
        wait_until(lambda: self.raw1.received, "v1 request")
        first = self.raw1.received[-1]
        self.assertRegex(first.split(b"\r\n")[0].decode(), r"^PROXY TCP4 127\.0\.0\.1 127\.0\.0\.1 \d+ %d$" % self.raw1.port)
        self.assertIn(b"GET /pp1/x HTTP/1.1", first)
        self.assertEqual(curl(self.port, "/pp2/x")[0], 200)
        wait_until(lambda: self.raw2.received, "v2 request")
        got = self.raw2.received[-1]
        self.assertEqual(got[:12], b"\r\n\r\n\x00\r\nQUIT\n")
        self.assertEqual(got[12], 0x21)
        self.assertEqual(got[13], 0x11)
        self.assertEqual(got[16:20], bytes([127, 0, 0, 1]))
        self.assertIn(b"GET /pp2/x HTTP/1.1", got)

    def test_health_gauge_on_metrics(self):
        with urlopen_text("http://127.0.0.1:%d/metrics" % self.admin) as text:
            self.assertRegex(text, r'quarn_reverse_proxy_upstreams_healthy\{upstream="127\.0\.0\.1:%d"\} 1' % self.a.port)


class urlopen_json:
    def __init__(self, url):
        import urllib.request
        self.r = urllib.request.urlopen(url, timeout=5)

    def __enter__(self):
        return json.loads(self.r.read())

    def __exit__(self, *a):
        self.r.close()


class urlopen_text(urlopen_json):
    def __enter__(self):
        return self.r.read().decode()


if __name__ == "__main__":
    run_tests()
