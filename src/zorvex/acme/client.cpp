/*
 * Carries each request from the public methods down to the HTTP transport. Provision loads the
 * CA's directory, from a process-wide cache when it is fresh enough; HttpPostJWS then takes a
 * nonce, signs the payload and hands it to HttpReq, which runs up to three exchanges through
 * DoHTTPRequest. Nonces found in responses go back on a stack for later requests. Retries are
 * split between two levels: HttpReq repeats identical requests, while HttpPostJWS signs afresh
 * with a new nonce.
 */
#include "zorvex/acme/client.h"

#include <algorithm>
#include <map>

#include "platform/errors/errorf.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/format.h"
#include "zorvex/acme/jws.h"

namespace zorvex::acme {

namespace {

// Once the stack is full, newly arriving nonces are dropped and the older ones stay.
constexpr size_t kMaxNonces = 64;
constexpr timeutil::Duration kRetryPause = timeutil::Millisecond * 250;

struct CachedDirectory {
  Directory dir;
  timeutil::Time retrieved;
};

// Function-local statics are built on first use, so the cache works even when called during
// another file's static initialisation.
std::mutex& DirCacheMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, CachedDirectory>& DirCache() {
  static std::map<std::string, CachedDirectory> cache;
  return cache;
}

// Response bodies are read into pooled buffers reused across requests.
class BufferPool {
 public:
  std::string Get() {
    std::lock_guard l(mu_);
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    // clear() empties the text but in practice keeps the capacity, which is the point of pooling.
    b.clear();
    return b;
  }
  void Put(std::string b) {
    if (b.capacity() > (1u << 20)) return;  // don't keep what one huge body grew
    std::lock_guard l(mu_);
    // With the 1 MiB limit above, the pool holds on to at most about 32 MiB.
    if (free_.size() < 32) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};
BufferPool& Buffers() {
  static BufferPool pool;
  return pool;
}

// Error texts quote at most this much of a CA's body.
std::string Capped(std::string_view body) {
  if (body.size() <= kMaxErrorBodyText) return std::string(body);
  // A 600-byte body becomes its first 512 bytes followed by "... (600 bytes)".
  return std::string(body.substr(0, kMaxErrorBodyText)) + text::Sprintf("... (%d bytes)", body.size());
}

std::string HeaderText(const http::Header& h) {
  std::string out;
  h.WriteTo(out);
  return out;
}

// Without a client of the caller's, a CA that stops answering must not hold
// an issuance for ever. The client and its connection pool live until the
// process ends and are never destroyed: pooled connections closed during
// static destruction would use error values already gone.
http::Client& DefaultHTTPClient() {
  static http::Client* c = [] {
    auto transport = std::make_shared<http::Transport>();
    transport->force_attempt_http2 = true;
    transport->dial_timeout = timeutil::Second * 30;
    transport->tls_handshake_timeout = timeutil::Second * 10;
    transport->idle_conn_timeout = timeutil::Second * 90;
    auto* hc = new http::Client();
    hc->transport = std::move(transport);
    hc->timeout = timeutil::Minute * 2;
    return hc;
  }();
  return *c;
}

}  // namespace

// Has its own mutex because DoHTTPRequest also runs while Provision holds mu_ for the directory
// fetch, where taking mu_ again would deadlock.
struct Client::NonceStack {
  std::mutex mu;
  std::vector<std::string> stack;
  std::string new_nonce_url;  // a HEAD here gives a nonce that is used, not kept

