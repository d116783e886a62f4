"""Opens N keep-alive connections, sends one request on each, reads each
response, then holds them idle until killed (bench/compare_http1.sh).

usage: idle_conns.py PORT N READY_FILE
"""
import resource
import selectors
import socket
import sys
import time


def main():
    port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 100)), hard))
    req = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    sel = selectors.DefaultSelector()
    socks = []
    pending = 0
    for i in range(n):
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.sendall(req)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
        pending += 1
        # Drain responses as we go so that the accept queue never overflows.
        if i % 200 == 199:
            pending -= drain(sel, 0)
    deadline = time.time() + 60
    while pending > 0 and time.time() < deadline:
        pending -= drain(sel, 0.5)
    if pending > 0:
        print("idle_conns: %d responses missing" % pending, file=sys.stderr)
        sys.exit(1)
    open(ready, "w").close()
    while True:
        time.sleep(3600)


def drain(sel, timeout):
    done = 0
    for key, _ in sel.select(timeout):
        data = key.fileobj.recv(4096)
        if data:
            done += 1
            sel.unregister(key.fileobj)
    return done


if __name__ == "__main__":
    main()
