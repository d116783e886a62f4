#include "platform/http/client.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/http/token.h"
#include "platform/memory/held_blocks.h"

namespace http {

namespace {

// The spares NewRecycledResponse takes from; a response dropped once the thread's
// spares are gone (at its exit) is deleted.
constexpr size_t kResponseSpares = 64;
thread_local bool t_response_spares_gone = false;  // trivially destructible: readable at exit
struct ResponseSpares {
  std::vector<std::unique_ptr<Response>> v;
  ~ResponseSpares() { t_response_spares_gone = true; }
};
ResponseSpares& TheResponseSpares() {
  thread_local ResponseSpares spares;
  return spares;
}

struct RecycleResponse {
  void operator()(Response* r) const {
    if (t_response_spares_gone) {
      delete r;
      return;
    }
    // What it refers to goes now; what it owns keeps its capacity.
    r->status_code = 0;
    r->status.clear();
    r->proto.clear();
    r->proto_major = 1;
    r->proto_minor = 1;
    r->header.Clear();
    r->body.reset();
    r->content_length = -1;
    r->trailer.Clear();
    r->transfer_encoding.clear();
    r->uncompressed = false;
    r->tls.reset();
    r->request = nullptr;
    auto& spares = TheResponseSpares().v;
    if (spares.size() < kResponseSpares) {
      spares.emplace_back(r);
    } else {
      delete r;
    }
  }
};

}  // namespace

std::shared_ptr<Response> NewRecycledResponse() {
  auto& spares = TheResponseSpares().v;
  Response* r;
  if (!spares.empty()) {
    r = spares.back().release();
    spares.pop_back();
  } else {
    r = new Response();
    // Room for a usual response's fields at once, not grown one doubling at a
    // time; kept within 1 KiB, which the allocator serves from its per-thread
    // cache (a larger block first merges every small free block of the arena).
    r->header.Reserve(1000 / sizeof(Header::Field));
  }
  // Its reference counts too come from the thread's spare blocks.
  return std::shared_ptr<Response>(r, RecycleResponse{}, memory::HeldAlloc<Response>());
}

namespace {

const int kTraceKey = 0;
const int kDialArgKey = 1;  // a value of its own: never folded with kTraceKey

// Ends the Client's time-out context once the body is done with.
class CancelOnEndBody final : public Body {
 public:
  CancelOnEndBody(std::shared_ptr<Body> inner, context::CancelFunc cancel, context::Context ctx)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), ctx_(std::move(ctx)) {}
  ~CancelOnEndBody() override { Done(); }
  Result<size_t> Read(char* buf, size_t len) override {
    auto r = inner_->Read(buf, len);
    if (!r.ok()) {
      if (errors::Is(r.error(), net::ErrEOF())) {
        Done();
      } else if (errors::Is(r.error(), context::DeadlineExceeded()) && ctx_.Done()) {
        Done();
        return Errorf("%w (Client.Timeout or context cancellation while reading body)", r.error());
      }
    }
    return r;
  }
  Error Close() override {
    Error e = inner_->Close();
    Done();
    return e;
  }

 private:
  void Done() {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }
  std::shared_ptr<Body> inner_;
  context::CancelFunc cancel_;
  context::Context ctx_;
};

// "GET" -> "Get", as request errors name the operation.
std::string OpName(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); i++) s[i] = LowerASCII(s[i]);
  return s;
}

// Resolves a Location value against the URL it came from.
Result<URL> ResolveReference(const URL& base, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos) return ParseURL(loc);
  URL u;
  u.scheme = base.scheme;
  u.host = base.host;
  std::string_view rest = loc;
  if (rest.substr(0, 2) == "//") {
    return ParseURL(base.scheme + ":" + std::string(loc));
  }
  std::string path;
  if (!rest.empty() && rest[0] == '/') {
    path = rest;
  } else {
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    path = dir + std::string(rest);
  }
  auto parsed = ParseRequestURI(path);
  if (!parsed.ok()) return parsed.error();
  u.path = parsed->path;
  u.raw_path = parsed->raw_path;
  u.raw_query = parsed->raw_query;
  return u;
}

}  // namespace

context::Context WithClientTrace(const context::Context& ctx, std::shared_ptr<ClientTrace> trace) {
  return context::WithValue(ctx, &kTraceKey, std::shared_ptr<const ClientTrace>(std::move(trace)));
}

const void* ClientTraceCtxKey() { return &kTraceKey; }

context::Context WithDialArg(const context::Context& ctx, const void* arg) {
  return context::WithValue(ctx, &kDialArgKey, arg);
}

const void* DialArgOf(const context::Context& ctx) {
  auto* p = ctx.ValueAs<const void*>(&kDialArgKey);
  return p ? *p : nullptr;
}

const ClientTrace* ContextClientTrace(const context::Context& ctx) {
  auto* p = ctx.ValueAs<std::shared_ptr<const ClientTrace>>(&kTraceKey);
  return p ? p->get() : nullptr;
}

