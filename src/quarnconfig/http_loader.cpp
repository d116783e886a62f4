/*
 * Pulls a configuration over HTTP and returns it as JSON. LoadConfig expands placeholders, builds
 * a client and a request, sends it through doHttpCallWithRetries and hands the body to
 * adaptByContentType. Failed connections and statuses outside 200 to 499 are retried; a 4xx ends
 * the pull at once, since repeating the same request is unlikely to help. Nothing is kept between
 * calls, so each pull rereads the certificate files.
 */
#include "quarnconfig/http_loader.h"

#include "platform/context/context.h"
#include "platform/errors/errorf.h"
#include "platform/fs/fs.h"
#include "platform/http/client.h"
#include "platform/logger/logger.h"
#include "platform/tls/tls.h"
#include "quarn/replacer.h"
#include "quarnconfig/admin_load.h"

namespace quarnconfig {

namespace {

constexpr int kMaxAttempts = 10;
// Ten attempts have nine waits between them, so waiting adds at most 4.5 seconds to a pull.
constexpr timeutil::Duration kRetryWait = timeutil::Millisecond * 500;

// The configuration record has no identity member in this build, so no configuration
// can name one.
Result<std::vector<tls::Certificate>> serverIdentityCredentials(const quarn::Context&) {
  return errors::New("no server identity configured");
}

// Closes a response body on every way out of LoadConfig.
struct BodyCloser {
  http::Body* body;
  ~BodyCloser() {
    if (body) (void)body->Close();
  }
};

}  // namespace

quarn::ModuleInfo HTTPLoader::QuarnModule() const {
  return {"quarn.config_loaders.http", [] { return std::make_shared<HTTPLoader>(); }};
}

Result<std::shared_ptr<tls::Config>> makeLoaderTLSConfig(const quarn::Context& ctx, const HTTPLoaderTLS& settings) {
  auto cfg = std::make_shared<tls::Config>();
  // Tells whether any setting took effect; if none did, the result is a null pointer instead of an
  // empty configuration.
  bool any = false;
  if (settings.UseServerIdentity) {
    auto certs = serverIdentityCredentials(ctx);
    // Asking for the server identity therefore fails the pull before any request is sent, even if
    // certificate files are also set.
    if (!certs.ok()) return Errorf("getting server identity credentials: %v", certs.error());
    cfg->client_certificates = *std::move(certs);
    any = true;
  } else if (!settings.ClientCertificateFile.empty() || !settings.ClientCertificateKeyFile.empty()) {
    // Half a key pair is a mistake in the settings; connecting without the certificate
    // would only surface later as an unexplained refusal by the server.
    if (settings.ClientCertificateKeyFile.empty()) {
      return errors::New("client_certificate_file is set without client_certificate_key_file");
    }
    if (settings.ClientCertificateFile.empty()) {
      return errors::New("client_certificate_key_file is set without client_certificate_file");
    }
    auto pair = tls::Certificate::LoadX509KeyPair(settings.ClientCertificateFile, settings.ClientCertificateKeyFile);
    if (!pair.ok()) return pair.error();
    cfg->client_certificates.push_back(*std::move(pair));
    any = true;
  }
  if (!settings.RootCAPEMFiles.empty()) {
    auto pool = std::make_shared<tls::CertPool>();
    fs::OsFS os;
    for (const std::string& file : settings.RootCAPEMFiles) {
      auto pem = os.ReadFile(file);
      if (!pem.ok()) return Errorf("failed reading ca cert: %v", pem.error());
      (void)pool->AppendCertsFromPEM(*pem);  // a file without certificates adds nothing
    }
    // Set even when the files held no certificates, so an empty pool is still passed on as the
    // root set.
    cfg->root_cas = std::move(pool);
    any = true;
  }
  if (!any) return std::shared_ptr<tls::Config>();
  return cfg;
}

Result<std::shared_ptr<http::Client>> HTTPLoader::makeClient(const quarn::Context& ctx) const {
  auto client = std::make_shared<http::Client>();
  // Applies to each attempt, not to the whole pull: with 5 seconds, ten timed-out attempts and
  // their waits can take about 54.5 seconds.
  client->timeout = Timeout;
  if (TLS) {
    auto tls_cfg = makeLoaderTLSConfig(ctx, *TLS);
    if (!tls_cfg.ok()) return tls_cfg.error();
    // A transport of its own, so the TLS settings never reach the shared default one.
    auto transport = std::make_shared<http::Transport>();
    // May be null, as for an empty "tls" object; the client still gets its own transport.
    transport->tls_config = *std::move(tls_cfg);
    client->transport = std::move(transport);
  }
  return client;
}

Result<std::shared_ptr<http::Response>> attemptHttpCall(http::Client& client, http::Request& req) {
  auto resp = client.Do(req);
  if (!resp.ok()) return Errorf("problem calling http loader url: %v", resp.error());
  const int code = (*resp)->status_code;
  // A 404 counts as an answer and is not retried, while a 503 is. On success the body stays open
  // and the caller must close it.
  if (code < 200 || code > 499) {
    (void)(*resp)->body->Close();
    return Errorf("bad response status code from http loader url: %v", code);
  }
  return resp;
}

Result<std::shared_ptr<http::Response>> doHttpCallWithRetries(const context::Context& ctx, http::Client& client,
                                                              http::Request& req) {
  for (int attempt = 1;; ++attempt) {
    auto resp = attemptHttpCall(client, req);
    // The last attempt returns its own error without another wait.
    if (resp.ok() || attempt == kMaxAttempts) return resp;
    // If ctx ends during the wait, its error replaces that of the failed attempt.
    if (Error err = context::Sleep(ctx, kRetryWait); err) return err;
  }
}

Result<std::string> HTTPLoader::LoadConfig(quarn::Context ctx) {
  std::shared_ptr<quarn::Replacer> repl = quarn::NewReplacer();

  auto client = makeClient(ctx);
  if (!client.ok()) return client.error();

  std::string method = repl->ReplaceAll(Method, "");
  if (method.empty()) method = "GET";
  const std::string url = repl->ReplaceAll(URL, "");

  // The request carries no body, so the same object can be sent again on every attempt.
  auto req = http::NewRequest(ctx.StdContext(), method, url);
  if (!req.ok()) return req.error();
  for (const auto& [name, values] : Headers) {
    const std::string key = repl->ReplaceAll(name, "");
    // Add keeps earlier values, so a header with several values is sent with all of them, as are
    // two names that expand to the same key.
    for (const std::string& value : values) req->header.Add(key, repl->ReplaceKnown(value, ""));
  }

  auto resp = doHttpCallWithRetries(ctx.StdContext(), **client, *req);
  if (!resp.ok()) return resp.error();
  std::shared_ptr<http::Response> r = *std::move(resp);
  // Declared after r, so it is destroyed first and closes the body while the response still
  // exists.
  BodyCloser closer{r->body.get()};

  // Turns the 4xx answers that attemptHttpCall let through into errors before their body is read
  // as configuration.
  if (r->status_code >= 400) return Errorf("server responded with HTTP %d", r->status_code);

  std::string body;
  if (Error err = http::ReadAll(*r->body, body); err) return err;

  // A set Adapter overrides the response header: "json" becomes "text/json", which leaves the body
  // unchanged. If neither is given, the empty type does the same.
  const std::string content_type =
      Adapter.empty() ? std::string(r->header.Get("Content-Type")) : "text/" + Adapter;
  AdaptedBody adapted = adaptByContentType(content_type, body);
  if (adapted.err) return adapted.err;

  if (!adapted.warnings.empty()) {
    logger::Logger log = ctx.Logger();
    // The return value has room only for the JSON, so warnings go to the log and do not fail the
    // pull.
    for (const warning::Warning& w : adapted.warnings) log.Warn(w.String());
  }
  // A member of a local is not moved implicitly, so without std::move the whole document would be
  // copied.
  return std::move(adapted.json);
}

void RegisterHTTPLoader() { quarn::RegisterModule<HTTPLoader>(); }

}  // namespace quarnconfig
