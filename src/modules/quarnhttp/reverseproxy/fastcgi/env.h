#pragma once
// The CGI/1.1 environment of a FastCGI request, built from plain request
// values so that the rules can be tested without a server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/quarnhttp/reverseproxy/fastcgi/client.h"
#include "platform/http/header.h"
#include "platform/logger/field.h"

namespace fastcgi {

// What the environment is built from; views into the request and its context.
struct EnvRequest {
  std::string_view method;
  std::string_view path;         // the decoded URL path, cleaned, runs of "/" collapsed
  std::string_view raw_query;    // without "?"
  std::string_view original_escaped_path;  // the request as received, before rewrites
  std::string_view original_raw_query;
  bool original_force_query = false;
  std::string_view remote_addr;  // "ip:port", "[v6]:port" or "@"
  std::string_view local_addr;   // the connection's local address; empty when unknown
  std::string_view host;         // the request's host, port included when given
  std::string_view proto;        // "HTTP/1.1"
  const http::Header* header = nullptr;
  bool tls = false;
  uint16_t tls_version = 0;
  uint16_t tls_cipher_suite = 0;
  std::string_view file_remainder;  // http.matchers.file.remainder
  std::string_view remote_user;     // http.auth.user.id
  // CONTENT_LENGTH as the request goes out, when the caller has it already;
  // otherwise the request's Content-Length field.
  std::optional<std::string_view> content_length;
};

struct EnvSettings {
  std::string_view document_root;  // absolute, links resolved as configured
  const std::vector<std::string>* split_path = nullptr;  // lower-cased
  // The operator's variables with their values expanded; they win over every
  // computed variable, request headers included.
  const std::vector<std::pair<std::string, std::string>>* env = nullptr;
  std::string_view server_software;
};

// Where the path splits into the script and the path info, as the file matcher
// splits it (quarnhttp::SplitPathEnd: at the end of a path segment). 0 with no
// entries (everything is path info); -1 when none matches (everything is the
// script).
int64_t SplitPos(const std::vector<std::string>& split_path, std::string_view path);

EnvVars BuildEnv(const EnvSettings& settings, const EnvRequest& req);
// The same variables into env, in the order they are set (views into req,
// settings and env's storage: they must outlive env).
void BuildEnvInto(const EnvSettings& settings, const EnvRequest& req, EnvList& env);

// The same variables put into a request without a body as they are made, in
// name order; storage keeps the values made for them. settings.env must hold
// no variable (the operator's may replace any other: those go through a list).
void BuildEnvRequest(const EnvSettings& settings, const EnvRequest& req, EnvList& storage, BodilessRequest& out);

// A request field's name as it stands in its variable's name after "HTTP_",
// written at out (key.size() bytes): "-" as "_", ASCII letters upper-cased,
// every other byte as it is.
void EnvNameOfField(std::string_view key, char* out);

// "TLSv1.2" and the like; "" for other versions.
std::string_view TLSVersionName(uint16_t version);
// The standard name of a cipher suite the TLS library counts as secure; "" for
// any other.
std::string_view SecureCipherSuiteName(uint16_t id);

// The environment as a log object: names and values, the credential headers
// blanked unless log_credentials is set.
struct LoggableEnv final : public logger::ObjectMarshaler {
  const EnvVars* vars = nullptr;
  bool log_credentials = false;
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override;
};

// The names of the environment's variables alone, for logs that must not carry
// values the operator put there (keys, passwords).
struct LoggableEnvNames final : public logger::ArrayMarshaler {
  const EnvVars* vars = nullptr;
  errors::Error MarshalLogArray(logger::ArrayEncoder& enc) const override;
};

}  // namespace fastcgi
