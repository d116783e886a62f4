"""Log modules from a Quarnfile end to end: `quarn run` on a Quarnfile whose site `log`
block writes through a filter encoder (nested header keys deleted and replaced, the
remote address masked, query values hashed) wrapping a JSON encoder with its own time
format, into a file with a configured mode; a second site logs to a TCP sink through
the network writer."""
import json
import os
import stat
import subprocess
import unittest

import quarntest
from quarntest import BIN, TCPSink, free_port, read_text, run_tests, stop_process, wait_for_log, wait_until

quarntest.require("curl")


QUARNFILE = """{
	admin off
}

:%(port)d {
	bind 127.0.0.1
	log {
		output file %(dir)s/logs/access.log {
			mode 0640
		}
		format filter {
			wrap json {
				time_format rfc3339
			}
			fields {
				request>headers>Cookie delete
				request>headers>Authorization replace REDACTED
				request>remote_ip ip_mask 16 32
				request>uri query {
					hash token
				}
			}
		}
	}
	respond "ok"
}

:%(port2)d {
	bind 127.0.0.1
	log {
		output net tcp/127.0.0.1:%(sink)d
		format json
	}
	respond "net"
}
"""


class LogQuarnfileTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-logqf-")

    def test_filtered_file_and_network_logs(self):
        sink = TCPSink()
        self.addCleanup(sink.close)
        port, port2 = free_port(), free_port()
        qf = os.path.join(self.dir, "Quarnfile")
        with open(qf, "w") as f:
            f.write(QUARNFILE % {"port": port, "port2": port2, "dir": self.dir, "sink": sink.port})
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        env.pop("QUARN_ADMIN", None)
        err_path = os.path.join(self.dir, "stderr.log")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([BIN, "run", "--config", qf], env=env, stdout=subprocess.DEVNULL, stderr=err,
                                    cwd=self.dir)
        self.addCleanup(stop_process, proc)
        wait_for_log(err_path, r'"msg":"serving initial configuration"', proc)

        out = subprocess.run(["curl", "-s", "--max-time", "10", "-H", "Cookie: sid=secret",
                              "-H", "Authorization: Bearer abc", "-H", "X-Keep: yes",
                              "http://127.0.0.1:%d/p?token=s3cret&a=1" % port], capture_output=True, check=True)
        self.assertEqual(out.stdout.decode(), "ok")
        out = subprocess.run(["curl", "-s", "--max-time", "10", "http://127.0.0.1:%d/net" % port2],
                             capture_output=True, check=True)
        self.assertEqual(out.stdout.decode(), "net")

        path = os.path.join(self.dir, "logs", "access.log")
        entries = []

        def logged():
            try:
                entries[:] = [json.loads(line) for line in read_text(path).splitlines() if line.strip()]
            except (FileNotFoundError, ValueError):
                return False
            return any(e.get("msg") == "handled request" for e in entries)
        wait_until(logged, "the access entry in the file")
        e = [e for e in entries if e.get("msg") == "handled request"][0]
        req = e["request"]
        self.assertNotIn("Cookie", req["headers"])
        self.assertEqual(req["headers"]["Authorization"], "REDACTED")
        self.assertEqual(req["headers"]["X-Keep"], ["yes"])
        self.assertEqual(req["remote_ip"], "127.0.0.0")
        self.assertNotIn("s3cret", req["uri"])
        self.assertRegex(req["uri"], r"^/p\?a=1&token=[0-9a-f]{8}$", "re-encoded with sorted keys")
        self.assertRegex(e["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$", "rfc3339 time")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)

        def delivered():
            return any(json.loads(line).get("request", {}).get("uri") == "/net"
                       for line in sink.text().splitlines() if line.strip().startswith("{"))
        wait_until(delivered, "the access entry at the TCP sink")


if __name__ == "__main__":
    run_tests()
