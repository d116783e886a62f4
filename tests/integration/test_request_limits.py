"""request_body and timeouts under `quarn run`: 413 for declared and for chunked bodies
over the limit, the body replaced by `set`, and a route's read timeout cutting a client
that stops sending its body."""
import os
import socket
import subprocess
import time
import unittest

import quarntest
from quarntest import BIN, run_tests, wait_for_log

quarntest.require("curl")

QUARNFILE = """{
	admin off
}

:0 {
	bind 127.0.0.1
	request_body /small/* {
		max_size 10
	}
	request_body /set {
		set "replaced {method}"
	}
	timeouts /slow {
		read_timeout 500ms
	}
	# A matcher that reads the body ends the request with the limit's 413.
	@never vars {http.request.body} "__never__"
	respond @never 500
	respond "got={http.request.body}"
}
"""


def curl(port, path, *args):
    out = subprocess.run(["curl", "-s", "--max-time", "10", "-o", "/dev/stdout", "-w", "\n%{http_code}", *args,
                          "http://127.0.0.1:%d%s" % (port, path)], capture_output=True).stdout.decode()
    body, _, code = out.rpartition("\n")
    return int(code), body


class RequestLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-limits-")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, "cfg"), XDG_DATA_HOME=os.path.join(cls.dir, "data"))
        path = os.path.join(cls.dir, "Quarnfile")
        with open(path, "w") as f:
            f.write(QUARNFILE)
        log_path = os.path.join(cls.dir, "stderr.log")
        with open(log_path, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=subprocess.DEVNULL,
                                        stderr=log, cwd=cls.dir)
        # Stopped once the class is done, also when it never comes up.
        cls.addClassCleanup(cls.proc.wait)
        cls.addClassCleanup(cls.proc.kill)
        m = wait_for_log(log_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"', cls.proc)
        cls.port = int(m.group(1))

    def test_body_limit(self):
        cases = [
            ("declared, under", "/small/a", ["--data-binary", "0123456789"], 200, "got=0123456789"),
            ("declared, over", "/small/a", ["--data-binary", "01234567890"], 413, None),
            ("chunked, under", "/small/a", ["-H", "Transfer-Encoding: chunked", "--data-binary", "0123"], 200,
             "got=0123"),
            ("chunked, over", "/small/a", ["-H", "Transfer-Encoding: chunked", "--data-binary", "x" * 5000], 413,
             None),
            ("other route", "/big", ["--data-binary", "01234567890"], 200, "got=01234567890"),
            ("set", "/set", ["--data-binary", "original"], 200, "got=replaced POST"),
        ]
        for name, path, args, status, body in cases:
            got_status, got_body = curl(self.port, path, *args)
            self.assertEqual(got_status, status, name)
            if body is not None:
                self.assertEqual(got_body, body, name)

    def test_route_read_timeout_cuts_a_stalled_body(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            s.sendall(b"POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789")
            start = time.monotonic()
            data = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                data += chunk
            # The server gave up on the body long before the client's own 10 s: the
            # handler saw the body end at the time-out (with what had come).
            self.assertLess(time.monotonic() - start, 8)
            self.assertIn(b"got=0123456789", data)
        finally:
            s.close()
        # The same stall on a route without the timeout is still waited for.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
        try:
            s.sendall(b"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789")
            with self.assertRaises(socket.timeout):
                s.recv(1)
        finally:
            s.close()


if __name__ == "__main__":
    run_tests()
