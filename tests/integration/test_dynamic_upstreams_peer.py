"""Dynamic upstreams end to end: `quarn run` with reverse_proxy routes whose upstreams
come from A records served by dnsmasq on loopback (alone and through multi, next to a
failing source), in front of a small HTTP upstream; a changed answer reaches the
proxy once the refresh interval has passed. (SRV targets are names the transport
dials through the system's resolver, so SRV is tested against dnsmasq in the unit
tests instead.)"""
import os
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarntest  # noqa: E402
from quarntest import BIN, run_tests, wait_for_log, wait_port, wait_until  # noqa: E402

quarntest.require("curl", "dnsmasq")
MODS = set(subprocess.run([BIN, "list-modules"], capture_output=True, text=True).stdout.split())
if "http.handlers.reverse_proxy" not in MODS:
    print("skip: this build has no reverse_proxy handler")
    sys.exit(quarntest.SKIP)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def upstream(name):
    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            body = name.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def curl(port, path):
    out = subprocess.run(["curl", "-s", "-S", "-w", "\n%{http_code}", "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, timeout=30)
    body, _, code = out.stdout.decode(errors="replace").rpartition("\n")
    return int(code), body


class DynamicUpstreamsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-dyn-")
        cls.one = upstream("one")
        cls.dns_port = free_port()
        cls.hosts = os.path.join(cls.dir, "hosts")
        cls.write_hosts("127.0.0.1")
        user = "--user=root" if os.geteuid() == 0 else "--user=%d" % os.geteuid()
        cls.dns = subprocess.Popen(
            ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
             "--listen-address=127.0.0.1", "--port=%d" % cls.dns_port, user, "--pid-file=",
             "--addn-hosts=" + cls.hosts, "--local-ttl=0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.port = free_port()
        site = """{
	admin off
}
:%(port)d {
	handle /a/* {
		reverse_proxy {
			dynamic a app.dyn.test %(one)d {
				resolvers 127.0.0.1:%(dns)d
				refresh 1s
				versions ipv4
			}
		}
	}
	handle /multi/* {
		reverse_proxy {
			dynamic multi {
				a nothing.dyn.test 1 {
					resolvers 127.0.0.1:%(dns)d
				}
				a app.dyn.test %(one)d {
					resolvers 127.0.0.1:%(dns)d
				}
			}
		}
	}
}
""" % {"port": cls.port, "one": cls.one.server_port, "dns": cls.dns_port}
        cls.quarnfile = os.path.join(cls.dir, "Quarnfile")
        with open(cls.quarnfile, "w") as f:
            f.write(site)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, "cfg"), XDG_DATA_HOME=os.path.join(cls.dir, "data"))
        cls.log_path = os.path.join(cls.dir, "stderr.log")
        with open(cls.log_path, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", cls.quarnfile], env=env, stdout=subprocess.DEVNULL,
                                        stderr=log, cwd=cls.dir)
        wait_for_log(cls.log_path, r'"msg":"serving initial configuration"', cls.proc)
        wait_port(cls.port)

    @classmethod
    def write_hosts(cls, ip):
        with open(cls.hosts, "w") as f:
            f.write("%s app.dyn.test\n" % ip)

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.dns.terminate()
        cls.dns.wait()
        cls.one.shutdown()

    def test_a_records(self):
        wait_until(lambda: curl(self.port, "/a/x") == (200, "one"), "the A upstream")

    def test_multi_skips_a_failing_source(self):
        wait_until(lambda: curl(self.port, "/multi/x") == (200, "one"), "the multi upstream")

    def test_refresh_follows_a_changed_answer(self):
        wait_until(lambda: curl(self.port, "/a/x") == (200, "one"), "the A upstream")
        # An address nothing listens on: once the entry is stale the proxy follows it.
        self.write_hosts("127.0.0.2")
        self.dns.send_signal(1)  # SIGHUP: dnsmasq reads its hosts files again
        try:
            wait_until(lambda: curl(self.port, "/a/x")[0] == 502, "the changed answer", timeout=15)
        finally:
            self.write_hosts("127.0.0.1")
            self.dns.send_signal(1)
        wait_until(lambda: curl(self.port, "/a/x") == (200, "one"), "the answer back", timeout=15)


if __name__ == "__main__":
    run_tests()
