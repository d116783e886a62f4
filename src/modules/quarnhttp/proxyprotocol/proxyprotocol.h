#pragma once
// The listener wrapper "quarn.listeners.proxy_protocol": connections may begin with a
// PROXY protocol header (v1 or v2) whose source then stands for the client. Which peers
// may send one is decided per connection from allow and deny prefixes and a fallback
// policy; the header is read by platform/proxyproto at the connection's first read, so
// accepting never waits for it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger/logger.h"
#include "platform/net/netip.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/listener_wrapper.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace proxyprotocol {

// Its JSON and Quarnfile form is its name.
struct Policy {
  enum Value { IGNORE = 0, USE = 1, REJECT = 2, REQUIRE = 3, SKIP = 4 };
  int v = IGNORE;

  // The name; empty for a value outside the table.
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);
  Error MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);
  bool empty() const { return v == IGNORE; }  // omitted from JSON when IGNORE
  bool operator==(const Policy&) const = default;
};

// Upper-cases text and looks it up; "<text> is invalid policy" otherwise.
Result<Policy> parsePolicy(std::string_view text);

class ListenerWrapper final : public quarn::Module,
                              public quarn::Provisioner,
                              public quarn::ListenerWrapper,
                              public quarnfile::Unmarshaler {
 public:
  quarn::Duration Timeout;  // 0: 10 seconds; negative: no limit
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  Policy FallbackPolicy;
  QUARN_JSON_FIELDS(ListenerWrapper, QUARN_FIELD(Timeout, "timeout", json::OmitEmpty),
                    QUARN_FIELD(Allow, "allow", json::OmitEmpty), QUARN_FIELD(Deny, "deny", json::OmitEmpty),
                    QUARN_FIELD(FallbackPolicy, "fallback_policy", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*proxyprotocol.ListenerWrapper"; }

  Error Provision(quarn::Context ctx) override;
  std::shared_ptr<net::Listener> WrapListener(std::shared_ptr<net::Listener> l) override;

  // The policy of a connection from these addresses (the provisioned rules).
  Result<Policy> ConnPolicy(const net::Addr& remote) const;

  //   proxy_protocol {
  //       timeout <duration>
  //       allow <cidr...>
  //       deny <cidr...>
  //       fallback_policy <ignore|use|reject|require|skip>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  struct Rules {
    std::vector<net::IPPrefix> allow, deny;
    Policy fallback;
    Result<Policy> Decide(const net::Addr& remote) const;
  };

 private:
  std::vector<net::IPPrefix> allow_, deny_;
  logger::Logger logger_;
};

void RegisterModules();

}  // namespace proxyprotocol
