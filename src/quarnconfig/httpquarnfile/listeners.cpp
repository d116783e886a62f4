/*
 * Works out which network addresses each server block listens on and gathers the blocks that
 * belong together. Every key of a block is parsed and expanded into listener addresses from its
 * port, scheme and bind values. A reduced copy of the block, holding just the keys that landed
 * there, is filed under each address and protocol. Consolidation then merges the address and
 * protocol pairs whose block lists are equal, using up the map as it goes.
 */
#include "quarnconfig/httpquarnfile/listeners.h"

#include <algorithm>

#include "platform/errors/errorf.h"
#include "quarn/network_address.h"
#include "quarnconfig/httpquarnfile/numbers.h"

namespace httpquarnfile {

namespace {

// Only an int64_t value is accepted; an option stored as another type gives the fallback.
std::string portOption(const Options& options, const char* name, const char* fallback) {
  if (auto it = options.find(name); it != options.end()) {
    if (const auto* v = std::any_cast<int64_t>(&it->second)) return std::to_string(*v);
  }
  return fallback;
}

// File and line count as well as text, so identical wording from two places in the configuration
// stays distinct.
bool sameTokens(const std::vector<quarnfile::Token>& a, const std::vector<quarnfile::Token>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Text != b[i].Text || a[i].File != b[i].File || a[i].Line != b[i].Line ||
        a[i].wasQuoted != b[i].wasQuoted) {
      return false;
    }
  }
  return true;
}

// Reduced copies of one source block are equal only if the same keys reached both, since their
// segments are the same anyway.
bool sameBlock(const serverBlock& a, const serverBlock& b) {
  if (a.pile != b.pile || a.parsedKeys != b.parsedKeys || !sameTokens(a.block.Keys, b.block.Keys)) return false;
  if (a.block.Segments.size() != b.block.Segments.size()) return false;
  for (std::size_t i = 0; i < a.block.Segments.size(); ++i) {
    if (!sameTokens(a.block.Segments[i], b.block.Segments[i])) return false;
  }
  return true;
}

