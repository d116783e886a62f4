"""The access log and the client IP end to end: `quarn run --config` with a server that
has `logs` writes one JSON access entry per request to standard output, with credential
headers "REDACTED"; `{http.vars.client_ip}` follows `trusted_proxies` (left-most, strict
right-most, a bracketed IPv6 entry after ", ")."""
import json
import os
import signal
import subprocess
import unittest

import quarntest
from quarntest import BIN, read_text, run_tests, wait_for_log, wait_until

quarntest.require("curl")

BODY = "ip={http.vars.client_ip} trusted={http.vars.trusted_proxy} uuid={http.request.uuid}"


class Server:
    """One `quarn run` serving one server on 127.0.0.1, port of its own choosing; the
    access log on standard output, everything else on standard error."""

    def __init__(self, test, writer=None, **server):
        self.dir = quarntest.temp_dir(test, "quarn-access-")  # removed after cleanup() below
        test.addCleanup(self.cleanup)
        srv = {"listen": ["127.0.0.1:0"], "logs": {},
               "routes": [{"handle": [{"handler": "static_response", "body": BODY,
                                       "headers": {"Set-Cookie": ["sid=secret"]}}]}]}
        srv.update(server)
        srv = {k: v for k, v in srv.items() if v is not None}
        config = {
            "admin": {"disabled": True},
            "logging": {"logs": {
                "access": {"writer": writer or {"output": "stdout"}, "level": "DEBUG",
                           "include": ["http.log.access", "http.log.trace"]},
                "default": {"exclude": ["http.log.access", "http.log.trace"]},
            }},
            "apps": {"http": {"servers": {"srv0": srv}}},
        }
        path = os.path.join(self.dir, "site.json")
        with open(path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=out, stderr=err,
                                         cwd=self.dir)
        m = wait_for_log(self.err_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"',
                         self.proc)
        self.port = int(m.group(1))
        wait_for_log(self.err_path, r'"msg":"server running"', self.proc)

    def get(self, path, *headers):
        args = ["curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"]
        for h in headers:
            args += ["-H", h]
        out = subprocess.run(args + ["http://127.0.0.1:%d%s" % (self.port, path)], capture_output=True,
                             check=True).stdout.decode()
        body, _, code = out.rpartition("\n")
        return int(code), body

    def access_entries(self):
        out = []
        for line in read_text(self.out_path).splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def entry_for(self, uri):
        found = []

        def has():
            found[:] = [e for e in self.access_entries() if e.get("request", {}).get("uri") == uri]
            return found
        wait_until(has, "the access entry of " + uri)
        return found[-1]

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def parse_body(body):
    return dict(part.split("=", 1) for part in body.split(" "))


