"""TLS of the engine against real peers (openssl s_client, curl) on loopback, using
quarn-bench-server with --tls-cert/--tls-key and certificates made here by openssl."""
import os
import socket
import subprocess
import unittest

import quarntest
from quarntest import run_tests, start_bench_server

quarntest.require("openssl", "curl")
HELLO = b"Hello, world!\n"


def sh(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class TLSPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-tls-peer-")
        d = cls.dir
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
           "-out ca.crt -subj '/CN=Quarn Peer Test CA' -days 2", d)
        with open(os.path.join(d, "leaf.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key "
           "-out leaf.csr -subj '/CN=localhost'", d)
        sh("openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out leaf.crt "
           "-days 2 -extfile leaf.ext", d)
        cls.ca = os.path.join(d, "ca.crt")
        cls.log = os.path.join(d, "server.log")
        try:
            cls.proc, cls.port = start_bench_server(cls.log, "--tls-cert", os.path.join(d, "leaf.crt"),
                                                    "--tls-key", os.path.join(d, "leaf.key"))
        except AssertionError:
            with open(cls.log) as f:
                err = f.read()
            raise RuntimeError("server did not start: " + err)

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()

    def s_client(self, *args, data=b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"):
        cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-CAfile", self.ca,
               "-servername", "localhost", "-verify_return_error", "-ign_eof", *args]
        p = subprocess.run(cmd, input=data, capture_output=True, timeout=20)
        return p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")

    def test_alpn_choices(self):
        cases = [("http/1.1", "ALPN protocol: http/1.1"), ("foo,http/1.1", "ALPN protocol: http/1.1")]
        for offer, want in cases:
            with self.subTest(offer=offer):
                out = self.s_client("-alpn", offer)
                self.assertIn(want, out)
                self.assertIn("Verify return code: 0 (ok)", out)
                self.assertIn("Hello, world!", out)

    def test_curl_over_tls(self):
        for flag in ["--http1.1", "--http2"]:
            with self.subTest(flag=flag):
                p = subprocess.run(["curl", "-sS", flag, "--cacert", self.ca, "--max-time", "10",
                                    "https://localhost:%d/" % self.port, "--resolve",
                                    "localhost:%d:127.0.0.1" % self.port, "-w", "%{http_version}"],
                                   capture_output=True, timeout=20)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(p.stdout.startswith(HELLO), p.stdout)
                if flag == "--http1.1":
                    self.assertTrue(p.stdout.endswith(b"1.1"), p.stdout)

    def test_session_resumption(self):
        sess = os.path.join(self.dir, "sess.pem")
        for version in ["-tls1_2", "-tls1_3"]:
            with self.subTest(version=version):
                if os.path.exists(sess):
                    os.remove(sess)
                out = self.s_client(version, "-sess_out", sess)
                self.assertIn("New, TLS", out)
                out = self.s_client(version, "-sess_in", sess)
                self.assertIn("Reused, TLS", out)
                self.assertIn("Hello, world!", out)

    def test_bad_handshakes_leave_server_serving(self):
        # Plain HTTP, garbage and a silent peer cut short must not disturb the server.
        for payload in [b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"\x16\x03\x01\x00\x05hello", b""]:
            s = socket.create_connection(("127.0.0.1", self.port), 5)
            s.settimeout(5)
            if payload:
                s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            try:
                s.recv(4096)
            except OSError:
                pass
            s.close()
        out = self.s_client("-alpn", "http/1.1")
        self.assertIn("Hello, world!", out)
        self.assertIsNone(self.proc.poll())


if __name__ == "__main__":
    run_tests()