// Order matters: the same blocks in a different sequence are not equal.
bool sameBlocks(const std::vector<serverBlock>& a, const std::vector<serverBlock>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameBlock(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

std::string httpPortText(const Options& options) { return portOption(options, "http_port", "80"); }
std::string httpsPortText(const Options& options) { return portOption(options, "https_port", "443"); }

// Hosts come back without duplicates, in key order. Normally one key without a host empties the
// whole list; in logger mode such a key is just skipped. Logger mode also keeps unusual ports:
// "example.com" with port 8080 gives "example.com:8080", but with port 443 just "example.com".
std::vector<std::string> serverBlock::hostsFromKeys(bool loggerMode) const {
  std::vector<std::string> hosts;
  auto add = [&](std::string h) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
  };
  for (const Address& a : parsedKeys) {
    if (a.Host.empty()) {
      if (!loggerMode) return {};
      continue;
    }
    if (loggerMode && !a.Port.empty() && a.Port != "80" && a.Port != "443") {
      add(quarn::JoinHostPort(a.Host, a.Port));
    } else {
      add(a.Host);
    }
  }
  return hosts;
}

// Tells a block with a hostless key from one with no keys at all, which hostsFromKeys both reports
// as an empty list.
bool serverBlock::hasHostCatchAllKey() const {
  return std::any_of(parsedKeys.begin(), parsedKeys.end(), [](const Address& a) { return a.Host.empty(); });
}

Result<std::map<std::string, std::set<std::string>>> listenersForServerBlockAddress(const serverBlock& sb,
                                                                                    const Address& addr,
                                                                                    const Options& options) {
  if (addr.Scheme == "wss") return errors::New("the scheme wss:// is only supported in browsers; use https:// instead");
  if (addr.Scheme == "ws") return errors::New("the scheme ws:// is only supported in browsers; use http:// instead");
  if (!addr.Scheme.empty() && addr.Scheme != "http" && addr.Scheme != "https") {
    return Errorf("unsupported URL scheme %s://", addr.Scheme);
  }
  const std::string httpPort = httpPortText(options), httpsPort = httpsPortText(options);
  // An explicit port wins. Otherwise "http" takes the HTTP port, and "https" or no scheme the
  // HTTPS port, so with default options a bare "example.com" gets 443.
  std::string lnPort = !addr.Port.empty() ? addr.Port : addr.Scheme == "http" ? httpPort : httpsPort;
  // The check uses the configured ports: with http_port set to 8080, an https key on port 8080 is
  // rejected.
  if ((addr.Scheme == "http" && lnPort == httpsPort) || (addr.Scheme == "https" && lnPort == httpPort)) {
    return Errorf("[%s] scheme and port violate convention", addr.String());
  }

  std::vector<addressesWithProtocols> binds;
  if (const auto* vals = sb.values("bind")) {
    for (const auto& v : *vals) {
      if (const auto* b = std::any_cast<addressesWithProtocols>(&v.Value)) binds.push_back(*b);
    }
  }
  // Defaults apply only if the block has no bind of its own; the two are not combined. If
  // "default_bind" is unset or of another type, a single empty address with no protocols is used.
  if (binds.empty()) {
    const std::vector<ConfigValue>* defaults = nullptr;
    if (auto it = options.find("default_bind"); it != options.end()) {
      defaults = std::any_cast<std::vector<ConfigValue>>(&it->second);
    }
    if (defaults) {
      for (const auto& v : *defaults) {
        if (const auto* b = std::any_cast<addressesWithProtocols>(&v.Value)) binds.push_back(*b);
      }
    } else {
      binds.push_back(addressesWithProtocols{{""}, {}});
    }
  }

  std::map<std::string, std::set<std::string>> listeners;
  for (const auto& bind : binds) {
    for (const auto& address : bind.addresses) {
      Result<quarn::SplitAddress> split = quarn::SplitNetworkAddress(address);
      if (!split.ok()) return Errorf("splitting listener address: %v", split.error());
      // Only network and host are taken from the bind address; the port comes from the key.
      std::string joined = quarn::JoinNetworkAddress(split->network, split->host, lnPort);
      Result<quarn::NetworkAddress> na = quarn::ParseNetworkAddressWithDefaults(joined, "tcp", 0);
      if (!na.ok()) return Errorf("parsing network address: %v", na.error());
      // Using the parsed form as the map key merges binds that resolve to the same address, and
      // their protocols are united. The entry is created even with no protocols, and the caller
      // relies on seeing that empty set.
      auto& protos = listeners[na->String()];
      protos.insert(bind.protocols.begin(), bind.protocols.end());
    }
  }
  return listeners;
}

Result<ListenerMap> mapAddressToProtocolToServerBlocks(const std::vector<serverBlock>& blocks,
                                                       const Options& options) {
  struct keyWithParsedKey {
    quarnfile::Token key;
    Address parsedKey;
  };
  ListenerMap result;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const serverBlock& sb = blocks[i];
    // Keys are gathered per address and protocol first, so two keys on one listener end up in one
    // reduced block rather than two. With default ports, the keys "a.com" and "b.com:8443" give
    // two blocks, one key each, on ports 443 and 8443.
    std::map<std::string, std::map<std::string, std::vector<keyWithParsedKey>>> perBlock;
    for (std::size_t j = 0; j < sb.block.Keys.size(); ++j) {
      const quarnfile::Token& key = sb.block.Keys[j];
      Result<Address> addr = ParseAddress(key.Text);
      if (!addr.ok()) return Errorf("parsing key: %v", addr.error());
      Address norm = addr->Normalize();
      auto listeners = listenersForServerBlockAddress(sb, norm, options);
      if (!listeners.ok()) {
        return Errorf("server block %d, key %d (%s): determining listener address: %v", static_cast<int>(i),
                      static_cast<int>(j), key.Text, listeners.error());
      }
      for (const auto& [ln, protos] : *listeners) {
        // No named protocol is filed under "", as looping over the empty set would lose the key.
        if (protos.empty()) {
          perBlock[ln][""].push_back({key, norm});
        } else {
          for (const auto& p : protos) perBlock[ln][p].push_back({key, norm});
        }
      }
    }
    for (const auto& [ln, protos] : perBlock) {
      for (const auto& [proto, keys] : protos) {
        // Each copy carries all segments but only the keys for this listener. Keys and parsedKeys
        // are filled in step, so equal indexes refer to the same key.
        serverBlock nb;
        nb.pile = sb.pile;
        nb.block.Segments = sb.block.Segments;
        for (const auto& k : keys) {
          nb.block.Keys.push_back(k.key);
          nb.parsedKeys.push_back(k.parsedKey);
        }
        // Blocks are visited in source order, so each list keeps that order, which sameBlocks
        // needs to recognise equal lists.
        result[ln][proto].push_back(std::move(nb));
      }
    }
  }
  return result;
}

