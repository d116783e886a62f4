"""What the integration tests share: where the built programs are, and waiting
for loopback ports to open or close."""
import os
import socket
import time

BUILD = os.environ.get("QUARN_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build"))
BIN = os.environ.get("QUARN_BIN") or os.path.join(BUILD, "quarn")
BENCH_SERVER = os.path.join(BUILD, "bench", "quarn-bench-server")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
