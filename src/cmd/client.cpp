/*
 * Talks to a running instance's admin endpoint in hand-written HTTP/1.1, with one connection per
 * request. DetermineAdminAPIAddress picks the address, AdminAPIRequest sends the request and has
 * ReadResponse parse the reply, and the stop and reload commands turn the result into an exit code
 * and an error. A status of 400 or more comes back as an error carrying the reply text, so callers
 * need not check the status for it. Reload loads the config before anything else because the admin
 * address may come from it.
 */
#include "cmd/client.h"

#include <algorithm>
#include <cstdlib>

#include "cmd/watcher.h"
#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/net/conn.h"
#include "platform/text/format.h"
#include "quarn/admin.h"
#include "quarn/logging.h"
#include "quarn/network_address.h"

namespace quarncmd {

namespace {

// Limits the reply text quoted in an error. The chunked reader uses eight times this, 16 MiB, as
// the point where it stops collecting.
constexpr std::size_t kMaxErrorBody = 2 * 1024 * 1024;

// Only the "admin" member, decoded leniently.
struct AdminOnly {
  std::optional<quarn::AdminConfig> admin;
  QUARN_JSON_FIELDS(AdminOnly, QUARN_FIELD(admin, "admin", json::OmitEmpty))
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one HTTP/1.1 response (Content-Length, chunked, or until close).
Result<AdminResponse> ReadResponse(net::Conn& conn) {
  // Holds the bytes received but not yet consumed; each parsing stage takes its part from the
  // front.
  std::string buf;
  char tmp[16384];
  // Gives true after adding data, false at end of stream and an error otherwise, so each caller
  // decides whether an end of stream is acceptable at its point.
  auto fill = [&]() -> Result<bool> {
    auto n = conn.Read(tmp, sizeof tmp);
    if (!n.ok()) {
      if (errors::Is(n.error(), net::ErrEOF())) return false;
      return n.error();
    }
    buf.append(tmp, *n);
    return true;
  };
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto more = fill();
    if (!more.ok()) return more.error();
    if (!*more) return errors::New("unexpected EOF reading response header");
  }
  AdminResponse resp;
  std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end + 4);
  std::size_t sp = head.find(' ');
  if (sp == std::string::npos) return errors::New("malformed HTTP response");
  // atoi stops at the next space: "HTTP/1.1 200 OK" gives 200.
  resp.status = std::atoi(head.c_str() + sp + 1);
  // -1 means the header is absent, since 0 is a valid length.
  int64_t content_length = -1;
  bool chunked = false;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    // pos is at the CRLF before the line, so the text starts two bytes on. The last header has no
    // CRLF after it, because the blank line was cut off with the head, and it runs to the end.
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "content-length") content_length = std::atoll(value.c_str());
    if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) chunked = true;
  }
  // Chunked framing is tested first because it overrides Content-Length in HTTP/1.1.
  if (chunked) {
    std::string body;
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        auto more = fill();
        if (!more.ok()) return more.error();
        if (!*more) return errors::New("unexpected EOF in chunked body");
      }
      // The size is hexadecimal, so "1a" means 26 bytes. Parsing stops at the first other
      // character, which skips a chunk extension after a semicolon.
      std::size_t size = std::strtoull(buf.c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      // The zero chunk ends the body. Trailers may stay unread because the connection is not used
      // again.
      if (size == 0) break;
      // The two extra bytes are the CRLF that closes each chunk; they are dropped along with it
      // below.
      while (buf.size() < size + 2) {
        auto more = fill();
        if (!more.ok()) return more.error();
        if (!*more) return errors::New("unexpected EOF in chunked body");
      }
      body.append(buf, 0, size);
      buf.erase(0, size + 2);
      if (body.size() > kMaxErrorBody * 8) break;
    }
    resp.body = std::move(body);
    return resp;
  }
  if (content_length >= 0) {
    while (static_cast<int64_t>(buf.size()) < content_length) {
      auto more = fill();
      if (!more.ok()) return more.error();
      if (!*more) break;
    }
    buf.resize(std::min<std::size_t>(buf.size(), static_cast<std::size_t>(content_length)));
    resp.body = std::move(buf);
    return resp;
  }
  // These statuses carry no body, so there is no need to wait for the server to close.
  if (resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200)) return resp;
  // With neither framing header the body runs until the server closes, which the request asks for
  // with "Connection: close".
  for (;;) {
    auto more = fill();
    if (!more.ok()) return more.error();
    if (!*more) break;
  }
  resp.body = std::move(buf);
  return resp;
}

}  // namespace

// An explicit address wins, then the config's admin listen address, then the default. config_json
// is looked at only if config_file is set.
Result<std::string> DetermineAdminAPIAddress(const std::string& address, const std::string& config_json,
                                             const std::string& config_file, const std::string& adapter) {
  if (!address.empty()) return address;
  if (!config_file.empty()) {
    std::string cfg = config_json;
    // Reload passes the JSON it has already loaded; stop passes none, so the file is loaded here.
    if (cfg.empty()) {
      auto loaded = LoadConfig(config_file, adapter);
      if (!loaded.ok()) return loaded.error();
      cfg = loaded->json;
    }
    if (!cfg.empty()) {
      AdminOnly a;
      if (Error err = json::Unmarshal(cfg, a); err) {
        return Errorf("unmarshaling admin listener address from config: %v", err);
      }
      if (a.admin && !a.admin->Listen.empty()) return a.admin->Listen;
    }
  }
  return quarn::DefaultAdminListen();
}

