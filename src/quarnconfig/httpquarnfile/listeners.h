#pragma once
// Listener mapping: every site key to the listener addresses that serve it, sites
// regrouped per listener and protocol, and listeners that serve the same sites joined
// into one future server.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quarnconfig/httpquarnfile/addresses.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace httpquarnfile {

// The value of class "bind": listener hosts and the protocols to serve there.
struct addressesWithProtocols {
  std::vector<std::string> addresses;
  std::vector<std::string> protocols;
};

using Pile = std::map<std::string, std::vector<ConfigValue>>;

// One site block as the adapter carries it.
struct serverBlock {
  quarnfile::ServerBlock block;
  std::shared_ptr<Pile> pile = std::make_shared<Pile>();
  std::vector<Address> parsedKeys;

  // The hosts of the keys; outside logger mode empty as soon as one key has no host.
  std::vector<std::string> hostsFromKeys(bool loggerMode) const;
  bool hasHostCatchAllKey() const;
  const std::vector<ConfigValue>* values(const std::string& cls) const {
    auto it = pile->find(cls);
    return it == pile->end() ? nullptr : &it->second;
  }
};

struct addressWithProtocols {
  std::string address;
  std::vector<std::string> protocols;  // sorted; "" stands for the default protocols
};

// One future server: its listeners and the blocks served there.
struct sbAddrAssociation {
  std::vector<addressWithProtocols> addressesWithProtocols;
  std::vector<serverBlock> serverBlocks;
};

// listener address -> protocol -> blocks
using ListenerMap = std::map<std::string, std::map<std::string, std::vector<serverBlock>>>;

Result<std::map<std::string, std::set<std::string>>> listenersForServerBlockAddress(const serverBlock& sb,
                                                                                    const Address& addr,
                                                                                    const Options& options);
Result<ListenerMap> mapAddressToProtocolToServerBlocks(const std::vector<serverBlock>& blocks,
                                                       const Options& options);
std::vector<sbAddrAssociation> consolidateAddrMappings(ListenerMap& m);
bool listenersUseAnyPortOtherThan(const std::vector<std::string>& addresses, const std::string& port);

// "http_port" / "https_port" as text, or the defaults.
std::string httpPortText(const Options& options);
std::string httpsPortText(const Options& options);

}  // namespace httpquarnfile
