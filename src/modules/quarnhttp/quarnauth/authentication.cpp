/*
 * Runs a request past the configured authentication providers until one accepts it, then hands it
 * to the next handler with the user's data set as placeholders. Provision has to run first: with
 * Providers empty, ServeHTTP answers 401 to everything. With several providers each writes into
 * its own BufferedResponseWriter, and after the loop ServeHTTP decides whose headers, and for a
 * redirect whose status and body, reach the client. A single provider writes straight to the
 * client's writer.
 */
#include <cstring>
#include <string>
#include <vector>

#include "modules/quarnhttp/quarnauth/quarnauth.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/responsewriter.h"
#include "platform/errors/errorf.h"

namespace quarnauth {

namespace {

// Holds back one provider's response when several providers are tried, so that only
// the one that decides reaches the client. The body keeps at most 1 MiB.
class BufferedResponseWriter final : public quarnhttp::ResponseWriterWrapper, public http::Flusher, public http::Hijacker {
 public:
  explicit BufferedResponseWriter(http::ResponseWriter& w) : ResponseWriterWrapper(w) {}

  http::Header& Header() override { return header; }
  void WriteHeader(int status) override {
    // The first status stays, so a later call cannot change a recorded redirect.
    if (status_code == 0) status_code = status;
  }
  Result<size_t> Write(std::string_view p) override {
    if (status_code == 0) status_code = 200;
    // buf never grows past the limit, so the subtraction cannot wrap. The excess is dropped, yet
    // the full size is reported, so the provider sees no short write.
    size_t room = kBufferedBodyLimit - buf.size();
    buf.append(p.substr(0, std::min(room, p.size())));
    return p.size();
  }
  // Copied through Write, which keeps the limit.
  Result<int64_t> SendFile(int, int64_t, int64_t) override { return http::ErrNotSupported(); }
  Error FlushError() override { return {}; }
  Result<http::Hijacked> Hijack() override { return http::ResponseController(Wrapped()).Hijack(); }

  bool HasAnything() const { return status_code != 0 || !buf.empty() || !header.empty(); }

  http::Header header;
  int status_code = 0;
  std::string buf;
};

void CopyHeader(const http::Header& from, http::Header& to) {
  for (const std::string& key : from.Keys()) {
    // The old values go first, so a provider's field replaces the one already in the response,
    // while several values under one key in from are all kept.
    to.Del(key);
    for (const std::string& v : from.Values(key)) to.Add(key, v);
  }
}

void setAuthUserPlaceholders(quarn::Replacer& repl, std::string_view prefix, const User& u) {
  // The key is put together on the stack when it fits (every request of a site behind
  // authentication comes here).
  auto set = [&](std::string_view name, std::string_view value) {
    char buf[128];
    if (prefix.size() + 1 + name.size() <= sizeof buf) {
      std::memcpy(buf, prefix.data(), prefix.size());
      buf[prefix.size()] = '.';
      std::memcpy(buf + prefix.size() + 1, name.data(), name.size());
      repl.Set(std::string_view(buf, prefix.size() + 1 + name.size()), value);
    } else {
      repl.Set(std::string(prefix) + "." + std::string(name), value);
    }
  };
  set("id", u.ID);
  for (const auto& [k, v] : u.Metadata) set(k, v);
}

}  // namespace

quarn::ModuleInfo Authentication::QuarnModule() const {
  return {"http.handlers.authentication", [] { return std::make_shared<Authentication>(); }};
}

Error Authentication::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  auto loaded = ctx.LoadModule(*this, &Authentication::ProvidersRaw);
  if (!loaded.ok()) return Errorf("loading authentication providers: %v", loaded.error());
  for (auto& [name, mod] : *loaded) {
    auto* a = dynamic_cast<Authenticator*>(mod.get());
    if (a == nullptr) return Errorf("loading authentication providers: module %s is not an authenticator", name);
    Providers[name] = a;
    // Providers holds a bare pointer into the module; this entry keeps the module alive.
    modules_[name] = mod;
  }
  return {};
}

Error Authentication::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  quarn::Replacer& repl = quarnhttp::GetReplacer(r);
  const size_t n = Providers.size();
  std::vector<std::unique_ptr<BufferedResponseWriter>> failed;
  std::unique_ptr<BufferedResponseWriter> winner;
  std::optional<User> candidate;
  std::optional<User> user;
  for (const auto& [name, provider] : Providers) {
    std::unique_ptr<BufferedResponseWriter> bw;
    if (n > 1) bw = std::make_unique<BufferedResponseWriter>(w);
    http::ResponseWriter& pw = bw ? static_cast<http::ResponseWriter&>(*bw) : w;
    Result<AuthResult> res = provider->Authenticate(pw, r);
    if (!res.ok()) {
      logger_.Error("auth provider returned error", logger::String("provider", name), logger::Err(res.error()));
      // An error does not end the search: it is left in a placeholder, the response held back for
      // this provider is dropped, and the next provider is tried.
      repl.Set("http.auth." + name + ".error", res.error().Message());
      continue;
    }
    if (res->authenticated) {
      user = std::move(res->user);
      winner = std::move(bw);
      break;
    }
    if (bw) failed.push_back(std::move(bw));
    // A later refusal that also names a user overwrites this one, so the last supplies the
    // candidate placeholders.
    if (!res->user.ID.empty() || !res->user.Metadata.empty()) candidate = std::move(res->user);
  }

  if (user) {
    if (winner) CopyHeader(winner->header, w.Header());
    setAuthUserPlaceholders(repl, "http.auth.user", *user);
    return next.ServeHTTP(w, r);
  }

  if (candidate) setAuthUserPlaceholders(repl, "http.auth.candidate", *candidate);

  BufferedResponseWriter* chosen = nullptr;
  // A redirect is preferred whatever its place: with a 401 from one provider and a 302 from the
  // next, the 302 is sent.
  for (auto& f : failed) {
    if (f->status_code >= 300 && f->status_code <= 399) {
      chosen = f.get();
      break;
    }
  }
  if (chosen == nullptr) {
    for (auto& f : failed) {
      if (f->HasAnything()) {
        chosen = f.get();
        break;
      }
    }
  }
  if (chosen != nullptr) {
    // Without a redirect only the headers are taken over, such as a Www-Authenticate challenge;
    // the provider's own status and body give way to the 401 below.
    CopyHeader(chosen->header, w.Header());
    if (chosen->status_code >= 300 && chosen->status_code <= 399) {
      w.WriteHeader(chosen->status_code);
      if (!chosen->buf.empty()) (void)w.Write(chosen->buf);
      return {};
    }
  }
  return quarnhttp::HTTPError(401, errors::New("not authenticated"));
}

}  // namespace quarnauth
