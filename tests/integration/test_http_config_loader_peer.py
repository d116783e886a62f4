"""The HTTP configuration loader end to end: `quarn run` pulls its configuration from a
python3 HTTP server on loopback, retries failed pulls, and keeps pulling at load_delay."""
import json
import os
import ssl
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import quarntest
from quarntest import BIN, run_tests

quarntest.require("openssl")

# The admin endpoint listens where the system puts it, in every document: one address.
ADMIN_LISTEN = "127.0.0.1:0"


def wait_for(cond, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(step)
    return cond()


class ConfigEndpoint:
    """Serves a script of answers: each is (status, content type, body); the last repeats
    until replaced. Records the time, method, path and headers of every request."""

    def __init__(self, ssl_context=None):
        self.lock = threading.Lock()
        self.answers = []
        self.requests = []
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                with endpoint.lock:
                    endpoint.requests.append((time.monotonic(), self.command, self.path, dict(self.headers)))
                    status, ctype, body = endpoint.answers[0] if len(endpoint.answers) == 1 else endpoint.answers.pop(0)
                data = body.encode()
                self.send_response(status)
                if ctype:
                    self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

            def handle(self):
                try:
                    super().handle()
                except (ssl.SSLError, ConnectionError):
                    pass  # a client refused in the handshake

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if ssl_context is not None:
            self.server.socket = ssl_context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/config"):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def serve(self, *answers):
        with self.lock:
            self.answers = list(answers)

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Quarn:
    def __init__(self, test, config):
        self.dir = quarntest.temp_dir(test, "quarn-loader-")  # removed after cleanup() below
        test.addCleanup(self.cleanup)
        self.env = dict(os.environ)
        self.env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"),
                         "XDG_DATA_HOME": os.path.join(self.dir, "data"),
                         "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
                         "LOADER_TOKEN": "t0k3n"})
        self.env.pop("QUARN_ADMIN", None)
        self.config_path = os.path.join(self.dir, "initial.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BIN, "run", "--config", self.config_path], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=self.log, cwd=self.dir)

    def stderr(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    @property
    def admin_port(self):
        """The port of the admin endpoint, as it logged it."""
        if not hasattr(self, "_admin_port"):
            self._admin_port = quarntest.admin_port(self.log_path, self.proc)
        return self._admin_port

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def admin_config(port):
    """The running configuration from the admin API, or None while it does not answer."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/config/" % port, timeout=5) as r:
            return json.loads(r.read())
    except (urllib.error.URLError, ConnectionError, OSError):
        return None


class HTTPConfigLoaderTest(unittest.TestCase):
    def setUp(self):
        self.ep = ConfigEndpoint()
        self.addCleanup(self.ep.close)
        self.tmp = quarntest.temp_dir(self, "quarn-loader-docs-")

    def doc(self, version, delay="2s"):
        """A configuration that keeps the admin endpoint, names this loader again (so the
        pulling goes on) and carries a version mark in its storage root."""
        loader = {"module": "http", "url": self.ep.url(), "header": {"X-Token": ["{env.LOADER_TOKEN}"]}}
        return {"admin": {"listen": ADMIN_LISTEN,
                          "config": {"persist": False, "load": loader, "load_delay": delay}},
                "storage": {"module": "file_system", "root": os.path.join(self.tmp, version)}}

    def test_pull_retry_and_follow(self):
        v1, v2, v3 = self.doc("v1"), self.doc("v2"), self.doc("v3")
        # Two server errors before the first document: retried 500 ms apart within one pull.
        self.ep.serve((503, "", "busy"), (502, "", "busy"), (200, "application/json", json.dumps(v1)))
        q = Quarn(self, self.doc("initial"))

        got = wait_for(lambda: (lambda c: c if c and c == v1 else None)(admin_config(q.admin_port)), 15)
        self.assertEqual(got, v1, q.stderr())
        seen = self.ep.seen()
        self.assertEqual(len(seen), 3, seen)
        gaps = [b[0] - a[0] for a, b in zip(seen, seen[1:])]
        for gap in gaps:
            self.assertGreaterEqual(gap, 0.45, gaps)
        for _, method, path, headers in seen:
            self.assertEqual((method, path), ("GET", "/config"))
            self.assertEqual(headers.get("X-Token"), "t0k3n")
        # The line follows the change the API already shows: wait for it.
        quarntest.wait_for_log(q.log_path, "successfully applied dynamically-loaded config", q.proc)

        # The same document again is "unchanged"; the loader keeps asking every load_delay.
        n = len(self.ep.seen())
        self.assertTrue(wait_for(lambda: len(self.ep.seen()) >= n + 2, 10), q.stderr())
        self.assertIn("dynamically-loaded config was unchanged; will retry", q.stderr())
        self.assertEqual(admin_config(q.admin_port), v1)

        # A changed document is followed.
        self.ep.serve((200, "application/json", json.dumps(v2)))
        got = wait_for(lambda: (lambda c: c if c == v2 else None)(admin_config(q.admin_port)), 10)
        self.assertEqual(got, v2, q.stderr())

        # A client error is not retried within a pull: the next request comes a whole
        # load_delay later, and the running configuration stays.
        self.ep.serve((404, "text/plain", "gone"))
        start = len(self.ep.seen())
        self.assertTrue(wait_for(lambda: len(self.ep.seen()) >= start + 3, 12), q.stderr())
        seen = self.ep.seen()[start:]
        gaps = [b[0] - a[0] for a, b in zip(seen, seen[1:])]
        for gap in gaps:
            self.assertGreaterEqual(gap, 1.9, gaps)
        self.assertIn("server responded with HTTP 404", q.stderr())
        self.assertIn("failed loading dynamic config; will retry", q.stderr())
        self.assertEqual(admin_config(q.admin_port), v2)

        # And it recovers when the endpoint does.
        self.ep.serve((200, "application/json; charset=utf-8", json.dumps(v3)))
        got = wait_for(lambda: (lambda c: c if c == v3 else None)(admin_config(q.admin_port)), 10)
        self.assertEqual(got, v3, q.stderr())
        self.assertIsNone(q.proc.poll())

    def test_single_pull_failure_fails_the_start(self):
        # Without a load_delay the one pull is part of the change: a 404 makes `run` fail.
        self.ep.serve((404, "", ""))
        q = Quarn(self, self.doc("initial", delay=0))
        self.assertEqual(q.proc.wait(20), 1, q.stderr())
        self.assertIn("loading dynamic config from *quarnconfig.HTTPLoader: server responded with HTTP 404",
                      q.stderr())
        self.assertEqual(len(self.ep.seen()), 1)

    def test_single_pull_applies_document(self):
        # Pulled once at start; the pulled document has no loader, so pulling stops there.
        final = {"admin": {"listen": ADMIN_LISTEN, "config": {"persist": False}},
                 "storage": {"module": "file_system", "root": os.path.join(self.tmp, "final")}}
        self.ep.serve((200, "", json.dumps(final)))
        q = Quarn(self, self.doc("initial", delay=0))
        got = wait_for(lambda: (lambda c: c if c == final else None)(admin_config(q.admin_port)), 15)
        self.assertEqual(got, final, q.stderr())
        # The one pull belonged to the start; the applied document names no loader.
        self.assertEqual(len(self.ep.seen()), 1)
        self.assertNotIn("will retry", q.stderr())


class HTTPSConfigLoaderTest(unittest.TestCase):
    """The loader against a python3 TLS server that trusts only client certificates of
    its own CA."""

    def setUp(self):
        self.tmp = quarntest.temp_dir(self, "quarn-loader-tls-")

        def sh(cmd):
            subprocess.run(cmd, shell=True, cwd=self.tmp, check=True, capture_output=True)

        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
           "-subj '/CN=Loader Test CA' -days 2")
        for name, san, usage in (("server", "IP:127.0.0.1", "serverAuth"), ("client", "DNS:client.test", "clientAuth")):
            with open(os.path.join(self.tmp, name + ".ext"), "w") as f:
                f.write("subjectAltName=%s\nextendedKeyUsage=%s\n" % (san, usage))
            sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout %s.key -out %s.csr "
               "-subj '/CN=%s'" % (name, name, name))
            sh("openssl x509 -req -in %s.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out %s.crt -days 2 "
               "-extfile %s.ext" % (name, name, name))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.path("server.crt"), self.path("server.key"))
        ctx.load_verify_locations(self.path("ca.crt"))
        ctx.verify_mode = ssl.CERT_REQUIRED
        self.ep = ConfigEndpoint(ctx)
        self.addCleanup(self.ep.close)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def doc(self, tls, mark):
        loader = {"module": "http", "url": self.ep.url(), "tls": tls}
        return {"admin": {"listen": ADMIN_LISTEN,
                          "config": {"persist": False, "load": loader}},
                "storage": {"module": "file_system", "root": self.path(mark)}}

    def test_client_certificate_and_roots(self):
        tls = {"client_certificate_file": self.path("client.crt"), "client_certificate_key_file": self.path("client.key"),
               "root_ca_pem_files": [self.path("ca.crt")]}
        final = {"admin": {"listen": ADMIN_LISTEN, "config": {"persist": False}},
                 "storage": {"module": "file_system", "root": self.path("final")}}
        self.ep.serve((200, "application/json", json.dumps(final)))
        q = Quarn(self, self.doc(tls, "initial"))
        got = wait_for(lambda: (lambda c: c if c == final else None)(admin_config(q.admin_port)), 15)
        self.assertEqual(got, final, q.stderr())
        self.assertEqual(len(self.ep.seen()), 1)

    def test_half_a_client_key_pair_is_refused(self):
        # Only one of the two files: the pull fails before connecting, so the start fails.
        for tls, missing in (({"client_certificate_file": self.path("client.crt")}, "client_certificate_key_file"),
                             ({"client_certificate_key_file": self.path("client.key")}, "client_certificate_file")):
            with self.subTest(missing=missing):
                self.ep.serve((200, "application/json", "{}"))
                q = Quarn(self, self.doc(dict(tls, root_ca_pem_files=[self.path("ca.crt")]), "initial"))
                self.assertEqual(q.proc.wait(20), 1, q.stderr())
                self.assertIn("loading dynamic config from *quarnconfig.HTTPLoader", q.stderr())
                self.assertIn("without " + missing, q.stderr())
                self.assertEqual(self.ep.seen(), [])


if __name__ == "__main__":
    run_tests()
