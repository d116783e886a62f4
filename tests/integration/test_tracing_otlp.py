"""Tracing and OTLP export end to end: `quarn run` with a `tracing` handler and the
`http` app's metrics exported over OTLP/HTTP to a small receiver on loopback. A curl
request carrying a W3C traceparent continues that trace: the response and the access
log carry the trace and span IDs, the exported span has the parent's trace ID, the
server span's attributes and the resource attributes, and the metrics arrive with
the quarn_http_* families. The protobuf bodies are checked with our own reader and,
when protoc is installed, with `protoc --decode_raw`."""
import gzip
import http.server
import json
import os
import shutil
import subprocess
import threading
import time
import unittest

import quarntest
from quarntest import BIN, free_port, read_text, run_tests, stop_process, wait_for_log, wait_until

quarntest.require("curl")

TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT = "00f067aa0ba902b7"
TRACEPARENT = "00-%s-%s-01" % (TRACE, PARENT)


# ---- a protobuf wire reader (enough for the OTLP messages) ----

def decode(buf):
    """The fields of one message: a list of (number, wire type, value)."""
    out, i = [], 0

    def varint():
        nonlocal i
        shift = v = 0
        while True:
            b = buf[i]
            i += 1
            v |= (b & 0x7F) << shift
            if not b & 0x80:
                return v
            shift += 7

    while i < len(buf):
        tag = varint()
        num, wire = tag >> 3, tag & 7
        if wire == 0:
            out.append((num, wire, varint()))
        elif wire == 1:
            out.append((num, wire, int.from_bytes(buf[i:i + 8], "little")))
            i += 8
        elif wire == 5:
            out.append((num, wire, int.from_bytes(buf[i:i + 4], "little")))
            i += 4
        elif wire == 2:
            n = varint()
            if i + n > len(buf):
                raise ValueError("length beyond the message")
            out.append((num, wire, bytes(buf[i:i + n])))
            i += n
        else:
            raise ValueError("wire type %d" % wire)
    return out


def fields(msg, num):
    return [v for n, _, v in msg if n == num]


def one(msg, num):
    vals = fields(msg, num)
    assert len(vals) == 1, "field %d appears %d times" % (num, len(vals))
    return vals[0]


def any_value(raw):
    m = decode(raw)
    for num, _, v in m:
        if num == 1:
            return v.decode()
        if num in (2, 3):
            return v
    return None


def attributes(msg, num):
    out = {}
    for kv in fields(msg, num):
        kvm = decode(kv)
        out[one(kvm, 1).decode()] = any_value(one(kvm, 2))
    return out


def spans_of(body):
    """(resource attributes, span) pairs of an ExportTraceServiceRequest."""
    out = []
    for rs in fields(decode(body), 1):
        rsm = decode(rs)
        res = attributes(decode(one(rsm, 1)), 1)
        for ss in fields(rsm, 2):
            for sp in fields(decode(ss), 2):
                s = decode(sp)
                out.append((res, {
                    "trace_id": one(s, 1).hex(), "span_id": one(s, 2).hex(),
                    "parent_span_id": fields(s, 4)[0].hex() if fields(s, 4) else "",
                    "name": one(s, 5).decode(), "kind": one(s, 6), "start": one(s, 7), "end": one(s, 8),
                    "attributes": attributes(s, 9), "flags": one(s, 16)}))
    return out


def metric_names(body):
    """(resource attributes, metric names) of an ExportMetricsServiceRequest."""
    res, names = {}, set()
    for rm in fields(decode(body), 1):
        rmm = decode(rm)
        res = attributes(decode(one(rmm, 1)), 1)
        for sm in fields(rmm, 2):
            for m in fields(decode(sm), 2):
                names.add(one(decode(m), 1).decode())
    return res, names


