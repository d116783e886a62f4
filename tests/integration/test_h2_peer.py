"""HTTP/2 server against real peers on loopback: curl (TLS by ALPN, h2c by
prior knowledge and by Upgrade), nghttp, h2load, and raw frames written with
python3-h2's framing library for protocol violations."""

import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

import quarntest

quarntest.require("curl", "nghttp", "h2load", "openssl", modules=("hpack", "hyperframe"))

from hpack import Encoder  # noqa: E402 (after the check that it is there)
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FAILURES = []

# Error codes (RFC 9113, section 7).
NO_ERROR, PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, FRAME_SIZE_ERROR = 0, 1, 3, 5, 6


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def start_server(tmp, *args):
    return quarntest.start_bench_server(os.path.join(tmp, "server-%d.log" % len(os.listdir(tmp))), *args)


def curl(*args, data=None):
    r = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, input=data)
    return r


def read_frame(sock, buf):
    """Reads one frame; returns (frame, rest) or (None, b"") at EOF."""
    while len(buf) < 9:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    length = int.from_bytes(buf[:3], "big")
    while len(buf) < 9 + length:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    f, n = Frame.parse_frame_header(memoryview(buf[:9]))
    f.parse_body(memoryview(buf[9:9 + length]))
    return f, buf[9 + length:]


def frames_until_close(sock, timeout=5.0):
    sock.settimeout(timeout)
    out, buf = [], b""
    try:
        while True:
            f, buf = read_frame(sock, buf)
            if f is None:
                break
            out.append(f)
    except (socket.timeout, ConnectionResetError):
        pass
    return out


def request_headers(path="/", end_stream=True, sid=1, extra=()):
    enc = Encoder()
    h = HeadersFrame(sid)
    h.data = enc.encode([(":method", "GET" if end_stream else "POST"), (":scheme", "http"),
                         (":authority", "127.0.0.1"), (":path", path), *extra])
    h.flags.add("END_HEADERS")
    if end_stream:
        h.flags.add("END_STREAM")
    return h


def raw_session(port, frames, read_first=False):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(PREFACE + SettingsFrame(0).serialize())
    got = []
    if read_first:
        # Let the first request finish before the violation.
        s.settimeout(5)
        buf = b""
        s.sendall(frames[0].serialize())
        while True:
            f, buf = read_frame(s, buf)
            if f is None:
                break
            got.append(f)
            if isinstance(f, DataFrame) and "END_STREAM" in f.flags:
                break
        frames = frames[1:]
    for f in frames:
        s.sendall(f if isinstance(f, bytes) else f.serialize())
    got += frames_until_close(s, timeout=3)
    s.close()
    return got


def goaway_codes(frames):
    return [f.error_code for f in frames if isinstance(f, GoAwayFrame)]


def rst_codes(frames, sid):
    return [f.error_code for f in frames if isinstance(f, RstStreamFrame) and f.stream_id == sid]


def test_peers(tls_port, h2c_port, tmp):
    # (what, curl arguments, expected HTTP version)
    cases = [
        ("TLS ALPN h2", ["-k", "--http2", "https://127.0.0.1:%d/" % tls_port], "2"),
        ("TLS ALPN http/1.1", ["-k", "--http1.1", "https://127.0.0.1:%d/" % tls_port], "1.1"),
        ("h2c prior knowledge", ["--http2-prior-knowledge", "http://127.0.0.1:%d/" % h2c_port], "2"),
        ("h2c upgrade", ["--http2", "http://127.0.0.1:%d/" % h2c_port], "2"),
        ("HTTP/1.1 on the h2c port", ["--http1.1", "http://127.0.0.1:%d/" % h2c_port], "1.1"),
        ("HTTP/1.0 on the h2c port", ["--http1.0", "http://127.0.0.1:%d/" % h2c_port], "1.1"),
    ]
    for what, args, version in cases:
        r = curl("-w", "\n%{http_version} %{http_code}", *args)
        out = r.stdout.decode()
        check(r.returncode == 0 and out == "Hello, world!\n\n%s 200" % version,
              "%s: got %r (rc %d, %s)" % (what, out, r.returncode, r.stderr.decode()))

    # Uploads bigger than every window go through flow control both ways.
    body = os.urandom(3 << 20)
    for what, args in [("TLS", ["-k", "--http2", "https://127.0.0.1:%d/echo" % tls_port]),
                       ("h2c", ["--http2-prior-knowledge", "http://127.0.0.1:%d/echo" % h2c_port])]:
        r = curl("--data-binary", "@-", "-D", os.path.join(tmp, "hdr"), *args, data=body)
        hdr = open(os.path.join(tmp, "hdr")).read().lower()
        check(r.returncode == 0 and r.stdout == body, "%s echo of 3 MiB: rc %d, %d bytes back" %
              (what, r.returncode, len(r.stdout)))
        check("x-body-length: %d" % len(body) in hdr, "%s echo header: %r" % (what, hdr))

    # nghttp: TLS and h2c, several requests multiplexed on one connection.
    for what, url in [("TLS", "https://127.0.0.1:%d/" % tls_port), ("h2c", "http://127.0.0.1:%d/" % h2c_port),
                      ("h2c upgrade", "-u http://127.0.0.1:%d/" % h2c_port)]:
        r = subprocess.run(["nghttp", "-n", "-s", "-t", "10", *url.split(), url.split()[-1] + "a",
                            url.split()[-1] + "b"], capture_output=True, timeout=20)
        out = r.stdout.decode()
        check(r.returncode == 0 and out.count(" 200 ") >= 3 if "-u" not in url else r.returncode == 0,
              "nghttp %s: rc %d\n%s%s" % (what, r.returncode, out, r.stderr.decode()))

    # h2load: many streams on many connections all succeed.
    r = subprocess.run(["h2load", "-n", "2000", "-c", "10", "-m", "10", "https://127.0.0.1:%d/" % tls_port],
                       capture_output=True, timeout=60)
    out = r.stdout.decode()
    check("2000 succeeded, 0 failed" in out, "h2load: %s" % out)


