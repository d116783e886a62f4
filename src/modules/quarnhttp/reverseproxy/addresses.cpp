/*
 * Turns the upstream text a user wrote into scheme, network, host and port, and joins these back
 * into the text to dial. Text with "://" goes through the URL parser and may hold no placeholder;
 * other text is split as a network address and may hold one. Parsing sets valid only once it has
 * succeeded, and until then dialAddr gives an empty string.
 */
#include "modules/quarnhttp/reverseproxy/addresses.h"

#include "platform/errors/errorf.h"
#include "platform/http/request.h"
#include "quarn/network_address.h"

namespace reverseproxy {

std::string parsedAddr::dialAddr() const {
  if (!valid) return {};
  if (!network.empty()) return quarn::JoinNetworkAddress(network, host, port);
  // A placeholder may stand for host and port together, so it goes out alone, without a trailing
  // colon.
  if (port.empty() && host.find('{') != std::string::npos) return host;
  if (host.find(':') == std::string::npos) return host + ":" + port;
  // A colon inside the host means an IPv6 address, which needs brackets: ::1 with port 80 gives
  // [::1]:80.
  return "[" + host + "]:" + port;
}

Result<parsedAddr> parseUpstreamDialAddress(std::string_view upstreamAddr) {
  parsedAddr out;
  if (upstreamAddr.find("://") != std::string_view::npos) {
    if (upstreamAddr.find('{') != std::string_view::npos) {
      return errors::New("due to parsing difficulties, placeholders are not allowed when an upstream address contains a scheme");
    }
    std::string addr(upstreamAddr);
    std::string port;
    // A port range is no URL port: read it aside and parse the rest with port 0.
    size_t schemeEnd = addr.find("://");
    size_t authEnd = addr.find_first_of("/?#", schemeEnd + 3);
    std::string authority = addr.substr(schemeEnd + 3, authEnd == std::string::npos ? std::string::npos : authEnd - schemeEnd - 3);
    size_t lastColon = authority.rfind(':');
    size_t closeBracket = authority.rfind(']');
    // A colon before the closing bracket belongs to an IPv6 address: [::1] has no port, [::1]:8080
    // has one.
    bool hasPort = lastColon != std::string::npos && (closeBracket == std::string::npos || lastColon > closeBracket);
    std::string rawPort = hasPort ? authority.substr(lastColon + 1) : "";
    if (rawPort.find('-') != std::string::npos) {
      size_t dashes = std::count(rawPort.begin(), rawPort.end(), '-');
      if (dashes != 1) {
        return Errorf("parsing upstream URL: parse \"%v\": port range invalid: %v", upstreamAddr, rawPort);
      }
      port = rawPort;
      addr.replace(schemeEnd + 3 + lastColon + 1, rawPort.size(), "0");
    }
    auto u = http::ParseURL(addr);
    if (!u.ok()) return Errorf("parsing upstream URL: %v", u.error());
    if (port.empty()) port = u->Port();
    if (!u->path.empty() || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
      return errors::New("for now, URLs for proxy upstreams only support scheme, host, and port components");
    }
    std::string scheme = u->scheme;
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" && port == "443") {
      return errors::New("upstream address has conflicting scheme (http://) and port (:443, the HTTPS port)");
    }
    if (scheme == "https" && port == "80") {
      return errors::New("upstream address has conflicting scheme (https://) and port (:80, the HTTP port)");
    }
    if (scheme == "h2c" && port == "443") {
      return errors::New("upstream address has conflicting scheme (h2c://) and port (:443, the HTTPS port)");
    }
    if (port.empty()) {
      if (scheme == "http" || scheme == "h2c") port = "80";
      if (scheme == "https") port = "443";
    }
    out.scheme = scheme;
    out.host = u->Hostname();
    out.port = port;
  } else {
    auto sp = quarn::SplitNetworkAddress(upstreamAddr);
    if (!sp.ok()) {
      // Text that does not split is kept whole as the host instead of being an error.
      out.host = std::string(upstreamAddr);
    } else {
      out.network = sp->network;
      out.host = sp->host;
      out.port = sp->port;
    }
    // Sockets and file descriptors have no port and a placeholder may bring its own; the rest get
    // 80, so localhost dials localhost:80.
    if (out.port.empty() && out.host.find('{') == std::string::npos && out.network.rfind("unix", 0) != 0 &&
        out.network.rfind("fd", 0) != 0) {
      out.port = "80";
    }
  }
  // The name carries both a dial network and a protocol, which are separated here for dialing.
  if (out.network == "unix+h2c") {
    out.network = "unix";
    out.scheme = "h2c";
  }
  out.valid = true;
  return out;
}

}  // namespace reverseproxy
