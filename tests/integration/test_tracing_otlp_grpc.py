"""OTLP over gRPC end to end: with OTEL_EXPORTER_OTLP_PROTOCOL=grpc, `quarn run` exports
its tracing handler's spans and the `http` app's metrics through the OTLP services'
Export calls to a gRPC receiver on loopback (python3-grpcio, raw bytes decoded with
the same reader as the HTTP test), with the configured header fields as metadata."""
import threading
import unittest
from concurrent import futures

import quarntest
from quarntest import run_tests, wait_until

quarntest.require("curl", modules=("grpc",))

import grpc  # noqa: E402

import test_tracing_otlp as base  # noqa: E402
from test_tracing_otlp import PARENT, TRACE, TRACEPARENT, metric_names, spans_of  # noqa: E402

TRACES = "/opentelemetry.proto.collector.trace.v1.TraceService/Export"
METRICS = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export"


class GRPCReceiver(grpc.GenericRpcHandler):
    """Keeps (method, metadata, request bytes) of every Export call."""

    def __init__(self, test):
        self.calls = []
        self.lock = threading.Lock()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers((self,))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()
        test.addCleanup(lambda: self.server.stop(0))

    def service(self, details):
        method = details.method
        if method not in (TRACES, METRICS):
            return None

        def export(request, context):
            with self.lock:
                self.calls.append((method, dict(context.invocation_metadata()), request))
            return b""  # an empty Export*ServiceResponse
        return grpc.unary_unary_rpc_method_handler(export)

    def bodies(self, method):
        with self.lock:
            return [(md, b) for m, md, b in self.calls if m == method]


class GRPCExportTest(base.TracingTest):
    # Only the gRPC test; the HTTP ones run in their own script.
    test_incoming_trace_is_continued_and_exported = None
    test_exporter_none_keeps_ids_and_exports_nothing = None
    test_unreachable_collector_is_logged_and_requests_go_on = None
    test_unknown_exporter_fails_the_configuration = None
    test_quarnfile_directive = None

    def test_spans_and_metrics_over_grpc(self):
        rcv = GRPCReceiver(self)
        self.start(self.env(OTEL_EXPORTER_OTLP_PROTOCOL="grpc",
                            OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:%d" % rcv.port,
                            OTEL_EXPORTER_OTLP_HEADERS="X-Api-Key=k1",
                            OTEL_BSP_SCHEDULE_DELAY="100", OTEL_METRIC_EXPORT_INTERVAL="200",
                            OTEL_SERVICE_NAME="quarn-grpc"))
        status, hdrs, _ = self.get("/g", "traceparent: " + TRACEPARENT)
        self.assertEqual(status, 200)
        span_id = hdrs["x-span-id"]

        def exported():
            return [s for _, b in rcv.bodies(TRACES) for res, s in spans_of(b) if s["span_id"] == span_id]
        wait_until(exported, "the span at the gRPC receiver")
        span = exported()[0]
        self.assertEqual(span["trace_id"], TRACE)
        self.assertEqual(span["parent_span_id"], PARENT)
        self.assertEqual(span["name"], "GET /g")
        md, body = rcv.bodies(TRACES)[0]
        self.assertEqual(md.get("x-api-key"), "k1")
        res = spans_of(body)[0][0]
        self.assertEqual(res.get("service.name"), "quarn-grpc")
        self.assertEqual(res.get("webengine.name"), "Quarn")

        def metrics_in():
            return any("quarn_http_requests_total" in metric_names(b)[1] for _, b in rcv.bodies(METRICS))
        wait_until(metrics_in, "the HTTP metrics at the gRPC receiver")


if __name__ == "__main__":
    run_tests()
