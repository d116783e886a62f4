"""Opens N keep-alive connections, sends one request on each, reads each
response, then holds them idle until killed (the idle-memory cases of
bench/compare_http1.sh and bench/compare_h2.sh).

usage: idle_conns.py PORT N READY_FILE [http1|h2c]
"""
import resource
import selectors
import socket
import sys
import time


def main():
    port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    mode = sys.argv[4] if len(sys.argv) > 4 else "http1"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 100)), hard))
    socks = open_http1(port, n) if mode == "http1" else open_h2c(port, n)
    if socks is None:
        sys.exit(1)
    open(ready, "w").close()
    while True:
        time.sleep(3600)


def open_http1(port, n):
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
        return None
    return socks


def drain(sel, timeout):
    done = 0
    for key, _ in sel.select(timeout):
        data = key.fileobj.recv(4096)
        if data:
            done += 1
            sel.unregister(key.fileobj)
    return done


def open_h2c(port, n):
    """HTTP/2 by prior knowledge: one GET answered on each session, which then
    stays open with its settings exchanged."""
    import h2.config
    import h2.connection
    import h2.events
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), 10)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"),
                              (":authority", "127.0.0.1")], end_stream=True)
        s.sendall(conn.data_to_send())
        done = False
        while not done:
            data = s.recv(65536)
            if not data:
                print("idle_conns: a session closed before its response", file=sys.stderr)
                return None
            for ev in conn.receive_data(data):
                if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    done = True
            out = conn.data_to_send()
            if out:
                s.sendall(out)
        socks.append(s)
    return socks


if __name__ == "__main__":
    main()