Result<AdminResponse> AdminAPIRequest(const std::string& admin_addr, const std::string& method,
                                      const std::string& path, const std::map<std::string, std::string>& headers,
                                      const std::string& body) {
  auto parsed = quarn::ParseNetworkAddressWithDefaults(admin_addr, "tcp", 0);
  if (!parsed.ok()) return Errorf("invalid admin address %s: %v", admin_addr, parsed.error());
  if (parsed->PortRangeSize() > 1) {
    return Errorf("invalid admin address %s: %v", admin_addr, errors::New("must be exactly one port"));
  }
  std::string network = parsed->Network;
  std::string dial_addr;
  std::string origin;
  std::string host_header;
  if (parsed->IsUnixNetwork()) {
    // The host part of a Unix address may carry permission bits, which are not part of the path to
    // dial.
    auto sp = quarn::internal::SplitUnixSocketPermissionsBits(parsed->Host);
    if (!sp.ok()) return sp.error();
    dial_addr = sp->path;
    network = "unix";
    // HTTP/1.1 requires a Host header and a socket path cannot serve as one. origin stays empty,
    // so no Origin header is sent.
    host_header = "127.0.0.1";
  } else if (parsed->IsFdNetwork()) {
    return Errorf("performing request: %v", errors::New("cannot dial an inherited file descriptor"));
  } else {
    dial_addr = parsed->JoinHostPort(0);
    host_header = dial_addr;
    origin = "http://" + dial_addr;
  }

  std::map<std::string, std::string> hdrs;
  hdrs["Host"] = host_header;
  if (!origin.empty()) hdrs["Origin"] = origin;
  if (!body.empty()) hdrs["Content-Type"] = "application/json";
  // Applied last so that the caller's values replace the defaults. The map compares names exactly,
  // so a different spelling would add a second header.
  for (const auto& [k, v] : headers) hdrs[k] = v;

  std::string req = method + " " + path + " HTTP/1.1\r\n";
  for (const auto& [k, v] : hdrs) req += k + ": " + v + "\r\n";
  // These two are written outside the map, so callers must not pass them in headers.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;

  auto conn = net::Dial(context::Background(), network, dial_addr);
  if (!conn.ok()) return Errorf("performing request: %v", conn.error());
  std::shared_ptr<net::Conn> c = *conn;
  std::size_t off = 0;
  // Write may take only part of the request, so it continues from the offset reached.
  while (off < req.size()) {
    auto n = c->Write(req.data() + off, req.size() - off);
    if (!n.ok()) {
      (void)c->Close();
      return Errorf("performing request: %v", n.error());
    }
    off += *n;
  }
  auto resp = ReadResponse(*c);
  (void)c->Close();
  if (!resp.ok()) return Errorf("performing request: %v", resp.error());
  if (resp->status >= 400) {
    std::string text = resp->body.substr(0, kMaxErrorBody);
    return Errorf("quarn responded with error: HTTP %d: %s", resp->status, text);
  }
  return resp;
}

std::pair<int, Error> cmdStop(Flags flags) {
  auto addr = DetermineAdminAPIAddress(flags.String("address"), "", flags.String("config"), flags.String("adapter"));
  if (!addr.ok()) return {1, Errorf("couldn't determine admin API address: %v", addr.error())};
  auto resp = AdminAPIRequest(*addr, "POST", "/stop", {}, "");
  if (!resp.ok()) {
    quarn::Log().Warn("failed using API to stop instance", logger::Err(resp.error()));
    return {1, resp.error()};
  }
  return {0, Error()};
}

std::pair<int, Error> cmdReload(Flags flags) {
  auto loaded = LoadConfig(flags.String("config"), flags.String("adapter"));
  if (!loaded.ok()) return {1, loaded.error()};
  // The file name is needed for the address lookup and the source header below.
  if (loaded->file.empty()) return {1, errors::New("no config file to load")};
  auto addr = DetermineAdminAPIAddress(flags.String("address"), loaded->json, loaded->file, flags.String("adapter"));
  if (!addr.ok()) return {1, Errorf("couldn't determine admin API address: %v", addr.error())};
  std::map<std::string, std::string> headers;
  if (flags.Bool("force")) headers["Cache-Control"] = "must-revalidate";
  headers["Quarn-Config-Source-File"] = loaded->file;
  headers["Quarn-Config-Source-Adapter"] = loaded->adapter;
  std::string body = loaded->json;
  // An empty body would go out without a Content-Type and is not valid JSON, so an empty config is
  // sent as null.
  if (body.empty()) body = "null";
  auto resp = AdminAPIRequest(*addr, "POST", "/load", headers, body);
  if (!resp.ok()) return {1, Errorf("sending configuration to instance: %v", resp.error())};
  return {0, Error()};
}

}  // namespace quarncmd
