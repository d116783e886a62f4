#pragma once
// The reverse proxy transport "http.reverse_proxy.transport.fastcgi": every
// proxied request becomes one FastCGI request (responder role) on a new
// connection to the upstream the handler chose, with the CGI/1.1 environment
// built from the request.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/client.h"
#include "platform/errors/result.h"
#include "platform/http/client.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

// Where the reverse proxy handler is built, the transport answers its optional
// transport interfaces and reports dial failures as its dial errors.
#if __has_include("modules/quarnhttp/reverseproxy/httptransport.h")
#include "modules/quarnhttp/reverseproxy/httptransport.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#define QUARN_PROXY_TRANSPORT_TYPES 1
#define QUARN_PROXY_OVERRIDE override
#else
#define QUARN_PROXY_OVERRIDE
#endif

namespace fastcgi {

// The detail of a failed dial: the proxy may always retry such a request on
// another upstream, as nothing reached the application.
#ifdef QUARN_PROXY_TRANSPORT_TYPES
using DialFailure = reverseproxy::DialError;
using ProxyBufferedBase = reverseproxy::BufferedTransport;
using ProxyContentLengthBase = reverseproxy::ContentLengthRequiredTransport;
#else
struct DialFailure final : errors::Detail {};
class ProxyBufferedBase {};
class ProxyContentLengthBase {};
#endif

// How the transport learns the upstream the proxy handler chose for a request
// (network and address after placeholder expansion): by default from the
// handler's dial information in the request context; tests may install their
// own. Without any, the transport dials tcp to the request URL's host.
using DialInfoLookup = bool (*)(const http::Request& r, std::string& network, std::string& address);
void SetDialInfoLookup(DialInfoLookup fn);

class Transport final : public quarn::Module,
                        public quarn::Provisioner,
                        public http::RoundTripper,
                        public quarnfile::Unmarshaler,
                        public ProxyBufferedBase,
                        public ProxyContentLengthBase {
 public:
  std::string Root;
  std::vector<std::string> SplitPath;
  bool ResolveRootSymlink = false;
  std::map<std::string, std::string> EnvVars;
  quarn::Duration DialTimeout;
  quarn::Duration ReadTimeout;
  quarn::Duration WriteTimeout;
  bool CaptureStderr = false;

  QUARN_JSON_FIELDS(Transport, QUARN_FIELD(Root, "root", json::OmitEmpty),
                    QUARN_FIELD(SplitPath, "split_path", json::OmitEmpty),
                    QUARN_FIELD(ResolveRootSymlink, "resolve_root_symlink", json::OmitEmpty),
                    QUARN_FIELD(EnvVars, "env", json::OmitEmpty),
                    QUARN_FIELD(DialTimeout, "dial_timeout", json::OmitEmpty),
                    QUARN_FIELD(ReadTimeout, "read_timeout", json::OmitEmpty),
                    QUARN_FIELD(WriteTimeout, "write_timeout", json::OmitEmpty),
                    QUARN_FIELD(CaptureStderr, "capture_stderr", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*fastcgi.Transport"; }

  // Defaults (root "{http.vars.root}", dial_timeout 3s; without read_timeout the
  // header block is bounded by header_timeout_); split_path lower-cased,
  // non-ASCII entries refused.
  Error Provision(quarn::Context ctx) override;

  // Request and response buffer sizes for the proxy when it sets none: request
  // bodies are buffered so that their length is known.
  std::pair<int64_t, int64_t> DefaultBufferSizes() const QUARN_PROXY_OVERRIDE { return {4096, 0}; }
  // FastCGI needs CONTENT_LENGTH up front.
  bool RequiresContentLength() const QUARN_PROXY_OVERRIDE { return true; }

  // One FastCGI exchange on a new connection. The response body owns the
  // connection; closing it closes the connection. The request's cancellation
  // ends the exchange at any point (dial, write, read of the response).
  Result<std::shared_ptr<http::Response>> RoundTrip(http::Request& r) override;

  // The environment the request would be sent with.
  Result<fastcgi::EnvVars> BuildEnv(http::Request& r) const;

  //   transport fastcgi {
  //       root <path>
  //       split <at...>
  //       env <key> <value>
  //       resolve_root_symlink
  //       dial_timeout <duration>
  //       read_timeout <duration>
  //       write_timeout <duration>
  //       capture_stderr
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 public:
  // Without a read_timeout, how long the application may take to start its
  // answer (its header block): a worker that hangs before any output cannot hold
  // the request for good, while a body may stream as long as it needs.
  timeutil::Duration header_timeout_ = timeutil::Duration(std::chrono::seconds(60));
  // The module's logger, taken when provisioned (tests may give their own after).
  logger::Logger logger_;

 private:
  // What one request's environment is built from and kept in until it is sent.
  // Each thread keeps one for the next request (see ScratchLease).
  struct EnvScratch {
    std::string doc_root_buf, path, remainder, user, orig_path, content_length;
    std::string records;  // a request without a body, made whole (see BodilessRequest)
    std::string_view doc_root;
    std::vector<std::pair<std::string, std::string>> operator_env;
    EnvList list;
    void Clear() {
      doc_root = {};
      operator_env.clear();
      list.Clear();
      // A spare keeps no more than a usual request's worth of text.
      for (std::string* s : {&doc_root_buf, &path, &remainder, &user, &orig_path, &records}) {
        if (s->capacity() > kKeepBytes) std::string().swap(*s);
      }
    }
    static constexpr size_t kKeepBytes = 8192;
  };
  struct ScratchLease;
  // content_length: CONTENT_LENGTH as the request goes out (see EnvRequest).
  // With whole, the variables go there instead of into out.list (there must be
  // no operator's variables).
  Error BuildEnvList(http::Request& r, EnvScratch& out, std::optional<std::string_view> content_length = std::nullopt,
                     BodilessRequest* whole = nullptr) const;

  std::string server_software_;
  // The document root when root has no placeholder: made absolute once.
  std::string fixed_root_;
  bool root_fixed_ = false;
  // The root when it is one variable of the request (the default).
  std::optional<quarnhttp::RequestVarPlaceholder> root_var_;
  // The same, shared by the clients of requests that log no stderr (each
  // thread's own copy, see ThreadLogger), the transport known by id_.
  std::shared_ptr<const logger::Logger> ThreadLogger() const;
  uint64_t id_ = 0;
  struct ThreadLoggers {
    std::mutex mu;
    std::map<std::thread::id, std::shared_ptr<const logger::Logger>> copies;  // one per thread that asked
  };
  std::shared_ptr<ThreadLoggers> thread_loggers_;
};

void RegisterModules();

}  // namespace fastcgi
