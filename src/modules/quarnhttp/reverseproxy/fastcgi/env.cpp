#include "modules/quarnhttp/reverseproxy/fastcgi/env.h"

#include "modules/quarnhttp/paths.h"
#include "platform/net/socket.h"
#include "platform/net/netip.h"

namespace fastcgi {

namespace {
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

int64_t SplitPos(const std::vector<std::string>& split_path, std::string_view path) {
  if (split_path.empty()) return 0;
  return quarnhttp::SplitPathEnd(path, split_path);
}

std::string_view TLSVersionName(uint16_t version) {
  switch (version) {
    case 0x0301: return "TLSv1";
    case 0x0302: return "TLSv1.1";
    case 0x0303: return "TLSv1.2";
    case 0x0304: return "TLSv1.3";
    default: return "";
  }
}

std::string_view SecureCipherSuiteName(uint16_t id) {
  // The suites with forward secrecy and no known weakness in the library's
  // list; RSA key exchange, RC4, 3DES and CBC with SHA-256 are left out.
  switch (id) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0xc009: return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA";
    case 0xc00a: return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA";
    case 0xc013: return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA";
    case 0xc014: return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA";
    case 0xc02b: return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case 0xc02c: return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case 0xc02f: return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0xc030: return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    case 0xcca8: return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xcca9: return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    default: return "";
  }
}

EnvVars BuildEnv(const EnvSettings& settings, const EnvRequest& req) {
  // Remote address: cut at the last ":", brackets dropped.
  std::string_view remote = req.remote_addr, remote_port;
  if (size_t colon = remote.rfind(':'); colon != std::string_view::npos) {
    remote_port = remote.substr(colon + 1);
    remote = remote.substr(0, colon);
  }
  std::string remote_ip(remote);
  if (size_t b = remote_ip.find('['); b != std::string::npos) remote_ip.erase(b, 1);
  if (size_t b = remote_ip.find(']'); b != std::string::npos) remote_ip.erase(b, 1);

  std::string_view path = req.path;
  std::string_view doc_uri = path, path_info;
  int64_t pos = settings.split_path ? SplitPos(*settings.split_path, path) : 0;
  if (pos >= 0) {
    doc_uri = path.substr(0, static_cast<size_t>(pos));
    path_info = path.substr(static_cast<size_t>(pos));
  }
  if (path_info.empty()) path_info = req.file_remainder;
  std::string script_name(doc_uri);
  std::string script_filename = quarnhttp::SanitizedPathJoin(settings.document_root, script_name);
  if (!script_name.empty() && script_name[0] != '/') script_name.insert(0, "/");

  std::string_view scheme = req.tls ? "https" : "http";
  std::string_view server_name = req.host, server_port;
  {
    std::string_view h, p;
    if (net::SplitHostPortView(req.host, h, p)) {
      bool valid = !p.empty() && p.size() <= 5;
      for (char c : p) valid = valid && c >= '0' && c <= '9';
      if (valid) {
        server_name = h;
        server_port = p;
      }
    }
  }

  std::string request_uri(req.original_escaped_path.empty() ? "/" : req.original_escaped_path);
  if (req.original_force_query || !req.original_raw_query.empty()) {
    request_uri.push_back('?');
    request_uri.append(req.original_raw_query);
  }

  EnvVars env;
  auto header = [&req](std::string_view key) -> std::string {
    return req.header ? std::string(req.header->Get(key)) : std::string();
  };
  env.emplace("AUTH_TYPE", "");
  env.emplace("CONTENT_LENGTH", header("Content-Length"));
  env.emplace("CONTENT_TYPE", header("Content-Type"));
  env.emplace("GATEWAY_INTERFACE", "CGI/1.1");
  env.emplace("PATH_INFO", path_info);
  env.emplace("QUERY_STRING", req.raw_query);
  env.emplace("REMOTE_ADDR", remote_ip);
  env.emplace("REMOTE_HOST", remote_ip);
  env.emplace("REMOTE_PORT", remote_port);
  env.emplace("REMOTE_IDENT", "");
  env.emplace("REMOTE_USER", req.remote_user);
  env.emplace("REQUEST_METHOD", req.method);
  env.emplace("REQUEST_SCHEME", scheme);
  env.emplace("SERVER_NAME", server_name);
  env.emplace("SERVER_PROTOCOL", req.proto);
  env.emplace("SERVER_SOFTWARE", settings.server_software);
  env.emplace("DOCUMENT_ROOT", settings.document_root);
  env.emplace("DOCUMENT_URI", doc_uri);
  env.emplace("HTTP_HOST", req.host);
  env.emplace("REQUEST_URI", std::move(request_uri));
  env.emplace("SCRIPT_FILENAME", std::move(script_filename));
  env.emplace("SCRIPT_NAME", std::move(script_name));

  if (!req.local_addr.empty()) {
    std::string_view h = req.local_addr, p;
    if (!net::SplitHostPortView(req.local_addr, h, p)) h = req.local_addr;
    if (net::IPAddr::Parse(h).has_value()) env["SERVER_ADDR"] = std::string(h);
  }
  if (!path_info.empty()) env["PATH_TRANSLATED"] = quarnhttp::SanitizedPathJoin(settings.document_root, path_info);
  env["SERVER_PORT"] = !server_port.empty() ? std::string(server_port) : (req.tls ? "443" : "80");
  if (req.tls) {
    env["HTTPS"] = "on";
    if (auto v = TLSVersionName(req.tls_version); !v.empty()) env["SSL_PROTOCOL"] = std::string(v);
    if (auto c = SecureCipherSuiteName(req.tls_cipher_suite); !c.empty()) env["SSL_CIPHER"] = std::string(c);
  }

  if (req.header != nullptr) {
    std::string name, value;
    for (const std::string& key : req.header->Keys()) {
      if (key == "Proxy") continue;  // httpoxy: never HTTP_PROXY from a client
      name.assign("HTTP_");
      for (char c : key) name.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c));
      value.clear();
      for (size_t i = 0; i < req.header->Size(); i++) {
        const auto& f = req.header->At(i);
        if (f.key != key || req.header->IsMarker(i)) continue;
        if (!value.empty()) value.append(", ");
        value.append(f.value);
      }
      env[name] = value;
    }
  }
  // The operator's variables come last: a client header cannot replace them.
  if (settings.env != nullptr) {
    for (const auto& [k, v] : *settings.env) env[k] = v;
  }
  return env;
}

errors::Error LoggableEnv::MarshalLogObject(logger::ObjectEncoder& enc) const {
  if (vars == nullptr) return {};
  for (const auto& [k, v] : *vars) {
    if (!log_credentials) {
      std::string lower;
      for (char c : k) lower.push_back(LowerASCII(c));
      if (lower == "http_cookie" || lower == "http_set_cookie" || lower == "http_authorization" ||
          lower == "http_proxy_authorization") {
        enc.AddString(k, "");
        continue;
      }
    }
    enc.AddString(k, v);
  }
  return {};
}

errors::Error LoggableEnvNames::MarshalLogArray(logger::ArrayEncoder& enc) const {
  if (vars == nullptr) return {};
  for (const auto& [k, v] : *vars) enc.AppendString(k);
  return {};
}

}  // namespace fastcgi