class AccessLogTest(unittest.TestCase):
    def test_every_entry_is_written_before_the_process_ends(self):
        # Loops gather entries to a file and write them in batches; a stop that comes
        # right after the last response still finds every entry in the file.
        for name in ("stdout", "file"):
            with self.subTest(writer=name):
                path = None
                writer = None
                if name == "file":
                    path = os.path.join(quarntest.temp_dir(self, "quarn-access-file-"), "access.log")
                    writer = {"output": "file", "filename": path}
                srv = Server(self, writer=writer)
                urls = ["http://127.0.0.1:%d/n/%d" % (srv.port, i) for i in range(300)]
                subprocess.run(["curl", "-s", "--max-time", "30", "-o", "/dev/null"] + urls, check=True)
                srv.proc.send_signal(signal.SIGTERM)
                self.assertEqual(srv.proc.wait(30), 0)
                text = read_text(path or srv.out_path)
                uris = [json.loads(line)["request"]["uri"] for line in text.splitlines()
                        if '"logger":"http.log.access"' in line]
                self.assertEqual(sorted(uris), sorted("/n/%d" % i for i in range(300)))

    def test_many_connections_to_a_rolling_file_lose_no_entry(self):
        # Many connections at once on every loop, lines of about a kilobyte and a file
        # that rolls at 1 MB several times while they come: every request has exactly
        # one entry across the file and its backups, each line whole JSON.
        logdir = quarntest.temp_dir(self, "quarn-access-roll-")
        path = os.path.join(logdir, "access.log")
        srv = Server(self, writer={"output": "file", "filename": path, "roll_size_mb": 1,
                                   "roll_keep": 1000, "roll_compression": "none"})
        pad = "p" * 700
        n = 9000
        uris = ["/c/%d?%s" % (i, pad) for i in range(n)]
        cfg = os.path.join(logdir, "urls.txt")
        with open(cfg, "w") as f:
            for u in uris:
                f.write('url = "http://127.0.0.1:%d%s"\noutput = "/dev/null"\n' % (srv.port, u))
        subprocess.run(["curl", "-s", "--max-time", "120", "--parallel", "--parallel-max", "64", "-K", cfg],
                       check=True)
        srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(srv.proc.wait(30), 0)
        files = sorted(f for f in os.listdir(logdir) if f.startswith("access") and f.endswith(".log"))
        self.assertGreaterEqual(len(files), 5, files)
        seen = []
        for name in files:
            with open(os.path.join(logdir, name), "rb") as f:
                data = f.read()
            self.assertTrue(data.endswith(b"\n"), name)
            self.assertLessEqual(len(data), 1 << 20, name)
            for line in data.decode().split("\n")[:-1]:
                entry = json.loads(line)
                self.assertEqual(entry["logger"], "http.log.access")
                self.assertEqual(entry["status"], 200)
                seen.append(entry["request"]["uri"])
        self.assertEqual(len(seen), n)
        self.assertEqual(sorted(seen), sorted(uris))

    def test_entry_with_redacted_credentials(self):
        srv = Server(self)
        code, body = srv.get("/a?x=1", "Authorization: Basic dTpw", "Cookie: sid=c", "X-Plain: visible")
        self.assertEqual(code, 200)
        uuid = parse_body(body)["uuid"]
        e = srv.entry_for("/a?x=1")
        self.assertEqual(e["logger"], "http.log.access")
        self.assertEqual(e["msg"], "handled request")
        self.assertEqual(e["level"], "info")
        self.assertEqual(e["status"], 200)
        self.assertEqual(e["size"], len(body.encode()))
        req = e["request"]
        self.assertEqual((req["method"], req["proto"], req["remote_ip"], req["client_ip"]),
                         ("GET", "HTTP/1.1", "127.0.0.1", "127.0.0.1"))
        self.assertEqual(req["headers"]["Authorization"], ["REDACTED"])
        self.assertEqual(req["headers"]["Cookie"], ["REDACTED"])
        self.assertEqual(req["headers"]["X-Plain"], ["visible"])
        self.assertEqual(e["resp_headers"]["Set-Cookie"], ["REDACTED"])
        self.assertEqual(e["resp_headers"]["Server"], ["Quarn"])
        # The request ID the response used is the one the entry carries.
        self.assertEqual(e["uuid"], uuid)
        # Nothing else reached the access log, and it never reached standard error.
        self.assertNotIn('"logger":"http.log.access"', read_text(srv.err_path))

    def test_credentials_logged_when_asked(self):
        srv = Server(self, logs={"should_log_credentials": True})
        srv.get("/c", "Authorization: Basic dTpw")
        e = srv.entry_for("/c")
        self.assertEqual(e["request"]["headers"]["Authorization"], ["Basic dTpw"])
        self.assertEqual(e["resp_headers"]["Set-Cookie"], ["sid=secret"])

    def test_unhandled_and_server_error_levels(self):
        srv = Server(self, routes=[
            {"match": [{"path": ["/boom"]}], "handle": [{"handler": "static_response", "status_code": 503}]},
            {"match": [{"path": ["/quiet"]}], "handle": [
                {"handler": "vars", "log_level": "debug"},
                {"handler": "static_response", "status_code": 503}]},
        ])
        self.assertEqual(srv.get("/none")[0], 200)
        self.assertEqual(srv.get("/boom")[0], 503)
        self.assertEqual(srv.get("/quiet")[0], 503)
        self.assertEqual(srv.entry_for("/none")["msg"], "NOP")
        self.assertEqual(srv.entry_for("/boom")["level"], "error")
        # The access log takes every level here; the variable lowers the entry.
        self.assertEqual(srv.entry_for("/quiet")["level"], "debug")

    def test_logger_names_and_skipped_hosts(self):
        srv = Server(self, logs={"logger_names": {"*.named.test": "site"}, "skip_hosts": ["skip.test"]})
        srv.get("/named", "Host: www.named.test")
        srv.get("/skipped", "Host: skip.test")
        srv.get("/plain", "Host: other.test")
        self.assertEqual(srv.entry_for("/named")["logger"], "http.log.access.site")
        self.assertEqual(srv.entry_for("/plain")["logger"], "http.log.access")
        # Once the server has stopped, every entry it would write is written.
        srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(srv.proc.wait(30), 0)
        self.assertEqual([e for e in srv.access_entries() if e["request"]["uri"] == "/skipped"], [])

    def test_no_logs_no_entries(self):
        srv = Server(self, logs=None)
        srv.get("/x")
        srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(srv.proc.wait(30), 0)
        self.assertEqual(srv.access_entries(), [])

    def test_handlers_traced_only_where_asked(self):
        # Each handler that runs on a tracing server writes a debug entry named after
        # it, before the request's access entry; another server's handlers do not.
        handlers = [{"handler": "vars", "log_level": "info"}, {"handler": "static_response", "body": "ok"}]
        for trace in (True, False):
            srv = Server(self, logs={"trace": trace}, routes=[{"handle": handlers}])
            self.assertEqual(srv.get("/t"), (200, "ok"))
            srv.entry_for("/t")
            traced = [(e["level"], e["msg"], e["module"]) for e in srv.access_entries()
                      if e.get("logger") == "http.log.trace"]
            want = [("debug", "vars", "vars"), ("debug", "static_response", "static_response")] if trace else []
            self.assertEqual(traced, want, "trace=%s" % trace)


