#include "modules/quarnhttp/request_state.h"


#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/handler.h"
#include "platform/memory/same_bytes.h"

namespace quarnhttp {

namespace {

constexpr char kStateKey[] = "quarnhttp.request_state";
constexpr char kChainErrorKey[] = "handler_chain_error";

// Enough for the streams in flight on one thread's HTTP/2 connections, so that a
// stream ending and another starting reuse a state instead of building one.
constexpr size_t kPoolSize = 64;
thread_local std::vector<RequestState*> tls_pool;

struct PoolCleanup {
  ~PoolCleanup() {
    for (RequestState* s : tls_pool) delete s;
    tls_pool.clear();
  }
};
thread_local PoolCleanup tls_pool_cleanup;

}  // namespace

quarn::Replacer& RequestState::Replacer() { return *ReplacerPtr(); }

const std::shared_ptr<quarn::Replacer>& RequestState::ReplacerPtr() {
  if (!replacer_live_) {
    replacer_live_ = true;
    // A kept replacer's providers read this state, the same for every request it serves.
    if (!replacer_ || replacer_placeholders_ != add_placeholders) {
      replacer_ = quarn::NewReplacer();
      replacer_placeholders_ = add_placeholders;
      if (add_placeholders != nullptr) add_placeholders(*replacer_, *this);
      replacer_providers_ = replacer_->ProviderCount();
    }
    for (size_t i = 0; i < n_deferred_; i++) {
      const DeferredCaptures& d = deferred_[i];
      d.publish(d.re.get(), d.text, *replacer_);
    }
    n_deferred_ = 0;
  }
  return replacer_;
}

void RequestState::DeferCaptures(const std::shared_ptr<const void>& re, PublishCapturesFunc publish,
                                 std::string_view text) {
  // Many expressions matching one request: the replacer is made, taking those held so
  // far, and the rest are published at once (the replacer keeps the newest captures).
  constexpr size_t kMaxDeferred = 16;
  if (n_deferred_ == kMaxDeferred) {
    publish(re.get(), text, *ReplacerPtr());
    return;
  }
  if (n_deferred_ == deferred_.size()) deferred_.emplace_back();
  DeferredCaptures& d = deferred_[n_deferred_++];
  if (d.re != re) d.re = re;
  d.publish = publish;
  // Cleared and appended: the slot's storage from an earlier request is used as it is.
  d.text.clear();
  d.text.append(text);
}

void RequestState::ComputeClientIP() {
  if (client_ip_computed_) return;
  client_ip_computed_ = true;
  if (client_ip_func != nullptr && request != nullptr) {
    auto [trusted, ip] = client_ip_func(*request, server);
    trusted_proxy_ = trusted;
    client_ip_ = std::move(ip);
  }
}

void RequestState::EnsureBuiltins() {
  if (builtins_) return;
  builtins_ = true;
  ComputeClientIP();
  // Explicit values set before the first read win; the built-ins go first in order.
  auto has = [&](std::string_view n) {
    for (auto& [k, v] : vars_) {
      if (k == n) return true;
    }
    return false;
  };
  // On the stack: every logged request comes here, and vars_ keeps its capacity.
  std::pair<std::string, quarn::AnyValue> front[3];
  size_t n = 0;
  if (!has("trusted_proxy")) front[n++] = {"trusted_proxy", trusted_proxy_};
  if (!has("client_ip")) front[n++] = {"client_ip", client_ip_};
  if (!has("start_time")) front[n++] = {"start_time", start_time};
  vars_.insert(vars_.begin(), std::make_move_iterator(front), std::make_move_iterator(front + n));
}

namespace {

bool IsBuiltinVar(std::string_view name) {
  return name == "client_ip" || name == "trusted_proxy" || name == "start_time";
}

}  // namespace

const quarn::AnyValue* RequestState::GetVar(std::string_view name) {
  // Only the built-in names need the built-ins: looking up another name (log_skip,
  // log_level on every logged request) finds the same without computing the client IP.
  if (!builtins_ && IsBuiltinVar(name)) EnsureBuiltins();
  for (auto& [k, v] : vars_) {
    if (memory::SameText(k, name)) return &v;  // read several times a request: compared inline
  }
  for (size_t i = 0; i < n_lazy_; i++) {
    if (lazy_[i].name != name) continue;
    MakeLazy(i);
    if (!vars_.empty() && vars_.back().first == name) return &vars_.back().second;
    return nullptr;
  }
  return nullptr;
}

std::string RequestState::NameFor(std::string_view name) {
  std::string key;
  if (!spare_names_.empty()) {
    key = std::move(spare_names_.back());
    spare_names_.pop_back();
  }
  key.assign(name);
  return key;
}

void RequestState::DropLazy(std::string_view name) {
  for (size_t i = 0; i < n_lazy_; i++) {
    if (lazy_[i].name == name) {
      lazy_[i] = lazy_[--n_lazy_];
      return;
    }
  }
}

void RequestState::MakeLazy(size_t i) {
  const LazyVar lazy = lazy_[i];
  // Dropped first: make may read other variables.
  lazy_[i] = lazy_[--n_lazy_];
  quarn::AnyValue value;
  if (!lazy.make(*this, value)) return;
  vars_.emplace_back(NameFor(lazy.name), std::move(value));
}

void RequestState::SetLazyVar(std::string_view name, MakeVarFunc make) {
  // What the name held, stored or not yet made, is replaced.
  for (auto it = vars_.begin(); it != vars_.end(); ++it) {
    if (it->first == name) {
      vars_.erase(it);
      break;
    }
  }
  DropLazy(name);
  if (n_lazy_ == kMaxLazy) MakeLazy(0);  // no room: the oldest is made now
  lazy_[n_lazy_++] = LazyVar{name, make};
}

void RequestState::SetVar(std::string_view name, quarn::AnyValue value) {
  // Setting a variable computes nothing (an explicit value wins over a built-in anyway);
  // only deleting a built-in needs it to be there first.
  if (!builtins_ && value.IsNone() && IsBuiltinVar(name)) {
    EnsureBuiltins();
  }
  DropLazy(name);  // a value set now wins over one not yet made
  for (auto it = vars_.begin(); it != vars_.end(); ++it) {
    if (it->first == name) {
      if (value.IsNone()) {
        vars_.erase(it);
      } else {
        it->second = std::move(value);
      }
      return;
    }
  }
  vars_.emplace_back(NameFor(name), std::move(value));
}

const std::vector<std::pair<std::string, quarn::AnyValue>>& RequestState::AllVars() {
  EnsureBuiltins();
  while (n_lazy_ > 0) MakeLazy(0);
  return vars_;
}

const std::string* RequestState::ClientIPVar() {
  if (builtins_) {
    const quarn::AnyValue* v = GetVar("client_ip");
    return v != nullptr ? v->As<std::string>() : nullptr;
  }
  // Before the variables are listed, one set explicitly is among them; otherwise the
  // built-in is the value, and the list need not be made for it.
  for (auto& [k, v] : vars_) {
    if (k == "client_ip") return v.As<std::string>();
  }
  ComputeClientIP();
  return &client_ip_;
}

bool RequestState::ClientIPIsPeerHost(std::string_view remote) const {
  if (builtins_ || client_ip_computed_ || !client_ip_is_peer || client_ip_func == nullptr || request == nullptr) {
    return false;
  }
  const std::string& own = request->remote_addr;
  if (own.size() != remote.size() || !memory::SameBytes(own.data(), remote.data(), remote.size())) return false;
  for (const auto& [k, v] : vars_) {
    if (k == "client_ip") return false;
  }
  return true;
}

const bool* RequestState::TrustedProxyVar() {
  if (builtins_) {
    const quarn::AnyValue* v = GetVar("trusted_proxy");
    return v != nullptr ? v->As<bool>() : nullptr;
  }
  for (auto& [k, v] : vars_) {
    if (k == "trusted_proxy") return v.As<bool>();
  }
  // A server that trusts no proxies trusts no peer but, maybe, a Unix socket's: the
  // answer is known without working out the client IP (trusted_proxy_ is false
  // until then, and stays so when it is worked out).
  if (!client_ip_computed_ && client_ip_is_peer && client_ip_func != nullptr && request != nullptr &&
      request->remote_addr != "@") {
    return &trusted_proxy_;
  }
  ComputeClientIP();
  return &trusted_proxy_;
}

const std::string& RequestState::ClientIP() {
  EnsureBuiltins();
  if (const quarn::AnyValue* v = GetVar("client_ip")) {
    if (const std::string* s = v->As<std::string>()) return *s;
  }
  return client_ip_;
}

bool RequestState::TrustedProxy() {
  EnsureBuiltins();
  if (const quarn::AnyValue* v = GetVar("trusted_proxy")) {
    if (const bool* b = v->As<bool>()) return *b;
  }
  return trusted_proxy_;
}

bool RequestState::GroupTaken(std::string_view group) const {
  for (const auto& g : groups_) {
    if (g == group) return true;
  }
  return false;
}

void RequestState::TakeGroup(std::string_view group) {
  if (!GroupTaken(group)) groups_.emplace_back(group);
}

ExtraLogFields& RequestState::LogFields() {
  if (!log_fields_) log_fields_ = std::make_unique<ExtraLogFields>();
  return *log_fields_;
}

void RequestState::Reset() {
  server = nullptr;
  request = nullptr;
  writer = nullptr;
  start_time = {};
  mono_start = {};
  metrics_started = false;
  original.method.clear();
  original.remote_addr.clear();
  original.request_uri.clear();
  // Cleared member by member: the strings keep their capacity for the next request.
  http::URL& u = original.url;
  u.scheme.clear();
  u.opaque.clear();
  u.user.clear();
  u.host.clear();
  u.path.clear();
  u.raw_path.clear();
  u.raw_query.clear();
  u.fragment.clear();
  u.force_query = false;
  idle_reader = nullptr;
  idle_writer = nullptr;
  client_ip_func = nullptr;
  client_ip_is_peer = false;
  add_placeholders = nullptr;
  n_deferred_ = 0;
  if (replacer_live_) {
    replacer_live_ = false;
    // Reused only when no one kept it past the request (a copy would see the next
    // request's values).
    if (replacer_.use_count() == 1) {
      replacer_->ResetForReuse(replacer_providers_);
    } else {
      replacer_.reset();
    }
  }
  // A handler sets the same few variables request after request ("client_ip" aside,
  // most names are too long to fit in a string without storage of its own).
  constexpr size_t kSpareNames = 16;
  for (auto& [k, v] : vars_) {
    if (spare_names_.size() == kSpareNames) break;
    spare_names_.push_back(std::move(k));
  }
  vars_.clear();
  n_lazy_ = 0;
  builtins_ = false;
  client_ip_computed_ = false;
  client_ip_.clear();
  trusted_proxy_ = false;
  groups_.clear();
  if (log_fields_) log_fields_->Clear();
  ctx_slot_.Release(/*keep_value=*/true);
}

void RequestState::Release::operator()(RequestState* s) const {
  s->Reset();
  if (tls_pool.size() < kPoolSize) {
    tls_pool.push_back(s);
  } else {
    delete s;
  }
}

RequestState::Handle RequestState::Acquire() {
  if (!tls_pool.empty()) {
    RequestState* s = tls_pool.back();
    tls_pool.pop_back();
    return Handle(s);
  }
  return Handle(new RequestState());
}

RequestState::~RequestState() = default;
RequestState::RequestState() = default;

const void* RequestStateKey() { return kStateKey; }

RequestState* StateOf(const http::Request& r) {
  if (auto* p = r.ctx.ValueAs<RequestState*>(RequestStateKey())) return *p;
  return nullptr;
}

void AttachState(http::Request& r, RequestState& s) {
  r.ctx = s.ctx_slot_.WithSame(r.ctx, RequestStateKey(), s.self_);
}

quarn::Replacer& GetReplacer(http::Request& r) {
  if (RequestState* s = StateOf(r)) return s->Replacer();
  return *GetReplacerPtr(r);  // kept in the request's context, so the reference stays good
}

std::shared_ptr<quarn::Replacer> GetReplacerPtr(http::Request& r) {
  if (RequestState* s = StateOf(r)) return s->ReplacerPtr();
  if (auto* p = r.ctx.ValueAs<std::shared_ptr<quarn::Replacer>>(quarn::ReplacerCtxKey())) return *p;
  // Outside the road (tests, tools): a replacer of its own, kept with the request.
  auto repl = quarn::NewReplacer();
  r.ctx = context::WithValue(r.ctx, quarn::ReplacerCtxKey(), repl);
  return repl;
}

void SetVar(http::Request& r, std::string_view name, quarn::AnyValue value) {
  if (RequestState* s = StateOf(r)) s->SetVar(name, std::move(value));
}

const quarn::AnyValue* GetVar(http::Request& r, std::string_view name) {
  if (RequestState* s = StateOf(r)) return s->GetVar(name);
  return nullptr;
}

const Error* HandlerChainError(const http::Request& r) { return r.ctx.ValueAs<Error>(kChainErrorKey); }

http::Request WithError(const http::Request& r, const Error& err) {
  http::Request out = r.WithContext(context::WithValue(r.ctx, kChainErrorKey, err));
  if (RequestState* s = StateOf(out)) {
    quarn::Replacer& repl = s->Replacer();
    repl.Set("http.error", err);
    if (const HandlerError* he = FindHandlerError(err)) {
      std::string_view reason = http::StatusText(he->StatusCode);
      repl.Set("http.error.status_code", static_cast<int64_t>(he->StatusCode));
      repl.Set("http.error.status_text", reason);
      repl.Set("http.error.id", he->ID);
      repl.Set("http.error.trace", he->Trace);
      repl.Set("http.error.message", he->Err ? quarn::AnyValue(he->Err.Message()) : quarn::AnyValue(reason));
    }
  }
  return out;
}

void InstallContextReplacerResolver() {
  quarn::SetContextReplacerResolver([](const context::Context& ctx) -> std::shared_ptr<quarn::Replacer> {
    if (auto* p = ctx.ValueAs<RequestState*>(RequestStateKey())) return (*p)->ReplacerPtr();
    return nullptr;
  });
}

Server* ServerOf(const http::Request& r) {
  RequestState* s = StateOf(r);
  return s ? s->server : nullptr;
}

}  // namespace quarnhttp