class Receiver:
    """An OTLP/HTTP receiver on 127.0.0.1: keeps every POST (path, lower-cased headers,
    body decompressed)."""

    def __init__(self, test):
        self.posts = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                with receiver.lock:
                    receiver.posts.append((self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)

    def bodies(self, path):
        with self.lock:
            return [(h, b) for p, h, b in self.posts if p == path]


class TracingTest(unittest.TestCase):
    def setUp(self):
        self.dir = quarntest.temp_dir(self, "quarn-tracing-")
        self.proc = None
        self.addCleanup(self.stop)

    def stop(self):
        stop_process(self.proc)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
        env.update({"XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"), "XDG_DATA_HOME": os.path.join(self.dir, "data")})
        env.pop("QUARN_ADMIN", None)
        env.update(extra)
        return env

    def start(self, env, metrics=True, tracing=None):
        tracing = tracing or {"handler": "tracing", "span": "{http.request.method} {http.request.uri.path}",
                              "span_attributes": {"tenant": "{http.request.header.X-Tenant}"}}
        srv = {"listen": ["127.0.0.1:0"], "logs": {},
               "routes": [{"handle": [tracing, {
                   "handler": "static_response",
                   "headers": {"X-Trace-Id": ["{http.vars.trace_id}"], "X-Span-Id": ["{http.vars.span_id}"]},
                   "body": "upstream-traceparent={http.request.header.traceparent}"}]}]}
        http_app = {"servers": {"srv0": srv}}
        if metrics:
            http_app["metrics"] = {"otlp": True}
        config = {
            "admin": {"disabled": True},
            "logging": {"logs": {
                "access": {"writer": {"output": "stdout"}, "include": ["http.log.access"]},
                "default": {"exclude": ["http.log.access"]},
            }},
            "apps": {"http": http_app},
        }
        path = os.path.join(self.dir, "site.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "run", "--config", path], env=env, stdout=out, stderr=err, cwd=self.dir)
        m = wait_for_log(self.err_path, r'"msg":"port 0 listener"[^\n]*"actual_address":"127\.0\.0\.1:(\d+)"',
                         self.proc)
        self.port = int(m.group(1))
        wait_for_log(self.err_path, r'"msg":"server running"', self.proc)

    def get(self, path, *headers):
        args = ["curl", "-s", "-D", "-", "--max-time", "10"]
        for h in headers:
            args += ["-H", h]
        out = subprocess.run(args + ["http://127.0.0.1:%d%s" % (self.port, path)], capture_output=True,
                             check=True).stdout.decode()
        head, _, body = out.partition("\r\n\r\n")
        lines = head.split("\r\n")
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        return int(lines[0].split()[1]), hdrs, body

    def access_entry(self, uri):
        found = []

        def has():
            for line in read_text(self.out_path).splitlines():
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if e.get("request", {}).get("uri") == uri:
                    found.append(e)
                    return True
            return False
        wait_until(has, "the access entry of " + uri)
        return found[0]

    def test_incoming_trace_is_continued_and_exported(self):
        rcv = Receiver(self)
        self.start(self.env(OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:%d" % rcv.port,
                            OTEL_BSP_SCHEDULE_DELAY="100", OTEL_METRIC_EXPORT_INTERVAL="200",
                            OTEL_SERVICE_NAME="quarn-test", OTEL_RESOURCE_ATTRIBUTES="deployment.environment=ci"))

        status, hdrs, body = self.get("/hello?x=1", "traceparent: " + TRACEPARENT, "tracestate: vendor=abc",
                                      "X-Tenant: acme")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["x-trace-id"], TRACE, "the request variable trace_id is the incoming trace")
        span_id = hdrs["x-span-id"]
        self.assertRegex(span_id, r"^[0-9a-f]{16}$")
        self.assertNotEqual(span_id, PARENT)
        self.assertEqual(body, "upstream-traceparent=00-%s-%s-01" % (TRACE, span_id),
                         "the handlers after tracing see the server span as the parent")

        entry = self.access_entry("/hello?x=1")
        self.assertEqual(entry.get("traceID"), TRACE)
        self.assertEqual(entry.get("spanID"), span_id)

        # A request without a trace context starts a new trace.
        status, hdrs2, _ = self.get("/fresh")
        self.assertEqual(status, 200)
        self.assertRegex(hdrs2["x-trace-id"], r"^[0-9a-f]{32}$")
        self.assertNotEqual(hdrs2["x-trace-id"], TRACE)

        found = {}

        def exported():
            for headers, b in rcv.bodies("/v1/traces"):
                self.assertEqual(headers.get("content-type"), "application/x-protobuf")
                for res, span in spans_of(b):
                    found[span["span_id"]] = (res, span, b)
            return span_id in found and hdrs2["x-span-id"] in found
        wait_until(exported, "both spans at the receiver")

        res, span, raw = found[span_id]
        self.assertEqual(span["trace_id"], TRACE)
        self.assertEqual(span["parent_span_id"], PARENT)
        self.assertEqual(span["name"], "GET /hello")
        self.assertEqual(span["kind"], 2, "a server span")
        self.assertEqual(span["flags"] & 0xFF, 1, "sampled")
        self.assertEqual(span["flags"] & 0x300, 0x300, "the parent is remote")
        self.assertLessEqual(span["start"], span["end"])
        a = span["attributes"]
        self.assertEqual(a.get("http.request.method"), "GET")
        self.assertEqual(a.get("http.response.status_code"), 200)
        self.assertEqual(a.get("url.path"), "/hello")
        self.assertEqual(a.get("url.query"), "x=1")
        self.assertEqual(a.get("url.scheme"), "http")
        self.assertEqual(a.get("server.address"), "127.0.0.1")
        self.assertEqual(a.get("network.peer.address"), "127.0.0.1")
        self.assertTrue(a.get("user_agent.original", "").startswith("curl/"))
        self.assertEqual(a.get("tenant"), "acme")
        self.assertEqual(res.get("service.name"), "quarn-test")
        self.assertEqual(res.get("deployment.environment"), "ci")
        self.assertEqual(res.get("webengine.name"), "Quarn")
        self.assertTrue(res.get("webengine.version"))
        self.assertEqual(res.get("telemetry.sdk.language"), "cpp")

        _, fresh, _ = found[hdrs2["x-span-id"]]
        self.assertEqual(fresh["parent_span_id"], "", "a root span")
        self.assertEqual(fresh["name"], "GET /fresh")

        if shutil.which("protoc"):
            out = subprocess.run(["protoc", "--decode_raw"], input=raw, capture_output=True)
            self.assertEqual(out.returncode, 0, out.stderr.decode())
            text = out.stdout.decode()
            self.assertIn('5: "GET /hello"', text)
            self.assertIn('"webengine.name"', text)
            self.assertIn('"quarn-test"', text)

        # The app's metrics arrive too, with the same resource attributes.
        def metrics_in():
            for _, b in rcv.bodies("/v1/metrics"):
                mres, names = metric_names(b)
                if "quarn_http_requests_total" in names:
                    found["metrics"] = (mres, names, b)
                    return True
            return False
        wait_until(metrics_in, "the HTTP metrics at the receiver")
        mres, names, mraw = found["metrics"]
        for family in ("quarn_http_requests_in_flight", "quarn_http_request_duration_seconds",
                       "quarn_http_request_size_bytes", "quarn_http_response_size_bytes",
                       "quarn_http_response_duration_seconds"):
            self.assertIn(family, names)
        self.assertEqual(mres.get("webengine.name"), "Quarn")
        self.assertEqual(mres.get("service.name"), "quarn-test")
        if shutil.which("protoc"):
            out = subprocess.run(["protoc", "--decode_raw"], input=mraw, capture_output=True)
            self.assertEqual(out.returncode, 0, out.stderr.decode())
            self.assertIn('"quarn_http_requests_total"', out.stdout.decode())

    def test_exporter_none_keeps_ids_and_exports_nothing(self):
        rcv = Receiver(self)
        self.start(self.env(OTEL_TRACES_EXPORTER="none", OTEL_BSP_SCHEDULE_DELAY="50",
                            OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:%d" % rcv.port), metrics=False)
        status, hdrs, _ = self.get("/x", "traceparent: " + TRACEPARENT)
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["x-trace-id"], TRACE)
        entry = self.access_entry("/x")
        self.assertEqual(entry.get("traceID"), TRACE)
        self.assertEqual(entry.get("spanID"), hdrs["x-span-id"])
        time.sleep(0.5)
        self.stop()  # the shut-down flushes: still nothing may arrive
        self.assertEqual(rcv.bodies("/v1/traces"), [])

    def test_unreachable_collector_is_logged_and_requests_go_on(self):
        self.start(self.env(OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:%d" % free_port(),
                            OTEL_BSP_SCHEDULE_DELAY="50", OTEL_EXPORTER_OTLP_TIMEOUT="2000"), metrics=False)
        for _ in range(3):
            status, hdrs, _ = self.get("/y", "traceparent: " + TRACEPARENT)
            self.assertEqual(status, 200)
            self.assertEqual(hdrs["x-trace-id"], TRACE)
        wait_for_log(self.err_path, r'"logger":"opentelemetry","msg":"opentelemetry error","error":"OTLP export to '
                     r'http://127\.0\.0\.1:\d+/v1/traces: ', self.proc)

    def test_unknown_exporter_fails_the_configuration(self):
        self.dir_cfg = os.path.join(self.dir, "site.json")
        config = {"admin": {"disabled": True}, "apps": {"http": {"servers": {"srv0": {
            "listen": ["127.0.0.1:0"], "routes": [{"handle": [{"handler": "tracing"}]}]}}}}}
        with open(self.dir_cfg, "w") as f:
            json.dump(config, f)
        out = subprocess.run([BIN, "validate", "--config", self.dir_cfg], env=self.env(OTEL_TRACES_EXPORTER="zipkin"),
                             capture_output=True, cwd=self.dir, timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("creating trace exporter error: unknown exporter or metrics producer", out.stderr.decode())
        out = subprocess.run([BIN, "validate", "--config", self.dir_cfg],
                             env=self.env(OTEL_EXPORTER_OTLP_TRACES_PROTOCOL="http/json"),
                             capture_output=True, cwd=self.dir, timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']", out.stderr.decode())

        config["apps"]["http"]["metrics"] = {"otlp": True}
        config["apps"]["http"]["servers"]["srv0"]["routes"] = []
        with open(self.dir_cfg, "w") as f:
            json.dump(config, f)
        out = subprocess.run([BIN, "validate", "--config", self.dir_cfg], env=self.env(OTEL_METRICS_EXPORTER="statsd"),
                             capture_output=True, cwd=self.dir, timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn('creating OTLP metric reader: unknown metrics exporter \\"statsd\\"', out.stderr.decode())
        out = subprocess.run([BIN, "validate", "--config", self.dir_cfg], env=self.env(OTEL_METRICS_EXPORTER="none"),
                             capture_output=True, cwd=self.dir, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr.decode())

    def test_quarnfile_directive(self):
        rcv = Receiver(self)
        port = free_port()
        qf = os.path.join(self.dir, "Quarnfile")
        with open(qf, "w") as f:
            f.write("{\n\tadmin off\n}\n\n:%d {\n\tbind 127.0.0.1\n\ttracing {\n\t\tspan \"site {path}\"\n"
                    "\t\tspan_attributes {\n\t\t\tsite demo\n\t\t}\n\t}\n"
                    "\trespond \"{http.vars.trace_id}/{http.vars.span_id}\"\n}\n" % port)
        out = subprocess.run([BIN, "adapt", "--config", qf], env=self.env(), capture_output=True, cwd=self.dir,
                             timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        adapted = json.loads(out.stdout.decode())
        handlers = json.dumps(adapted["apps"]["http"]["servers"])
        self.assertIn('"handler": "tracing"', handlers)
        self.assertIn('"span": "site {http.request.uri.path}"', handlers)

        err_path = os.path.join(self.dir, "qf-stderr.log")
        with open(err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "run", "--config", qf],
                                         env=self.env(OTEL_EXPORTER_OTLP_TRACES_ENDPOINT="http://127.0.0.1:%d/custom"
                                                      % rcv.port, OTEL_BSP_SCHEDULE_DELAY="100",
                                                      OTEL_EXPORTER_OTLP_COMPRESSION="gzip",
                                                      OTEL_EXPORTER_OTLP_HEADERS="x-api-key=k%3D1,x-team=web"),
                                         stdout=subprocess.DEVNULL, stderr=err, cwd=self.dir)
        wait_for_log(err_path, r'"msg":"serving initial configuration"', self.proc)
        self.port = port
        status, _, body = self.get("/page", "traceparent: " + TRACEPARENT)
        self.assertEqual(status, 200)
        trace, _, span_id = body.partition("/")
        self.assertEqual(trace, TRACE)

        def exported():
            return any(s["span_id"] == span_id for _, b in rcv.bodies("/custom") for _, s in spans_of(b))
        wait_until(exported, "the span at the endpoint OTEL_EXPORTER_OTLP_TRACES_ENDPOINT names")
        headers = rcv.bodies("/custom")[0][0]
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(headers.get("x-api-key"), "k=1", "OTEL_EXPORTER_OTLP_HEADERS, percent-decoded")
        self.assertEqual(headers.get("x-team"), "web")
        span = [s for _, b in rcv.bodies("/custom") for _, s in spans_of(b) if s["span_id"] == span_id][0]
        self.assertEqual(span["name"], "site /page")
        self.assertEqual(span["attributes"].get("site"), "demo")


if __name__ == "__main__":
    run_tests()
