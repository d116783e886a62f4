"""The rolling file writer rotates at clock marks: `quarn run` with an access log whose
file writer has a mark at every minute of the hour rotates at the next full minute,
without a request to trigger it; the backup (named for a time rotation) holds the
lines written before the mark, the new file the ones after, none lost. Waits for the
next minute, so it takes up to a minute."""
import glob
import gzip
import json
import os
import subprocess
import time
import unittest

import quarntest
from quarntest import read_text, run_tests, start_quarn_json, wait_until

quarntest.require("curl")


class RollMarksTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-rollmarks-")

    def get(self, path):
        out = subprocess.run(["curl", "-s", "--max-time", "10", "http://127.0.0.1:%d%s" % (self.port, path)],
                             capture_output=True, check=True)
        self.assertEqual(out.stdout.decode(), "ok")

    def test_rotates_at_the_next_minute_mark(self):
        # Too close to a minute mark, the first lines could land on either side.
        while time.time() % 60 > 50:
            time.sleep(0.5)
        log_path = os.path.join(self.dir, "logs", "access.log")
        config = {
            "admin": {"disabled": True},
            "logging": {"logs": {
                "access": {"writer": {"output": "file", "filename": log_path, "roll_minutes": list(range(60)),
                                      "roll_size_mb": 100},
                           "encoder": {"format": "json"}, "include": ["http.log.access"]},
                "default": {"exclude": ["http.log.access"]},
            }},
            "apps": {"http": {"servers": {"srv0": {
                "listen": ["127.0.0.1:0"], "logs": {},
                "routes": [{"handle": [{"handler": "static_response", "body": "ok"}]}]}}}},
        }
        _, self.port, _ = start_quarn_json(self, self.dir, config)

        for i in range(5):
            self.get("/before%d" % i)
        wait_until(lambda: read_text(log_path).count("/before") == 5, "the first lines in the file")

        logs_dir = os.path.dirname(log_path)

        def backups():
            return [p for p in glob.glob(os.path.join(logs_dir, "access-*")) if "-time" in os.path.basename(p)]
        wait_until(lambda: backups(), "a backup made at the minute mark", timeout=75)
        for i in range(3):
            self.get("/after%d" % i)
        wait_until(lambda: read_text(log_path).count("/after") == 3, "the later lines in the new file")

        def backup_text():
            # While compression runs the plain backup may vanish or the gzip be partial.
            try:
                b = sorted(backups(), key=lambda p: not p.endswith(".gz"))[0]
                with open(b, "rb") as f:
                    data = f.read()
                return (gzip.decompress(data) if b.endswith(".gz") else data).decode()
            except (OSError, EOFError, IndexError):
                return ""
        # Compression runs in the background; read the backup once it is complete.
        wait_until(lambda: backup_text().count("/before") == 5, "the first lines in the backup")
        self.assertEqual(backup_text().count("/after"), 0)
        current = read_text(log_path)
        self.assertEqual(current.count("/before"), 0)
        for line in current.splitlines() + backup_text().splitlines():
            json.loads(line)  # every line whole


if __name__ == "__main__":
    run_tests()