def test_bad_preface(tls_port, h2c_port):
    # Over TLS with ALPN h2 the bytes must be the preface: GOAWAY otherwise.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", tls_port)), server_hostname="localhost")
    check(s.selected_alpn_protocol() == "h2", "ALPN: %r" % s.selected_alpn_protocol())
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + b"\0" * 64)
    got = frames_until_close(s, timeout=3)
    s.close()
    check(goaway_codes(got) == [PROTOCOL_ERROR], "bad preface over TLS: frames %r" % got)
    # Cleartext: what is not the preface is HTTP/1, answered as a bad request.
    for raw in [b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", b"GET / HTTP/1.0\r\n\r\n"]:
        s = socket.create_connection(("127.0.0.1", h2c_port))
        s.settimeout(5)
        s.sendall(raw)
        resp = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                resp += chunk
        except socket.timeout:
            pass
        s.close()
        want = b"HTTP/1.1 200" if raw.startswith(b"GET") else b"HTTP/1.1 "
        check(resp.startswith(want) and (raw.startswith(b"GET") or b" 200 " not in resp.split(b"\r\n")[0]),
              "h2c port, %r: %r" % (raw, resp[:80]))


def test_protocol_errors(port):
    big = DataFrame(1)
    big.data = b"x" * 20000  # over the 16384 maximum frame size we announce
    late = DataFrame(1)
    late.data = b"late"
    wu_conn = WindowUpdateFrame(0)
    wu_conn.window_increment = 0x7fffffff
    wu_stream = WindowUpdateFrame(1)
    wu_stream.window_increment = 0x7fffffff
    wu_zero = WindowUpdateFrame(0)
    wu_zero.window_increment = 0
    upper = request_headers(extra=[("X-Upper", "bad")])

    # (what, frames, finish first request, expected GOAWAY codes, expected RST_STREAM codes on 1)
    cases = [
        ("oversized DATA frame", [request_headers(end_stream=False, path="/echo"), big], False,
         [FRAME_SIZE_ERROR], None),
        ("DATA on a closed stream", [request_headers(), late], True, [STREAM_CLOSED], None),
        ("connection window overflow", [wu_conn, wu_conn], False, [FLOW_CONTROL_ERROR], None),
        ("zero window increment", [wu_zero], False, [PROTOCOL_ERROR], None),
        ("stream window overflow", [request_headers(end_stream=False, path="/echo"), wu_stream, wu_stream],
         False, None, [FLOW_CONTROL_ERROR]),
        ("uppercase header name", [upper], False, None, [PROTOCOL_ERROR]),
    ]
    for what, frames, first, want_goaway, want_rst in cases:
        got = raw_session(port, frames, read_first=first)
        if want_goaway is not None:
            check(goaway_codes(got) == want_goaway, "%s: GOAWAY codes %r, frames %r" %
                  (what, goaway_codes(got), got))
        if want_rst is not None:
            check(rst_codes(got, 1) == want_rst, "%s: RST_STREAM codes %r, frames %r" %
                  (what, rst_codes(got, 1), got))
        # The server goes on serving.
        r = curl("--http2-prior-knowledge", "http://127.0.0.1:%d/" % port)
        check(r.stdout == b"Hello, world!\n", "%s: server unusable afterwards: %r" % (what, r.stderr))

    # A peer that stalls mid-frame does not hang the server for others.
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(PREFACE + SettingsFrame(0).serialize() + b"\x00\x00\x10\x01")
    r = curl("--http2-prior-knowledge", "http://127.0.0.1:%d/" % port)
    check(r.stdout == b"Hello, world!\n", "stalled peer blocks others")
    s.close()


def main():
    tmp = tempfile.mkdtemp(prefix="quarn-h2-peer-")
    procs = []
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", os.path.join(tmp, "key.pem"), "-out", os.path.join(tmp, "cert.pem"),
                        "-days", "1", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
        logs = os.path.join(tmp, "logs")
        os.mkdir(logs)
        p1, tls_port = start_server(logs, "--tls-cert", os.path.join(tmp, "cert.pem"),
                                    "--tls-key", os.path.join(tmp, "key.pem"))
        procs.append(p1)
        p2, h2c_port = start_server(logs, "--h2c")
        procs.append(p2)
        test_peers(tls_port, h2c_port, tmp)
        test_bad_preface(tls_port, h2c_port)
        test_protocol_errors(h2c_port)
        for p in procs:
            check(p.poll() is None, "server exited with %r" % p.poll())
    finally:
        for p in procs:
            p.terminate()
            p.wait(5)
        shutil.rmtree(tmp, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
