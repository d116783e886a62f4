#pragma once
// Per-request state of the HTTP app: what the request road sets up for each request
// (the serving server, the replacer, the request variables, route groups, the request as
// received, the extra log fields, the idle-timeout wrappers). One RequestState lives in
// the request's context from the road to the end of the request; handlers reach it with
// StateOf. Pieces that cost something (the replacer with its http.* placeholders, the
// client IP, the log fields) are made on first use, so a request that nothing inspects
// pays nothing for them. States are pooled per thread and keep their capacity.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/timeutil/time.h"
#include "quarn/replacer.h"

namespace quarnhttp {

class Server;
class ExtraLogFields;
class IdleTimeoutReader;
class IdleTimeoutWriter;

// The request as it was received: what the error path restores and the "original"
// placeholders read. Headers and body are not kept.
struct OriginalRequest {
  std::string method;
  std::string remote_addr;
  std::string request_uri;
  http::URL url;
};

class RequestState {
 public:
  RequestState();
  ~RequestState();
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  // ---- set by the road before any route runs ----
  Server* server = nullptr;              // the serving server (nullptr in tests that need none)
  http::Request* request = nullptr;      // the prepared request, as handlers see and change it
  http::ResponseWriter* writer = nullptr;  // the writer the placeholders look at
  timeutil::Time start_time;             // when the request entered the road
  std::chrono::steady_clock::time_point mono_start;  // the same, on the steady clock
  // Set by the first route that observes the request into the metrics, which takes
  // mono_start as its start (later ones, nested in it, read the clock).
  bool metrics_started = false;
  OriginalRequest original;
  IdleTimeoutReader* idle_reader = nullptr;  // nullptr when there is none
  IdleTimeoutWriter* idle_writer = nullptr;

  // Computes the client IP and trusted-proxy flag: (request, server) -> (trusted, ip).
  // Set by the road; nullptr gives (false, "").
  using ClientIPFunc = std::pair<bool, std::string> (*)(const http::Request&, const Server*);
  ClientIPFunc client_ip_func = nullptr;
  // Set by the road with client_ip_func when that gives a peer of a canonical IPv4
  // address the address itself and trusts no peer but a Unix socket's "@" (the
  // server trusts no proxies).
  bool client_ip_is_peer = false;
  // Adds the http.* placeholders to a new replacer for this state's request and writer.
  using PlaceholderFunc = void (*)(quarn::Replacer&, RequestState&);
  PlaceholderFunc add_placeholders = nullptr;

  // ---- made on first use ----
  // The request's replacer (NewReplacer plus the http.* placeholders).
  quarn::Replacer& Replacer();
  const std::shared_ptr<quarn::Replacer>& ReplacerPtr();
  bool HasReplacer() const { return replacer_live_; }

  // A regular expression's captures found before the request had a replacer: publish
  // sets them on the replacer when it is first made, in the order they were found, so
  // that a request whose handlers read no placeholder never spends anything on them.
  using PublishCapturesFunc = void (*)(const void* re, std::string_view text, quarn::Replacer& repl);
  void DeferCaptures(const std::shared_ptr<const void>& re, PublishCapturesFunc publish, std::string_view text);

  // Request variables. "client_ip" and "trusted_proxy" are computed on first read;
  // "start_time" is start_time. A variable set explicitly wins over them.
  const quarn::AnyValue* GetVar(std::string_view name);
  // Whether any variable is stored (the built-ins are stored once the list is first
  // made): when none is, every name other than a built-in's is unset.
  bool AnyVarStored() const { return !vars_.empty() || n_lazy_ != 0; }
  // A none value deletes an existing variable (and is stored for a name that is absent).
  void SetVar(std::string_view name, quarn::AnyValue value);
  // Sets a variable whose value make gives when it is first read (or listed), for
  // values that cost something and that most requests never read. make returns false
  // for none (the variable is then unset). name must outlive the request (a literal).
  // A later SetVar of the name replaces it, as it would a value.
  using MakeVarFunc = bool (*)(RequestState& s, quarn::AnyValue& out);
  void SetLazyVar(std::string_view name, MakeVarFunc make);
  // Every variable, built-ins included, in the order they were set.
  const std::vector<std::pair<std::string, quarn::AnyValue>>& AllVars();

