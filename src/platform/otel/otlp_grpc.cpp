// The OTLP exporters' gRPC transport: the services' unary Export call through a
// generic stub, with the request already encoded (no generated code).
#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>

#include "platform/errors/errorf.h"
#include "platform/otel/exporters.h"
#include "platform/otel/strings.h"

namespace otel {

// Defined here so that exporters.h needs no gRPC headers.
struct OTLPGRPCClient::State {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

OTLPGRPCClient::OTLPGRPCClient(OTLPHTTPConfig cfg, std::string method)
    : cfg_(std::move(cfg)), method_(std::move(method)), st_(std::make_unique<State>()) {
  std::string target = cfg_.endpoint;
  bool tls = false;
  if (target.rfind("https://", 0) == 0) {
    tls = true;
    target = target.substr(8);
  } else if (target.rfind("http://", 0) == 0) {
    target = target.substr(7);
  }
  if (size_t slash = target.find('/'); slash != std::string::npos) target.resize(slash);
  auto creds = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  st_->channel = grpc::CreateChannel(target, creds);
  st_->stub = std::make_unique<grpc::GenericStub>(st_->channel);
}

// Defaulted here because destroying the unique_ptr needs the complete State.
OTLPGRPCClient::~OTLPGRPCClient() = default;

Error OTLPGRPCClient::Send(std::string body) {
  // A client context serves a single call, so each Send makes its own, with a deadline counted
  // from now.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(cfg_.timeout_ms));
  if (cfg_.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  // gRPC accepts only lowercase metadata keys, while configured header names may have capitals.
  for (const auto& [k, v] : cfg_.headers) ctx.AddMetadata(ToLower(k), v);
  grpc::Slice slice(body.data(), body.size());
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::CompletionQueue cq;
  auto call = st_->stub->PrepareUnaryCall(&ctx, method_, request, &cq);
  if (!call) return errors::Errorf("OTLP export to %s: the call could not be set up", cfg_.endpoint);
  call->StartCall();
  grpc::Status status;
  // The tag is an arbitrary marker; with one operation on this queue it need not be compared.
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Blocks until the call finishes. A server error or a passed deadline arrives through status,
  // checked further down.
  if (!cq.Next(&tag, &ok) || !ok) {
    cq.Shutdown();
    return errors::Errorf("OTLP export to %s: the call did not complete", cfg_.endpoint);
  }
  cq.Shutdown();
  // A completion queue must be drained after Shutdown before it is destroyed; Next returns false
  // once it is empty.
  while (cq.Next(&tag, &ok)) {
  }
  if (!status.ok()) {
    return errors::Errorf("OTLP export to %s: %s (gRPC status %d)", cfg_.endpoint, status.error_message(),
                          static_cast<int64_t>(status.error_code()));
  }
  return {};
}

}  // namespace otel
