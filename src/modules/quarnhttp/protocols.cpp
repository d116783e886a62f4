// Which protocols a server serves on which address, the QUIC network of an address,
// and the connection hooks that modules register on a server.

#include <algorithm>
#include <cctype>

#include "modules/quarnhttp/server.h"
#include "platform/errors/errorf.h"

namespace quarnhttp {

namespace {

// Serves as a key by its address, which stays the same for the whole run; ServerCtxKey hands out
// that address.
constexpr char kServerCtxKey[] = "server";

bool Has(const std::vector<std::string>& list, std::string_view p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

const void* ServerCtxKey() { return kServerCtxKey; }

const std::vector<std::string>& DefaultProtocols() {
  static const std::vector<std::string> d = {"h1", "h2", "h3"};
  return d;
}

// An empty list means the defaults. An empty string in the list asks for the defaults not named,
// placed after the named ones wherever it stands: with h1, h2, h3 as defaults, {"", "h3"} gives
// h3, h1, h2.
std::vector<std::string> Server::listenerProtocolsWithDefaults(const std::vector<std::string>& protos) const {
  const std::vector<std::string>& defaults = Protocols.empty() ? DefaultProtocols() : Protocols;
  if (protos.empty()) return defaults;
  std::vector<std::string> out;
  std::vector<std::string> remaining = defaults;  // the defaults not named yet
  bool want_defaults = false;
  for (const std::string& p : protos) {
    if (p.empty()) {
      want_defaults = true;
      continue;
    }
    out.push_back(p);
    // Removing each named protocol here keeps it from being added a second time with the defaults.
    remaining.erase(std::remove(remaining.begin(), remaining.end(), p), remaining.end());
  }
  if (want_defaults) {
    for (const std::string& d : defaults) {
      if (Has(remaining, d)) out.push_back(d);
    }
  }
  return out;
}

// True when at least one address serves proto. An entry without a value counts as an empty list
// and so gets the defaults; if ListenProtocols is set but has no entries, the answer is false.
bool Server::protocol(std::string_view proto) const {
  if (ListenProtocols) {
    for (const auto& entry : *ListenProtocols) {
      if (Has(listenerProtocolsWithDefaults(entry.value_or(std::vector<std::string>{})), proto)) return true;
    }
    return false;
  }
  return Has(Protocols.empty() ? DefaultProtocols() : Protocols, proto);
}

bool Server::listenersUseAnyPortOtherThan(uint64_t port) const {
  for (const std::string& entry : Listen) {
    auto addr = quarn::ParseNetworkAddressWithDefaults(entry, "tcp", 0);
    if (!addr.ok()) continue;
    // An entry counts when port lies outside its range: for port 80, 8000-8010 counts and 80-90
    // does not. Entries that do not parse are skipped.
    if (port < addr->StartPort || port > addr->EndPort) return true;
  }
  return false;
}

bool Server::hasListenerAddress(std::string_view full_addr) const {
  auto want = quarn::ParseNetworkAddressWithDefaults(full_addr, "tcp", 0);
  // The address asked for must be a single port; it matches an entry whose range contains it, with
  // equal network and host.
  if (!want.ok() || want->PortRangeSize() != 1) return false;
  for (const std::string& entry : Listen) {
    auto addr = quarn::ParseNetworkAddressWithDefaults(entry, "tcp", 0);
    if (!addr.ok()) continue;
    if (addr->Network == want->Network && addr->Host == want->Host && addr->StartPort <= want->StartPort &&
        want->StartPort <= addr->EndPort) {
      return true;
    }
  }
  return false;
}

Result<std::string> getHTTP3Network(std::string_view network) {
  std::string lower(network);
  // tolower needs a value in unsigned char range, hence the parameter type; a negative char would
  // be undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"tcp", "udp"},   {"tcp4", "udp4"},         {"tcp6", "udp6"},     {"udp", "udp"},
      {"udp4", "udp4"}, {"udp6", "udp6"}, {"unixgram", "unixgram"}, {"fdgram", "fdgram"},
  };
  for (const auto& [from, to] : kTable) {
    if (lower == from) return std::string(to);
  }
  return errors::Errorf("network '%s' cannot handle HTTP/3 connections", network);
}

// Hooks run in the order they were registered, after one already set on s. Calling this twice on
// the same server would chain them twice.
void Server::configureServer(http::Server& s) {
  for (const ConnStateFunc& f : conn_state_funcs_) {
    if (!s.conn_state) {
      s.conn_state = f;
    } else {
      // The earlier hook is moved into the new one before the assignment, so the chain grows by
      // one link each time.
      s.conn_state = [prev = std::move(s.conn_state), f](net::Conn& c, http::ConnState st) {
        prev(c, st);
        f(c, st);
      };
    }
  }
  for (const ConnContextFunc& f : conn_context_funcs_) {
    if (!s.conn_context) {
      s.conn_context = f;
    } else {
      s.conn_context = [prev = std::move(s.conn_context), f](const context::Context& ctx, net::Conn& c) {
        // Each hook receives the context the previous one returned, so later hooks can see and
        // build on earlier values.
        return f(prev(ctx, c), c);
      };
    }
  }
  for (const auto& f : on_shutdown_funcs_) s.RegisterOnShutdown(f);
}

}  // namespace quarnhttp
