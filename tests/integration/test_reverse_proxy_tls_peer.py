"""reverse_proxy toward nginx upstreams over HTTP/2 with TLS (a CA of the test's own,
the server name sent and verified) and over cleartext HTTP/2 (h2c), and a refused
handshake when the upstream's certificate is not trusted."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quarntest  # noqa: E402
from quarntest import BIN, run_tests, wait_for_log, wait_port  # noqa: E402
from rp_upstreams import free_port  # noqa: E402

quarntest.require("curl", "nginx", "openssl")


def sh(*cmd, cwd=None):
    subprocess.run(cmd, check=True, capture_output=True, cwd=cwd)


class ReverseProxyTLSTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = cls.dir = quarntest.temp_dir(cls, "quarn-rptls-")
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA", cwd=d)
        sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "srv.key",
           "-out", "srv.csr", "-subj", "/CN=upstream.test", cwd=d)
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:upstream.test\n")
        sh("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
        cls.tls_port, cls.h2c_port, cls.site_port = free_port(), free_port(), free_port()
        os.makedirs(os.path.join(d, "nginx", "logs"))
        conf = """
worker_processes 1;
error_log %(d)s/nginx/logs/error.log error;
pid %(d)s/nginx/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path %(d)s/nginx/body;
  proxy_temp_path %(d)s/nginx/proxy;
  fastcgi_temp_path %(d)s/nginx/fastcgi;
  uwsgi_temp_path %(d)s/nginx/uwsgi;
  scgi_temp_path %(d)s/nginx/scgi;
  server {
    listen 127.0.0.1:%(tls)d ssl http2;
    ssl_certificate %(d)s/srv.pem;
    ssl_certificate_key %(d)s/srv.key;
    location / { default_type text/plain; return 200 "$server_protocol $ssl_server_name $http_host"; }
  }
  server {
    listen 127.0.0.1:%(h2c)d http2;
    location / { default_type text/plain; return 200 "$server_protocol"; }
  }
}
""" % {"d": d, "tls": cls.tls_port, "h2c": cls.h2c_port}
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        cls.nginx = subprocess.Popen(["nginx", "-p", os.path.join(d, "nginx"), "-c", os.path.join(d, "nginx.conf"),
                                      "-g", "daemon off;"], stderr=subprocess.DEVNULL)
        if not wait_port(cls.tls_port) or not wait_port(cls.h2c_port):
            raise AssertionError("nginx did not start")
        site = """{
	admin off
}
:%(site)d {
	bind 127.0.0.1
	handle /tls/* {
		reverse_proxy https://127.0.0.1:%(tls)d {
			transport http {
				tls_trusted_ca_certs %(d)s/ca.pem
				tls_server_name upstream.test
			}
		}
	}
	handle /untrusted/* {
		reverse_proxy https://127.0.0.1:%(tls)d {
			transport http {
				tls_server_name upstream.test
			}
		}
	}
	handle /h2c/* {
		reverse_proxy h2c://127.0.0.1:%(h2c)d
	}
}
""" % {"d": d, "tls": cls.tls_port, "h2c": cls.h2c_port, "site": cls.site_port}
        qf = os.path.join(d, "Quarnfile")
        with open(qf, "w") as f:
            f.write(site)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(d, "cfg"), XDG_DATA_HOME=os.path.join(d, "data"))
        cls.log_path = os.path.join(d, "stderr.log")
        with open(cls.log_path, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", qf], env=env, stdout=subprocess.DEVNULL, stderr=log,
                                        cwd=d)
        cls.port = cls.site_port
        wait_for_log(cls.log_path, r'"msg":"serving initial configuration"', cls.proc)

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.nginx.terminate()
        cls.nginx.wait()

    def get(self, path):
        p = subprocess.run(["curl", "-s", "--max-time", "10", "-w", "\n%{http_code}",
                            "http://127.0.0.1:%d%s" % (self.port, path)], capture_output=True)
        body, _, code = p.stdout.decode().rpartition("\n")
        return int(code or 0), body

    def test_http2_over_tls_with_own_ca_and_server_name(self):
        code, body = self.get("/tls/x")
        self.assertEqual(code, 200, body)
        proto, sni, host = body.split(" ")
        self.assertEqual(proto, "HTTP/2.0")
        self.assertEqual(sni, "upstream.test")
        # With TLS on, the upstream's own address goes as the Host.
        self.assertEqual(host, "127.0.0.1:%d" % self.tls_port)

    def test_untrusted_upstream_certificate_is_502(self):
        self.assertEqual(self.get("/untrusted/x")[0], 502)

    def test_h2c_upstream(self):
        self.assertEqual(self.get("/h2c/x"), (200, "HTTP/2.0"))


if __name__ == "__main__":
    run_tests()