// Leaves the map empty. If two addresses serve equal block lists under the same protocol, they
// come out as one association with two addresses instead of two associations.
std::vector<sbAddrAssociation> consolidateAddrMappings(ListenerMap& m) {
  std::vector<sbAddrAssociation> out;
  // Addresses are copied first because the loop below erases entries from the map while working
  // through them.
  std::vector<std::string> addrs;
  for (const auto& [a, _] : m) addrs.push_back(a);
  for (const auto& addr : addrs) {
    auto ait = m.find(addr);
    if (ait == m.end()) continue;
    std::vector<std::string> protos;
    for (const auto& [p, _] : ait->second) protos.push_back(p);
    for (const auto& proto : protos) {
      // Looked up afresh for each protocol, since an earlier round may already have merged this
      // entry or removed the whole address.
      auto a2 = m.find(addr);
      if (a2 == m.end()) break;
      auto p2 = a2->second.find(proto);
      if (p2 == a2->second.end()) continue;
      // Must be a copy: the scan below erases the entry this list comes from, yet still compares
      // against it.
      std::vector<serverBlock> blocks = p2->second;
      std::map<std::string, std::set<std::string>> grouping;
      for (auto it = m.begin(); it != m.end();) {
        for (auto pit = it->second.begin(); pit != it->second.end();) {
          // The entry itself needs no comparison and is removed along with its matches, so no pair
          // is handled twice.
          bool self = it->first == addr && pit->first == proto;
          if (self || sameBlocks(pit->second, blocks)) {
            grouping[it->first].insert(pit->first);
            pit = it->second.erase(pit);
          } else {
            ++pit;
          }
        }
        // An address is dropped once its last protocol is taken; one with protocols left waits for
        // a later round.
        it = it->second.empty() ? m.erase(it) : std::next(it);
      }
      sbAddrAssociation assoc;
      for (const auto& [a, ps] : grouping) assoc.addressesWithProtocols.push_back({a, {ps.begin(), ps.end()}});
      assoc.serverBlocks = std::move(blocks);
      out.push_back(std::move(assoc));
    }
  }
  return out;
}

// True once an address has a port range that excludes the given port. A range of 8000 to 8010 does
// not count for port 8005, because it contains it. An unreadable port gives false, and unreadable
// addresses are skipped.
bool listenersUseAnyPortOtherThan(const std::vector<std::string>& addresses, const std::string& port) {
  Result<int64_t> parsed = atoi(port);
  if (!parsed.ok()) return false;
  const int64_t p = *parsed;
  for (const auto& a : addresses) {
    Result<quarn::NetworkAddress> na = quarn::ParseNetworkAddressWithDefaults(a, "tcp", 0);
    if (!na.ok()) continue;
    if (p < static_cast<int64_t>(na->StartPort) || p > static_cast<int64_t>(na->EndPort)) return true;
  }
  return false;
}

}  // namespace httpquarnfile
