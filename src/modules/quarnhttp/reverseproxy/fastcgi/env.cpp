#include "modules/quarnhttp/reverseproxy/fastcgi/env.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "modules/quarnhttp/paths.h"
#include "platform/net/socket.h"
#include "platform/net/netip.h"

namespace fastcgi {

namespace {
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A header name's byte as it stands in its variable's name: "-" as "_", letters
// upper-cased.
constexpr std::array<char, 256> kEnvNameChar = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[static_cast<size_t>(c)] = c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
  }
  return t;
}();
}  // namespace

void EnvNameOfField(std::string_view key, char* out) {
  // Eight bytes at a time: a lower-case letter loses its 0x20 bit, a dash turns
  // into an underscore (0x2d ^ 0x72 = 0x5f); the rest through the table.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  auto word = [&](size_t i) {
    uint64_t x;
    std::memcpy(&x, key.data() + i, 8);
    const uint64_t low = x & kLow7;
    // High bit of each byte: at least 'a', above 'z', equal to '-' (of the low
    // seven bits; bytes with their own high bit set are neither).
    const uint64_t ge_a = low + (0x80 - 'a') * kOnes;
    const uint64_t gt_z = low + (0x80 - 'z' - 1) * kOnes;
    const uint64_t lower = ge_a & ~gt_z & ~x & kHigh;
    const uint64_t d = low ^ ('-' * kOnes);
    const uint64_t dash = ~(((d + kLow7) | d) | x) & kHigh;
    x ^= (lower >> 2) | ((dash >> 7) * 0x72);
    std::memcpy(out + i, &x, 8);
  };
  const size_t n = key.size();
  if (n < 8) {
    for (size_t i = 0; i < n; i++) out[i] = kEnvNameChar[static_cast<unsigned char>(key[i])];
    return;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) word(i);
  // The last bytes as the word ending at the end: the bytes it covers again are
  // made from the key once more, the same.
  if (i < n) word(n - 8);
}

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

