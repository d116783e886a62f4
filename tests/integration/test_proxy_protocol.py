"""The proxy_protocol listener wrapper under `quarn run`: PROXY v1 and v2 headers (from
`curl --haproxy-protocol` and written by hand) give the client address to
{http.request.remote.host} and the access log, or are refused or ignored as the policies
say; a peer that sends nothing never holds up the others."""
import json
import os
import socket
import struct
import subprocess
import time
import unittest

import quarntest
from quarntest import BIN, run_tests, wait_for_log

quarntest.require("curl")

QUARNFILE = """{
	admin off
	servers {
		listener_wrappers {
			proxy_protocol {
				timeout 1s
%(rules)s
			}
		}
	}
}

:0 {
	bind 127.0.0.1
	log {
		output file %(access)s
	}
	respond "client={http.request.remote.host}"
}
"""


def v1(src, sport=4000):
    return ("PROXY TCP4 %s 127.0.0.1 %d 80\r\n" % (src, sport)).encode()


def v2(src, sport=4000):
    body = socket.inet_aton(src) + socket.inet_aton("127.0.0.1") + struct.pack("!HH", sport, 80)
    return b"\r\n\r\n\x00\r\nQUIT\n" + b"\x21\x11" + struct.pack("!H", len(body)) + body


def raw_get(port, prefix=b"", timeout=5):
    """The response to a GET sent after prefix on a new connection; b"" when the server
    closed it without answering."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(prefix + b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data
    finally:
        s.close()


def body_of(resp):
    return resp.partition(b"\r\n\r\n")[2].decode()


class ProxyProtocolTest(unittest.TestCase):
    def start(self, rules):
        self.dir = quarntest.temp_dir(self, "quarn-pp-")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        self.access = os.path.join(self.dir, "access.log")
        path = os.path.join(self.dir, "Quarnfile")
        with open(path, "w") as f:
            f.write(QUARNFILE % {"rules": "\n".join("\t\t\t\t" + r for r in rules), "access": self.access})
        log_path = os.path.join(self.dir, "stderr.log")
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                         stderr=log, cwd=self.dir)
        self.addCleanup(self.stop)
        m = wait_for_log(log_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"', self.proc)
        self.port = int(m.group(1))

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def curl_haproxy(self):
        out = subprocess.run(["curl", "-s", "--max-time", "5", "--haproxy-protocol",
                              "http://127.0.0.1:%d/" % self.port], capture_output=True)
        return out.returncode, out.stdout.decode()

    def test_allowed_peer_uses_the_header(self):
        self.start(["allow 127.0.0.0/8", "fallback_policy reject"])
        self.assertEqual(body_of(raw_get(self.port, v1("203.0.113.9"))), "client=203.0.113.9")
        self.assertEqual(body_of(raw_get(self.port, v2("198.51.100.4"))), "client=198.51.100.4")
        self.assertEqual(body_of(raw_get(self.port)), "client=127.0.0.1")  # USE without a header
        self.assertEqual(self.curl_haproxy(), (0, "client=127.0.0.1"))
        # The access log names the client the header gave.
        m = wait_for_log(self.access, r'"remote_ip":"203\.0\.113\.9"')
        self.assertTrue(m)

    def test_default_ignores_headers(self):
        self.start([])
        self.assertEqual(body_of(raw_get(self.port, v1("203.0.113.9"))), "client=127.0.0.1")
        self.assertEqual(body_of(raw_get(self.port, v2("203.0.113.9"))), "client=127.0.0.1")
        self.assertEqual(self.curl_haproxy(), (0, "client=127.0.0.1"))

    def test_denied_peer_may_not_send_one(self):
        self.start(["deny 127.0.0.1/32", "allow 127.0.0.0/8"])
        self.assertEqual(raw_get(self.port, v1("203.0.113.9")), b"")
        self.assertEqual(raw_get(self.port, v2("203.0.113.9")), b"")
        self.assertEqual(body_of(raw_get(self.port)), "client=127.0.0.1")

    def test_required_header_and_silent_peers(self):
        self.start(["allow 10.0.0.0/8", "fallback_policy require"])
        self.assertEqual(raw_get(self.port), b"")  # no header: refused
        self.assertEqual(body_of(raw_get(self.port, v2("192.0.2.77"))), "client=192.0.2.77")
        # Hostile starts: a half-sent header, a malformed one, garbage after the signature.
        for prefix in (b"PROXY TCP4 1.2.3.4", b"PROXY TCP4 1.2.3.4 5.6.7.8 99999 1\r\n",
                       b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\xff\xff"):
            self.assertEqual(raw_get(self.port, prefix), b"", prefix)

        # Peers that send nothing (or stop half-way) do not hold up the others, and are
        # closed at the header time-out.
        silent = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(20)]
        stalled = socket.create_connection(("127.0.0.1", self.port))
        stalled.sendall(b"PROXY TCP4 1.2.")
        try:
            for _ in range(5):
                self.assertEqual(body_of(raw_get(self.port, v1("192.0.2.1"))), "client=192.0.2.1")
            for s in silent + [stalled]:
                s.settimeout(10)
                try:
                    self.assertEqual(s.recv(1), b"")
                except ConnectionResetError:
                    pass
        finally:
            for s in silent + [stalled]:
                s.close()


if __name__ == "__main__":
    run_tests()
