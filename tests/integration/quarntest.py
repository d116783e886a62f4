"""What the integration tests share: where the built programs are, the outside
programs a test needs (a skip for CTest when one is missing), the ports servers
choose for themselves, and waiting for loopback ports to open or close."""
import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("QUARN_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build"))
BIN = os.environ.get("QUARN_BIN") or os.path.join(BUILD, "quarn")
BENCH_SERVER = os.path.join(BUILD, "bench", "quarn-bench-server")


# CTest's SKIP_RETURN_CODE for every integration script (tests/integration/CMakeLists.txt).
SKIP = 77


def require(*programs, modules=()):
    """Ends the script with a skip when an outside program (or Python module) it starts
    is missing. CMake labels every script that calls this "peer"."""
    missing = [p for p in programs if shutil.which(p) is None]
    missing += [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        print("skip: missing " + ", ".join(missing))
        sys.exit(SKIP)


def run_tests(**kwargs):
    """unittest.main, except that a run whose every test was skipped reports a skip."""
    result = unittest.main(exit=False, **kwargs).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP)
    sys.exit(0)


def wait_until(cond, what, timeout=20):
    """Waits until cond() holds; fails with what when the time runs out."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def _cleanup_of(test):
    """addCleanup of a TestCase, or addClassCleanup when test is its class (setUpClass)."""
    return test.addClassCleanup if isinstance(test, type) else test.addCleanup


def temp_dir(test, prefix):
    """A new directory whose name starts with prefix, removed with all it holds once
    test is done; test is the TestCase (setUp or a test) or its class (setUpClass).
    The removal is registered at once, so it runs too when the set-up fails half way,
    and after tearDown and every clean-up registered later: a server started in the
    directory is stopped before its files go."""
    d = tempfile.mkdtemp(prefix=prefix)
    _cleanup_of(test)(shutil.rmtree, d, True)
    return d


def temp_file(test, prefix, suffix=""):
    """The path of a new empty file whose name starts with prefix, removed once test
    is done (as temp_dir)."""
    fd, path = tempfile.mkstemp(prefix=prefix, suffix=suffix)
    os.close(fd)
    _cleanup_of(test)(_remove_file, path)
    return path


def _remove_file(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def wait_for_log(path, pattern, proc=None, timeout=20):
    """The first match of pattern in the file at path, once it is written there; fails
    when proc exits first or the time runs out."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, "rb") as f:
                m = regex.search(f.read().decode(errors="replace"))
            if m:
                return m
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            raise AssertionError("%s exited with %d before logging %r" % (proc.args[0], proc.returncode, pattern))
        if time.monotonic() > deadline:
            raise AssertionError("no %r in %s" % (pattern, path))
        time.sleep(0.02)


def start_bench_server(log_path, *args):
    """Starts the bench server on a port of its own choosing; gives (process, port). A
    server that does not come up is stopped before the failure is raised."""
    log = open(log_path, "wb")
    proc = subprocess.Popen([BENCH_SERVER, "--addr", "127.0.0.1:0", *args], stderr=log)
    log.close()
    try:
        m = wait_for_log(log_path, r"listening on 127\.0\.0\.1:(\d+)", proc)
    except BaseException:
        stop_process(proc)
        raise
    return proc, int(m.group(1))


def admin_port(log_path, proc, timeout=20):
    """The port `quarn run` bound for its admin endpoint (configured with port 0), as
    it logged it."""
    m = wait_for_log(log_path, r'"msg":"admin endpoint started"[^\n]*"bound_address":"[^"]*:(\d+)"', proc, timeout)
    return int(m.group(1))


def wait_port(port, timeout=10):
    """True once something accepts on 127.0.0.1:port."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def port_closed(port, timeout=10):
    """True once nothing accepts on 127.0.0.1:port any more."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            time.sleep(0.05)
        except OSError:
            return True
    return False


def validate_json(cfg):
    """Runs `quarn validate` on the JSON configuration cfg in a scratch directory;
    returns (exit status, stderr and stdout)."""
    with tempfile.TemporaryDirectory(prefix="quarn-validate-") as d:
        path = os.path.join(d, "config.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(d, "cfg"), XDG_DATA_HOME=os.path.join(d, "data"))
        p = subprocess.run([BIN, "validate", "--config", path], capture_output=True, env=env, cwd=d, timeout=60)
    return p.returncode, p.stderr.decode() + p.stdout.decode()


def curl(port, path, *args):
    """(status, headers lower-cased, body) of one curl request to 127.0.0.1:port."""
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
def free_port():
    """A loopback TCP port that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(proc, timeout=20):
    """Ends proc with SIGTERM (SIGKILL when it takes longer than timeout)."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class TCPSink:
    """A TCP listener on loopback (on port, or one of its own choosing) that keeps
    every byte it receives; close() drops the listener and its connections."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.data = b""
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode(errors="replace")

    def close(self):
        # shutdown wakes the accepting thread: a bare close would leave the socket
        # listening until accept returns.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()


def start_quarn_json(test, directory, config, env=None, stdout=subprocess.DEVNULL):
    """Runs `quarn run` on the JSON configuration config (one server listening on
    127.0.0.1:0) in directory; stops it when the test ends. Gives (process, port of
    the listener, path of its standard error)."""
    path = os.path.join(directory, "site.json")
    with open(path, "w") as f:
        json.dump(config, f)
    if env is None:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(directory, "cfg"),
                   XDG_DATA_HOME=os.path.join(directory, "data"))
    err_path = os.path.join(directory, "stderr.log")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=stdout, stderr=err, cwd=directory)
    test.addCleanup(stop_process, proc)
    m = wait_for_log(err_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"', proc)
    wait_for_log(err_path, r'"msg":"server running"', proc)
    return proc, int(m.group(1)), err_path