namespace {
// Where the variables go: into an EnvList, in name order, one per name.
struct ToList {
  static constexpr bool kRequest = false;
  EnvList& env;
  bool fresh;  // see BuildEnvInto
  // One copy of the code for the thirty-odd names, not one inlined at each.
  [[gnu::noinline]] void Put(std::string_view name, std::string_view value) {
    if (fresh) {
      env.Append(name, value);
    } else {
      env.Set(name, value);
    }
  }
};
// Or straight into a request's params, which go out in the order put.
struct ToRequest {
  static constexpr bool kRequest = true;
  BodilessRequest& req;
  [[gnu::noinline]] void Put(std::string_view name, std::string_view value) { req.Put(name, value); }
};

// The variables put into out in name order; env keeps the values made for them.
template <class Out>
void BuildEnvTo(const EnvSettings& settings, const EnvRequest& req, EnvList& env, Out& out) {
  // Remote address: cut at the last ":", brackets dropped.
  std::string_view remote = req.remote_addr, remote_port;
  if (size_t colon = remote.rfind(':'); colon != std::string_view::npos) {
    remote_port = remote.substr(colon + 1);
    remote = remote.substr(0, colon);
  }
  std::string_view remote_ip = remote;
  if (remote.find('[') != std::string_view::npos || remote.find(']') != std::string_view::npos) {
    std::string ip(remote);
    if (size_t b = ip.find('['); b != std::string::npos) ip.erase(b, 1);
    if (size_t b = ip.find(']'); b != std::string::npos) ip.erase(b, 1);
    remote_ip = env.Keep(ip);
  }

  std::string_view path = req.path;
  std::string_view doc_uri = path, path_info;
  int64_t pos = settings.split_path ? SplitPos(*settings.split_path, path) : 0;
  if (pos >= 0) {
    doc_uri = path.substr(0, static_cast<size_t>(pos));
    path_info = path.substr(static_cast<size_t>(pos));
  }
  if (path_info.empty()) path_info = req.file_remainder;
  // The joins go through this thread's buffer into the list's storage.
  thread_local std::string t_join;
  quarnhttp::SanitizedPathJoinInto(settings.document_root, doc_uri, t_join);
  std::string_view script_filename = env.Keep(t_join);
  std::string_view script_name = doc_uri;
  if (!script_name.empty() && script_name[0] != '/') script_name = env.KeepJoined({"/", doc_uri});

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

  std::string_view request_uri = req.original_escaped_path.empty() ? "/" : req.original_escaped_path;
  if (req.original_force_query || !req.original_raw_query.empty()) {
    request_uri = env.KeepJoined({request_uri, "?", req.original_raw_query});
  }

  auto header = [&req](std::string_view key) -> std::string_view {
    return req.header ? req.header->Get(key) : std::string_view();
  };
  // Put in name order: the fixed names one after the other (each sorts after the
  // one before, the request's fields included, whose names all start with
  // "HTTP_"). The fields come in their own order: into a list they go through
  // Set, which places them; into a request they are ordered first.
  auto put = [&out](std::string_view name, std::string_view value) { out.Put(name, value); };
  put("AUTH_TYPE", "");
  put("CONTENT_LENGTH", req.content_length ? *req.content_length : header("Content-Length"));
  put("CONTENT_TYPE", header("Content-Type"));
  put("DOCUMENT_ROOT", settings.document_root);
  put("DOCUMENT_URI", doc_uri);
  put("GATEWAY_INTERFACE", "CGI/1.1");
  if (req.tls) put("HTTPS", "on");
  // The request's fields, whose names all sort here (after "HTTPS", before
  // "PATH_INFO"); a Host field takes the place of the request's host. A field's
  // variable replaces one of the same name set before it.
  // Left unset until used (a plain struct): no stores for the slots not taken.
  struct Slot {
    std::string_view Name() const { return {name, name_len}; }
    std::string_view Value() const { return {value, value_len}; }
    const char* name;
    size_t name_len;
    const char* value;
    size_t value_len;
  };
  constexpr size_t kMaxFields = Out::kRequest ? 32 : 1;
  Slot fields[kMaxFields];
  size_t n_fields = 0;
  auto field = [&](std::string_view name, std::string_view value) {
    if constexpr (!Out::kRequest) {
      env.Set(name, value);
    } else {
      for (size_t k = 0; k < n_fields; k++) {
        if (fields[k].Name() == name) {
          fields[k].value = value.data();
          fields[k].value_len = value.size();
          return;
        }
      }
      if (n_fields == kMaxFields) {
        out.req.Fail();  // more fields than a request usually has: built as a list
        return;
      }
      Slot& f = fields[n_fields++];
      f.name = name.data();
      f.name_len = name.size();
      f.value = value.data();
      f.value_len = value.size();
    }
  };
  if constexpr (Out::kRequest) {
    field("HTTP_HOST", req.host);
  } else {
    put("HTTP_HOST", req.host);
  }
  if (req.header != nullptr) {
    const http::Header& h = *req.header;
    for (size_t i = 0; i < h.Size(); i++) {
      const std::string& key = h.At(i).key;
      // Each name once, at its first field.
      bool seen = false;
      for (size_t j = 0; j < i && !seen; j++) seen = h.At(j).key == key;
      if (seen || key == "Proxy") continue;  // httpoxy: never HTTP_PROXY from a client
      char* name = env.Room(5 + key.size());
      std::memcpy(name, "HTTP_", 5);
      EnvNameOfField(key, name + 5);
      std::string_view value;
      size_t values = 0;
      for (size_t j = i; j < h.Size(); j++) {
        if (h.At(j).key != key || h.IsMarker(j)) continue;
        if (values++ == 0) value = h.At(j).value;
      }
      if (values > 1) {
        std::string joined;
        for (size_t j = i; j < h.Size(); j++) {
          const auto& f = h.At(j);
          if (f.key != key || h.IsMarker(j)) continue;
          if (!joined.empty()) joined.append(", ");
          joined.append(f.value);
        }
        value = env.Keep(joined);
      }
      field(std::string_view(name, 5 + key.size()), value);
    }
  }
  if constexpr (Out::kRequest) {
    // A few, mostly in order already.
    for (size_t k = 1; k < n_fields; k++) {
      for (size_t j = k; j > 0 && EnvList::NameLess(fields[j].Name(), fields[j - 1].Name()); j--) {
        std::swap(fields[j], fields[j - 1]);
      }
    }
    for (size_t k = 0; k < n_fields; k++) put(fields[k].Name(), fields[k].Value());
  }
  put("PATH_INFO", path_info);
  if (!path_info.empty()) {
    quarnhttp::SanitizedPathJoinInto(settings.document_root, path_info, t_join);
    put("PATH_TRANSLATED", env.Keep(t_join));
  }
  put("QUERY_STRING", req.raw_query);
  put("REMOTE_ADDR", remote_ip);
  put("REMOTE_HOST", remote_ip);
  put("REMOTE_IDENT", "");
  put("REMOTE_PORT", remote_port);
  put("REMOTE_USER", req.remote_user);
  put("REQUEST_METHOD", req.method);
  put("REQUEST_SCHEME", scheme);
  put("REQUEST_URI", request_uri);
  put("SCRIPT_FILENAME", script_filename);
  put("SCRIPT_NAME", script_name);
  if (!req.local_addr.empty()) {
    std::string_view h = req.local_addr, p;
    if (!net::SplitHostPortView(req.local_addr, h, p)) h = req.local_addr;
    // The connection's address repeats from request to request: the last one
    // found to be an IP address is known without parsing it again.
    thread_local std::string t_last_ip;
    bool ip = h == t_last_ip && !h.empty();
    if (!ip && net::IPAddr::Parse(h).has_value()) {
      ip = true;
      t_last_ip.assign(h);
    }
    if (ip) put("SERVER_ADDR", h);
  }
  put("SERVER_NAME", server_name);
  put("SERVER_PORT", !server_port.empty() ? server_port : (req.tls ? "443" : "80"));
  put("SERVER_PROTOCOL", req.proto);
  put("SERVER_SOFTWARE", settings.server_software);
  if (req.tls) {
    if (auto c = SecureCipherSuiteName(req.tls_cipher_suite); !c.empty()) put("SSL_CIPHER", c);
    if (auto v = TLSVersionName(req.tls_version); !v.empty()) put("SSL_PROTOCOL", v);
  }

  // The operator's variables come last: a client header cannot replace them.
  if constexpr (!Out::kRequest) {
    if (settings.env != nullptr) {
      for (const auto& [k, v] : *settings.env) env.Set(k, v);
    }
  }
}
}  // namespace

void BuildEnvInto(const EnvSettings& settings, const EnvRequest& req, EnvList& env) {
  // Into an empty list the fixed names are appended without a comparison each; a
  // list that holds pairs already takes every name through Set.
  ToList out{env, env.Sorted().empty()};
  BuildEnvTo(settings, req, env, out);
}

void BuildEnvRequest(const EnvSettings& settings, const EnvRequest& req, EnvList& storage, BodilessRequest& out) {
  ToRequest to{out};
  BuildEnvTo(settings, req, storage, to);
}


EnvVars BuildEnv(const EnvSettings& settings, const EnvRequest& req) {
  EnvList env;
  BuildEnvInto(settings, req, env);
  return env.ToMap();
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
