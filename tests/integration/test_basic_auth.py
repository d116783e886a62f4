"""basic_auth against `quarn run` on a Quarnfile: hashes made by `quarn hash-password` and
by other tools (htpasswd -B, the argon2 command) verify, anything else gets 401 with the
realm. `quarn hash-password` reads from its flag, from standard input and from a terminal
without echo, and puts the terminal back when interrupted."""
import os
import pty
import select
import signal
import subprocess
import termios
import time
import unittest

import quarntest
from quarntest import BIN, run_tests, wait_for_log

quarntest.require("curl", "htpasswd", "argon2")

ARGON_FAST = ["--argon2id-time", "1", "--argon2id-memory", "1024"]


def hash_password(*args, stdin=None):
    p = subprocess.run([BIN, "hash-password", *args], input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def curl(port, path, *args):
    """(status, headers lower-cased, body) of one curl request."""
    cmd = ["curl", "-s", "-D", "-", "--max-time", "10", "-w", "\n--end--%{http_code}", *args,
           "http://127.0.0.1:%d%s" % (port, path)]
    out = subprocess.run(cmd, capture_output=True).stdout.decode()
    out, _, code = out.rpartition("\n--end--")
    head, _, body = out.partition("\r\n\r\n")
    hdrs = {}
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return int(code), hdrs, body


class HashPasswordTest(unittest.TestCase):
    def test_flag_and_standard_input(self):
        code, out, _ = hash_password("--plaintext", "s3cret")
        self.assertEqual(code, 0)
        self.assertEqual(len(out.splitlines()), 1)
        self.assertTrue(out.startswith("$2a$14$"), out)
        code, out, _ = hash_password("--plaintext", "x", "--bcrypt-cost", "40")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("$2a$14$"), out)
        code, out, _ = hash_password("--algorithm", "argon2id", stdin=b"no newline at end")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("$argon2id$v=19$m=47104,t=1,p=1$"), out)

    def test_refusals(self):
        cases = [
            ((), b"\n", "plaintext is required"),
            (("--algorithm", "md5", "--plaintext", "x"), None, "unrecognized hash algorithm: md5"),
            (("--plaintext", "a" * 73), None, "bcrypt: password length exceeds 72 bytes"),
            (("--algorithm", "argon2id", "--argon2id-time", "0", "--plaintext", "x"), None, "time (passes) 0"),
            (("--algorithm", "argon2id", "--argon2id-threads", "256", "--plaintext", "x"), None, "out of range"),
        ]
        for args, stdin, want in cases:
            code, out, err = hash_password(*args, stdin=stdin)
            self.assertEqual(code, 1, args)
            self.assertEqual(out, "", args)
            self.assertIn(want, err, args)

    def run_on_terminal(self, script):
        """Runs hash-password on a new terminal; script(master) types into it. Gives the
        exit status, everything the terminal showed, and whether echo was on afterwards."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([BIN, "hash-password", "--bcrypt-cost", "4"], stdin=slave, stdout=slave,
                                stderr=slave, start_new_session=True,
                                preexec_fn=lambda: __import__("fcntl").ioctl(0, termios.TIOCSCTTY, 0))
        shown = b""

        def read_until(text, timeout=20):
            nonlocal shown
            deadline = time.monotonic() + timeout
            while text not in shown:
                r, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
                if not r:
                    raise AssertionError("no %r on the terminal; saw %r" % (text, shown))
                try:
                    shown += os.read(master, 1024)
                except OSError:
                    break
        script(master, read_until)
        code = proc.wait(timeout=30)
        try:
            while select.select([master], [], [], 0.2)[0]:
                shown += os.read(master, 1024)
        except OSError:
            pass
        echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.close(master)
        os.close(slave)
        return code, shown.decode(errors="replace"), echo

    def test_terminal_prompt_without_echo(self):
        def script(m, read_until):
            read_until(b"Enter password: ")
            os.write(m, b"typed-secret\n")
            read_until(b"Confirm password: ")
            os.write(m, b"typed-secret\n")
            read_until(b"$2a$04$")
        code, shown, echo = self.run_on_terminal(script)
        self.assertEqual(code, 0, shown)
        self.assertNotIn("typed-secret", shown)
        self.assertIn("$2a$04$", shown)
        self.assertTrue(echo)

    def test_mismatch_and_interrupt_restore_the_terminal(self):
        def mismatch(m, read_until):
            read_until(b"Enter password: ")
            os.write(m, b"one\n")
            read_until(b"Confirm password: ")
            os.write(m, b"two\n")
        code, shown, echo = self.run_on_terminal(mismatch)
        self.assertEqual(code, 1)
        self.assertIn("password does not match", shown)
        self.assertTrue(echo)

        for sig in (b"\x03", b"\x1c"):  # ^C (SIGINT) and ^\ (SIGQUIT) at the prompt
            def interrupt(m, read_until):
                read_until(b"Enter password: ")
                os.write(m, b"half")
                time.sleep(0.2)
                os.write(m, sig)
            code, shown, echo = self.run_on_terminal(interrupt)
            self.assertEqual(code, 1, sig)
            self.assertTrue(echo, "echo left off after %r" % sig)


SITE = """{
	admin off
}