class ClientIPTest(unittest.TestCase):
    CASES = [
        # (name, server settings, X-Forwarded-For, client_ip, trusted_proxy)
        ("no trusted proxies", {}, "203.0.113.7", "127.0.0.1", "false"),
        ("left-most", {"trusted_proxies": {"source": "static", "ranges": ["127.0.0.1/8"]}},
         "203.0.113.7, 198.51.100.1", "203.0.113.7", "true"),
        ("strict right-most untrusted",
         {"trusted_proxies": {"source": "static", "ranges": ["127.0.0.1/8", "198.51.100.0/24"]},
          "trusted_proxies_strict": 1},
         "203.0.113.7, 192.0.2.5, 198.51.100.1", "192.0.2.5", "true"),
        ("bracketed IPv6 after a comma and space",
         {"trusted_proxies": {"source": "static", "ranges": ["127.0.0.1/8"]}},
         "garbage, [2001:db8::1]:443", "2001:db8::1", "true"),
        ("untrusted peer", {"trusted_proxies": {"source": "static", "ranges": ["10.0.0.0/8"]}},
         "203.0.113.7", "127.0.0.1", "false"),
    ]

    def test_client_ip_follows_trusted_proxies(self):
        for name, settings, xff, want_ip, want_trusted in self.CASES:
            with self.subTest(name):
                srv = Server(self, **settings)
                code, body = srv.get("/ip", "X-Forwarded-For: " + xff)
                self.assertEqual(code, 200)
                got = parse_body(body)
                self.assertEqual((got["ip"], got["trusted"]), (want_ip, want_trusted), body)
                self.assertEqual(srv.entry_for("/ip")["request"]["client_ip"], want_ip)


if __name__ == "__main__":
    run_tests()