  void Push(std::string n) {
    // Covers responses without a Replay-Nonce header, and keeps an empty string free to mean "none
    // left" in Pop.
    if (n.empty()) return;
    std::lock_guard l(mu);
    if (stack.size() >= kMaxNonces) return;
    stack.push_back(std::move(n));
  }
  std::string Pop() {
    std::lock_guard l(mu);
    if (stack.empty()) return {};
    // The newest nonce goes first, as the one least likely to have expired at the CA.
    std::string n = std::move(stack.back());
    stack.pop_back();
    return n;
  }
};

// Clients that are already provisioned keep their own copy in dir_ and aren't affected.
void ResetDirectoryCache() {
  std::lock_guard l(DirCacheMu());
  DirCache().clear();
}

void Directory::Format(std::string& out, const text::Spec&) const {
  text::Appendf(out, "{NewNonce:%s NewAccount:%s NewOrder:%s NewAuthz:%s RevokeCert:%s KeyChange:%s RenewalInfo:%s Meta:",
                new_nonce, new_account, new_order, new_authz, revoke_cert, key_change, renewal_info);
  text::Appendf(out, "%+v}", meta);
}

void DirectoryMeta::Format(std::string& out, const text::Spec&) const {
  text::Appendf(out, "{TermsOfService:%s Website:%s CAAIdentities:%v ExternalAccountRequired:%v Profiles:%v}",
                terms_of_service, website, caa_identities, external_account_required, profiles);
}

Clock& Client::GetClock() const { return clock ? *clock : *SystemClock(); }

std::string Client::UserAgent() const {
  std::string own = text::Sprintf("zorvex (%s; %s)", sysinfo::OS(), sysinfo::Arch());
  if (user_agent.empty()) return own;
  return user_agent + " " + own;
}

timeutil::Duration Client::PollInterval() const {
  return poll_interval.IsZero() ? timeutil::Millisecond * 250 : poll_interval;
}
timeutil::Duration Client::PollTimeout() const {
  return poll_timeout.IsZero() ? timeutil::Minute * 5 : poll_timeout;
}

// Returns a copy taken under mu_. The mutex isn't recursive, so code reached from
// ProvisionDirectory, HttpReq included, must not call this or Provision.
Directory Client::Dir() {
  std::lock_guard l(mu_);
  return dir_;
}

Result<Directory> Client::GetDirectory(const context::Context& ctx) {
  if (Error e = Provision(ctx)) return e;
  return Dir();
}

Client::Client() : nonces_(std::make_shared<NonceStack>()) {}
Client::~Client() = default;

// mu_ stays locked through the fetch, so concurrent callers on one client wait for a single result
// instead of each fetching.
Error Client::Provision(const context::Context& ctx) {
  std::lock_guard l(mu_);
  if (Error e = ProvisionDirectory(ctx)) return Errorf("provisioning client: %w", e);
  return {};
}

// Runs with mu_ held.
Error Client::ProvisionDirectory(const context::Context& ctx) {
  // A filled new_nonce marks the client as provisioned. From then on it keeps this directory; the
  // 12-hour limit below matters only when dir_ is still unset.
  if (!dir_.new_nonce.empty()) return {};
  if (directory.empty()) return errors::New("missing directory URL");
  // Held across the fetch too, so clients starting together download a directory once. Locks are
  // taken in the order mu_, cache, nonces.
  std::lock_guard cache_lock(DirCacheMu());
  const timeutil::Time now = GetClock().Now();
  auto it = DirCache().find(directory);
  // An entry retrieved at 08:00 is used until just before 20:00 and fetched again from then on.
  if (it != DirCache().end() && now.Sub(it->second.retrieved) < timeutil::Hour * 12) {
    dir_ = it->second.dir;
  } else {
    Directory d;
    Output out = Output::Into(d);
    auto [resp, err] = HttpReq(ctx, "GET", directory, nullptr, &out);
    if (err) return err;
    // JSON that decodes without a newOrder URL isn't accepted as a directory. The check comes
    // before the cache is written, so such a reply never reaches other clients.
    if (d.new_order.empty()) {
      return Errorf("server did not return error headers, but required directory fields are missing: %+v", d);
    }
    DirCache()[directory] = CachedDirectory{d, now};
    dir_ = d;
  }
  std::lock_guard nl(nonces_->mu);
  // Lets DoHTTPRequest recognise the HEAD that Nonce sends to this URL.
  nonces_->new_nonce_url = dir_.new_nonce;
  return {};
}

size_t Client::NonceCount() const {
  std::lock_guard nl(nonces_->mu);
  return nonces_->stack.size();
}

void Client::PushNonce(std::string nonce) { nonces_->Push(std::move(nonce)); }

std::string Client::PopNonce() { return nonces_->Pop(); }

Result<std::string> Client::Nonce(const context::Context& ctx) {
  if (std::string n = PopNonce(); !n.empty()) return n;
  std::string url = Dir().new_nonce;
  if (url.empty()) return errors::New("directory missing newNonce endpoint");
  // The nonce from this reply goes straight to the caller. DoHTTPRequest leaves it off the stack,
  // since otherwise the same nonce would be handed out twice.
  auto [resp, err] = HttpReq(ctx, "HEAD", url, nullptr, nullptr);
  if (err) return Errorf("fetching new nonce from server: %w", err);
  return std::string(resp ? resp->header.Get("Replay-Nonce") : std::string_view());
}

Client::Exchange Client::DoHTTPRequest(http::Request& req, std::string_view url, std::string& buf, bool had_body) {
  Exchange ex;
  req.header.Set("User-Agent", UserAgent());
  http::Client& hc = http_client ? *http_client : DefaultHTTPClient();
  auto r = hc.Do(req);
  if (!r.ok()) {
    // Transport failures are retried for every method, signed bodies included. If the CA had
    // already used up the nonce, it answers the repeat with badNonce and HttpPostJWS signs again.
    ex.retry = true;
    ex.err = Errorf("performing request: %w", r.error());
    return ex;
  }
  std::shared_ptr<http::Response> hr = *r;
  auto resp = std::make_shared<Response>();
  resp->method = req.method;
  resp->url = std::string(url);  // as given, so it compares with the directory's URLs
  resp->status_code = hr->status_code;
  resp->header = hr->header;
  ex.resp = resp;
  if (logger) {
    logger->Debug("http request", logger::String("method", resp->method), logger::String("url", resp->url),
                  logger::String("headers", HeaderText(req.header)),
                  logger::String("response_headers", HeaderText(resp->header)),
                  logger::Int("status_code", resp->status_code));
  }
  bool fresh_nonce_request;
  {
    std::lock_guard nl(nonces_->mu);
    fresh_nonce_request = req.method == "HEAD" && resp->url == nonces_->new_nonce_url;
  }
  // Done whatever the status and before the body is read, so error replies, badNonce among them,
  // also supply the nonce for the next attempt.
  if (!fresh_nonce_request) nonces_->Push(std::string(resp->header.Get("Replay-Nonce")));
  Error rerr = http::ReadAll(*hr->body, buf, kMaxResponseBody);
  (void)hr->body->Close();
  if (rerr) {
    // A failed read is worth repeating only for error replies to requests without a body; a signed
    // body has spent its nonce by the time a response arrives.
    ex.retry = resp->status_code >= 400 && !had_body;
    ex.err = Errorf("reading response body: %w", rerr);
  }
  return ex;
}

std::pair<ResponsePtr, Error> Client::HttpReq(const context::Context& ctx, std::string_view method,
                                              std::string_view url, const std::string* body, Output* out) {
  std::string buf = Buffers().Get();
  // Gives the buffer back on every return path. Nothing may keep a view into buf after this
  // function returns.
  struct Give {
    std::string& b;
    ~Give() { Buffers().Put(std::move(b)); }
  } give{buf};

  ResponsePtr resp;
  Error last;
  bool success = false;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0) {
      if (Error e = GetClock().Sleep(ctx, kRetryPause)) return {nullptr, e};
    }
    // Built anew for each attempt, because the previous one may have consumed the body reader.
    auto req = http::NewRequest(ctx, method, url,
                                body ? std::make_shared<http::StringBody>(*body) : nullptr);
    if (!req.ok()) return {nullptr, Errorf("creating request: %w", req.error())};
    if (body && !body->empty()) req->header.Set("Content-Type", "application/jose+json");
    // Drops what a failed attempt had already read.
    buf.clear();
    Exchange ex = DoHTTPRequest(*req, url, buf, body != nullptr);
    // Keeps the last response received: if a later attempt gets none, the caller still sees the
    // earlier status next to the newer error.
    if (ex.resp) resp = ex.resp;
    if (ex.err) {
      if (!ex.retry) return {resp, ex.err};
      if (logger) logger->Warn("HTTP request failed; retrying", logger::String("url", url), logger::Err(ex.err));
      last = ex.err;
      continue;
    }
    const int status = resp->status_code;
    if (status >= 200 && status < 300) {
      success = true;
      break;
    }
    if (status < 400 || status >= 600) return {resp, Errorf("unexpected status code: HTTP %d", status)};
    if (ParseMediaType(resp.get()) != "application/problem+json") {
      // Without problem details the error goes back at once, even for a 5xx; whether to try again
      // is then up to the caller.
      return {resp, Errorf("HTTP %d: %s", status, Capped(buf))};
    }
    Problem p;
    if (Error e = json::Unmarshal(buf, p)) {
      return {resp, Errorf("HTTP %d: JSON-decoding problem details: %w (raw='%s')", status, e, Capped(buf))};
    }
    // Only requests without a body are repeated here. A signed one needs a new nonce and
    // signature, which HttpPostJWS provides.
    if (status >= 500 && body == nullptr) {
      last = p.AsError();
      continue;
    }
    // Fills in the HTTP status when the problem document leaves its own out.
    if (p.status == 0) p.status = status;
    return {resp, p.AsError()};
  }
  if (!success) return {resp, last};
  // out is touched only after a 2xx, so retries can't leave pieces of failed replies in the sink.
  if (out) {
    std::string mt = ParseMediaType(resp.get());
    // Records accept only application/json, while a sink takes the bytes of any media type. A
    // record paired with another type ends in the error below.
    if (mt == "application/json" && out->decode) {
      if (Error e = out->decode(buf)) return {resp, Errorf("JSON-decoding response body: %w", e)};
    } else if (out->sink) {
      out->sink->append(buf);
    } else {
      return {resp, Errorf("response has media type %q, and output of type %s cannot receive raw bytes", mt,
                           out->type_name)};
    }
  }
  return {resp, {}};
}