:0 {
	bind 127.0.0.1
	basic_auth /bcrypt/* {
		alice %(alice)s
		bob %(bob)s
	}
	basic_auth /argon/* argon2id "Argon Area" {
		carol %(carol)s
		dave %(dave)s
	}
	respond "hello {http.auth.user.id}"
}
"""


class BasicAuthSiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = quarntest.temp_dir(cls, "quarn-auth-")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, "cfg"), XDG_DATA_HOME=os.path.join(cls.dir, "data"))
        code, alice, _ = hash_password("--plaintext", "alice-pw", "--bcrypt-cost", "4")
        assert code == 0
        bob = subprocess.run(["htpasswd", "-nbB", "-C", "4", "bob", "bob-pw"], capture_output=True,
                             check=True).stdout.decode().strip().split(":", 1)[1]
        carol = subprocess.run(["argon2", "saltsaltsalt", "-id", "-t", "2", "-k", "2048", "-p", "2", "-e"],
                               input=b"carol-pw", capture_output=True, check=True).stdout.decode().strip()
        code, dave, _ = hash_password("--algorithm", "argon2id", *ARGON_FAST, stdin=b"dave-pw\n")
        assert code == 0
        cls.quarnfile = os.path.join(cls.dir, "Quarnfile")
        with open(cls.quarnfile, "w") as f:
            f.write(SITE % {"alice": alice.strip(), "bob": bob, "carol": carol, "dave": dave.strip()})
        cls.log_path = os.path.join(cls.dir, "stderr.log")
        with open(cls.log_path, "wb") as log:
            cls.proc = subprocess.Popen([BIN, "run", "--config", cls.quarnfile], env=env, stdout=subprocess.DEVNULL,
                                        stderr=log, cwd=cls.dir)
        # Stopped once the class is done, also when it never comes up.
        cls.addClassCleanup(cls.proc.wait)
        cls.addClassCleanup(cls.proc.kill)
        m = wait_for_log(cls.log_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"', cls.proc)
        cls.port = int(m.group(1))

    def test_accounts(self):
        cases = [
            ("/bcrypt/x", None, 401, 'Basic realm="restricted"', ""),
            ("/bcrypt/x", "alice:alice-pw", 200, None, "hello alice"),
            ("/bcrypt/x", "bob:bob-pw", 200, None, "hello bob"),
            ("/bcrypt/x", "alice:bob-pw", 401, 'Basic realm="restricted"', ""),
            # An unknown user goes through the fake hash and is refused the same way.
            ("/bcrypt/x", "mallory:alice-pw", 401, 'Basic realm="restricted"', ""),
            ("/argon/x", None, 401, 'Basic realm="Argon Area"', ""),
            ("/argon/x", "carol:carol-pw", 200, None, "hello carol"),
            ("/argon/x", "dave:dave-pw", 200, None, "hello dave"),
            ("/argon/x", "dave:Dave-pw", 401, 'Basic realm="Argon Area"', ""),
            ("/argon/x", "nobody:dave-pw", 401, 'Basic realm="Argon Area"', ""),
            ("/open", None, 200, None, "hello {http.auth.user.id}"),
        ]
        for path, creds, status, challenge, body in cases:
            args = ["-u", creds] if creds else []
            for _ in range(2):  # the second answer comes from the cache
                got_status, hdrs, got_body = curl(self.port, path, *args)
                self.assertEqual(got_status, status, (path, creds))
                self.assertEqual(hdrs.get("www-authenticate"), challenge, (path, creds))
                if status == 200:
                    self.assertEqual(got_body, body, (path, creds))


if __name__ == "__main__":
    run_tests()