Result<size_t> StringBody::Read(char* buf, size_t len) {
  if (pos_ >= data_.size()) return net::ErrEOF();
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool BodyIsEmpty(const Request& req) {
  if (!req.body) return true;
  if (NoBody::Is(req.body.get())) return true;
  if (auto* s = dynamic_cast<StringBody*>(req.body.get())) return s->Remaining() == 0 && req.content_length <= 0;
  return false;
}

std::shared_ptr<Transport> DefaultTransport() {
  // Never destroyed: closing its idle connections at exit would use error
  // sentinels that static destruction may already have taken away.
  static const auto* t = new std::shared_ptr<Transport>([] {
    auto tr = std::make_shared<Transport>();
    tr->force_attempt_http2 = true;
    tr->dial_timeout = timeutil::Second * 30;
    tr->idle_conn_timeout = timeutil::Second * 90;
    tr->tls_handshake_timeout = timeutil::Second * 10;
    tr->expect_continue_timeout = timeutil::Second;
    return tr;
  }());
  return *t;
}

Result<Request> NewRequest(const context::Context& ctx, std::string_view method, std::string_view url,
                           std::shared_ptr<Body> body) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return Errorf("net/http: invalid method %q", method);
  auto u = ParseURL(url);
  if (!u.ok()) return u.error();
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  r.host = r.url.host;
  r.ctx = ctx;
  r.proto = "HTTP/1.1";
  r.proto_major = 1;
  r.proto_minor = 1;
  if (body) {
    if (auto* s = dynamic_cast<StringBody*>(body.get())) {
      r.content_length = static_cast<int64_t>(s->Remaining());
    } else if (dynamic_cast<NoBody*>(body.get()) != nullptr) {
      r.content_length = 0;
    } else {
      r.content_length = -1;
    }
    r.body = std::move(body);
  } else {
    r.content_length = 0;
  }
  return r;
}

Result<std::shared_ptr<Response>> Client::Do(Request& req) {
  std::shared_ptr<RoundTripper> rt = transport;
  if (!rt) rt = DefaultTransport();
  std::string op = OpName(req.method);
  auto wrap = [&](const Request& r, Error err, bool timed_out) -> Error {
    std::string u = r.url.String();
    if (timed_out) return Errorf("%s %q: %w (Client.Timeout exceeded while awaiting headers)", op, u, err);
    return Errorf("%s %q: %w", op, u, err);
  };

  context::CancelFunc cancel;
  context::Context ctx = req.ctx;
  if (timeout.ns > 0) {
    auto p = context::WithTimeout(req.ctx, timeout);
    ctx = p.first;
    cancel = p.second;
  }
  Request first = timeout.ns > 0 ? req.WithContext(ctx) : Request();
  Request* cur = timeout.ns > 0 ? &first : &req;
  std::vector<Request> chain;  // redirected requests (stable addresses via reserve)
  chain.reserve(11);
  std::vector<Request*> via;
  for (;;) {
    auto r = rt->RoundTrip(*cur);
    if (!r.ok()) {
      bool timed_out = timeout.ns > 0 && ctx.Done() && !req.ctx.Done();
      if (cancel) cancel();
      return wrap(*cur, r.error(), timed_out);
    }
    std::shared_ptr<Response> resp = *r;
    int code = resp->status_code;
    std::string_view loc = resp->header.Get("Location");
    bool redirect = check_redirect && !loc.empty() &&
                    (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    if (redirect && (code == 307 || code == 308) && !BodyIsEmpty(*cur)) redirect = false;
    if (!redirect) {
      resp->request = &req;
      // A switched connection stays reachable as one; the time-out's context
      // still ends it.
      bool switched = dynamic_cast<net::Conn*>(resp->body.get()) != nullptr;
      if (cancel && !switched) {
        resp->body = std::make_shared<CancelOnEndBody>(std::move(resp->body), cancel, ctx);
      }
      return resp;
    }
    auto next_url = ResolveReference(cur->url, loc);
    if (!next_url.ok()) {
      (void)resp->body->Close();
      if (cancel) cancel();
      return wrap(*cur, Errorf("failed to parse Location header %q: %w", loc, next_url.error()), false);
    }
    // Drain a little so that the connection may be reused, then close.
    {
      char tmp[4096];
      for (int i = 0; i < 2; i++) {
        auto rr = resp->body->Read(tmp, sizeof(tmp));
        if (!rr.ok()) break;
      }
      (void)resp->body->Close();
    }
    via.push_back(cur);
    if (via.size() >= 10) {
      if (cancel) cancel();
      return wrap(*cur, errors::New("stopped after 10 redirects"), false);
    }
    Request next;
    next.ctx = ctx;
    // The same round trip's hooks and dialling, as with the context.
    next.trace = cur->trace;
    next.dial_arg = cur->dial_arg;
    next.method = cur->method;
    if ((code == 301 || code == 302 || code == 303) && cur->method != "HEAD") next.method = "GET";
    next.url = std::move(*next_url);
    next.host = next.url.host;
    next.header = cur->header;
    if (next.url.host != cur->url.host) {
      next.header.Del("Authorization");
      next.header.Del("Cookie");
      next.header.Del("Www-Authenticate");
    }
    next.content_length = 0;
    chain.push_back(std::move(next));
    Request& nr = chain.back();
    if (Error e = check_redirect(nr, via)) {
      if (cancel) cancel();
      return wrap(nr, e, false);
    }
    cur = &nr;
  }
}

}  // namespace http