std::pair<ResponsePtr, Error> Client::HttpPostJWS(const context::Context& ctx, const PrivateKey& key,
                                                  std::string_view kid, std::string_view endpoint,
                                                  const std::optional<std::string>& payload_json,
                                                  Output* out) {
  if (Error e = Provision(ctx)) return {nullptr, e};
  ResponsePtr resp;
  Error err;
  int server_errors = 0;
  int attempt = 1;
  for (;; attempt++) {
    if (attempt > 1) {
      if (Error e = GetClock().Sleep(ctx, kRetryPause)) return {nullptr, e};
    }
    // Nonce and signature are renewed on each pass, since the nonce is part of what is signed.
    auto nonce = Nonce(ctx);
    if (!nonce.ok()) return {nullptr, nonce.error()};
    auto body = JWSEncodeJSON(payload_json, key, kid, *nonce, endpoint);
    if (!body.ok()) return {nullptr, Errorf("encoding payload: %v", body.error())};
    std::tie(resp, err) = HttpReq(ctx, "POST", endpoint, &*body, out);
    if (!err) return {resp, {}};
    // Leaves before the counter moves on, so the final error reads "attempt 10".
    if (attempt == 10) break;
    if (const Problem* p = FindProblem(err); p && p->type == kProblemBadNonce) {
      if (logger) {
        logger->Debug("server rejected our nonce; retrying", logger::String("detail", p->detail), logger::Err(err));
      }
      continue;
    }
    // resp is null when no response ever arrived; such a failure ends the loop, as HttpReq has
    // already made its own tries.
    if (resp && resp->status_code >= 500) {
      // The first two server errors retry and the third gives up. The count isn't reset by
      // badNonce replies in between, so 500, badNonce, 500, 500 stops at attempt 4.
      if (++server_errors < 3) continue;
    }
    break;
  }
  return {resp, Errorf("attempt %d: %s: %w", attempt, endpoint, err)};
}

}  // namespace zorvex::acme