  const std::string& ClientIP();
  bool TrustedProxy();
  // The "client_ip" variable as text (what GetVar gives, when it is text), computed
  // without building the variable list; nullptr when it was deleted or is not text.
  const std::string* ClientIPVar();
  // Whether the "client_ip" variable, once computed, is the host of remote (the
  // request's own remote address) when that host is a canonical IPv4 address: nothing
  // set or computed it yet, and client_ip_func gives such a peer's own address. Lets
  // the access log write the host it split without computing the variable.
  bool ClientIPIsPeerHost(std::string_view remote) const;
  // The "trusted_proxy" variable the same way; nullptr when it was deleted or is not a bool.
  const bool* TrustedProxyVar();

  // Route groups already taken by this request (one set across every route list).
  bool GroupTaken(std::string_view group) const;
  void TakeGroup(std::string_view group);

  // The request's extra access-log fields (log_append, tracing).
  ExtraLogFields& LogFields();
  ExtraLogFields* LogFieldsIfAny() const { return log_fields_.get(); }

  // Clears everything for the next request, keeping capacity.
  void Reset();

  // A state from this thread's pool; it goes back when the handle is destroyed.
  struct Release {
    void operator()(RequestState* s) const;
  };
  using Handle = std::unique_ptr<RequestState, Release>;
  static Handle Acquire();

 private:
  void EnsureBuiltins();
  void ComputeClientIP();

  // Kept from one request to the next when nothing else holds it (its values cleared),
  // so that a request using placeholders builds no replacer.
  std::shared_ptr<quarn::Replacer> replacer_;
  PlaceholderFunc replacer_placeholders_ = nullptr;  // what replacer_ was built with
  size_t replacer_providers_ = 0;                    // its providers then (handlers may add more)
  bool replacer_live_ = false;                       // replacer_ belongs to this request
  struct DeferredCaptures {
    std::shared_ptr<const void> re;  // kept for the next request when it is the same
    PublishCapturesFunc publish = nullptr;
    std::string text;  // what the expression matched (the request may change later)
  };
  std::vector<DeferredCaptures> deferred_;  // the first n_deferred_ are this request's
  size_t n_deferred_ = 0;
  std::vector<std::pair<std::string, quarn::AnyValue>> vars_;
  // Variables set by SetLazyVar and not yet made (their names are in none of vars_).
  struct LazyVar {
    std::string_view name;
    MakeVarFunc make = nullptr;
  };
  static constexpr size_t kMaxLazy = 2;
  LazyVar lazy_[kMaxLazy];
  size_t n_lazy_ = 0;
  // Makes lazy_[i] a stored variable (or none) and drops it from the lazy ones.
  void MakeLazy(size_t i);
  void DropLazy(std::string_view name);
  // The names of the last request's variables, whose storage the next one's take.
  std::vector<std::string> spare_names_;
  std::string NameFor(std::string_view name);  // name, in a spare name's storage
  bool builtins_ = false;
  bool client_ip_computed_ = false;
  std::string client_ip_;
  bool trusted_proxy_ = false;
  std::vector<std::string> groups_;
  std::unique_ptr<ExtraLogFields> log_fields_;
  // The context node AttachState gives the request, reused request after request;
  // the value it holds is always this state, so a reused node keeps it.
  context::ValueSlot ctx_slot_;
  const std::any self_{this};
  friend void AttachState(http::Request& r, RequestState& s);
};

// The context key under which the road keeps the request's RequestState*.
const void* RequestStateKey();
// The request's state; nullptr outside the HTTP app's road.
RequestState* StateOf(const http::Request& r);
// Makes r carry s (sets r.ctx to a child context holding it).
void AttachState(http::Request& r, RequestState& s);

// The request's replacer; a new plain one (NewReplacer) when r has no state.
quarn::Replacer& GetReplacer(http::Request& r);
std::shared_ptr<quarn::Replacer> GetReplacerPtr(http::Request& r);

// Request variables through the request: no-ops / nullptr when r has no state.
void SetVar(http::Request& r, std::string_view name, quarn::AnyValue value);
const quarn::AnyValue* GetVar(http::Request& r, std::string_view name);

// The error being handled while error routes run ("handler_chain_error"); nullptr when
// none. WithError gives the request copy that carries err and sets the http.error.*
// placeholders.
const Error* HandlerChainError(const http::Request& r);
http::Request WithError(const http::Request& r, const Error& err);

// Lets code that knows only a context (events, proxy settings) find the request's
// replacer through quarn::ReplacerFromContext. Called once at registration.
void InstallContextReplacerResolver();

// The server serving r; nullptr outside the road.
Server* ServerOf(const http::Request& r);

}  // namespace quarnhttp
