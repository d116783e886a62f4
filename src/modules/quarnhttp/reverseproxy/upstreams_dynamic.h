#pragma once
// Dynamic upstream sources of the reverse proxy (namespace
// http.reverse_proxy.upstreams, inline key "source"): "srv" (DNS SRV records),
// "a" (A/AAAA records on one port) and "multi" (several sources together). srv
// and a answer from process-wide caches and look names up again only when an
// entry is older than its refresh interval; look-ups run outside the caches'
// locks, one at a time per key, through our own DNS client so that they never
// block an event loop and end with the request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns/resolver.h"
#include "platform/errors/result.h"
#include "platform/http/request.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/modules.h"
#include "quarn/network_address.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

// Where the reverse proxy handler's upstream types are built, the sources are
// its UpstreamSource and CachingUpstreamSource as well.
#if __has_include("modules/quarnhttp/reverseproxy/hosts.h")
#include "modules/quarnhttp/reverseproxy/hosts.h"
#define QUARN_PROXY_UPSTREAM_TYPES 1
#endif

namespace reverseproxy {

// What a dynamic source gives the proxy handler for one attempt: the dial
// addresses of its upstreams, fresh values on every call.
class DynamicSource {
 public:
  virtual ~DynamicSource() = default;
  virtual Result<std::vector<std::string>> GetUpstreamDials(http::Request& r) = 0;
};

// A source with a cache the handler clears before a retry.
class ResettableSource {
 public:
  virtual ~ResettableSource() = default;
  // Drops the request's entry; with no request, every entry.
  virtual Error ResetCache(http::Request* r) = 0;
};

// The DNS servers to ask for upstream names.
struct UpstreamResolver {
  std::vector<std::string> Addresses;
  QUARN_JSON_FIELDS(UpstreamResolver, QUARN_FIELD(Addresses, "addresses", json::OmitEmpty))

  // Parses Addresses (network "udp" and port 53 by default); each must name
  // exactly one port.
  Error ParseAddresses();
  const std::vector<quarn::NetworkAddress>& Parsed() const { return netaddrs_; }

 private:
  std::vector<quarn::NetworkAddress> netaddrs_;
};

struct IPVersions {
  std::optional<bool> IPv4;
  std::optional<bool> IPv6;
  QUARN_JSON_FIELDS(IPVersions, QUARN_FIELD(IPv4, "ipv4", json::OmitEmpty), QUARN_FIELD(IPv6, "ipv6", json::OmitEmpty))
};

// "ip4", "ip6" or "ip" for the wanted families.
std::string ResolveIPVersion(const IPVersions* v);

// The handler's view of a source: new upstreams with only Dial set. Empty
// where the handler's types are not built.
#ifdef QUARN_PROXY_UPSTREAM_TYPES
class ProxySourceBase : public UpstreamSource {
 public:
  virtual Result<std::vector<std::string>> GetUpstreamDials(http::Request& r) = 0;
  Result<UpstreamPool> GetUpstreams(http::Request& r) override {
    auto dials = GetUpstreamDials(r);
    if (!dials.ok()) return dials.error();
    UpstreamPool pool;
    pool.reserve(dials->size());
    for (std::string& d : *dials) {
      auto u = std::make_shared<Upstream>();
      u->Dial = std::move(d);
      pool.push_back(std::move(u));
    }
    return pool;
  }
};
using ProxyCachingBase = CachingUpstreamSource;
#else
class ProxySourceBase {};
class ProxyCachingBase {};
#endif

class SRVUpstreams final : public quarn::Module,
                           public quarn::Provisioner,
                           public DynamicSource,
                           public ResettableSource,
                           public quarnfile::Unmarshaler,
                           public ProxySourceBase,
                           public ProxyCachingBase {
 public:
  std::string Service;
  std::string Proto;
  std::string Name;
  quarn::Duration Refresh;
  quarn::Duration GracePeriod;
  std::optional<UpstreamResolver> Resolver;
  quarn::Duration DialTimeout;
  quarn::Duration FallbackDelay;
  std::string DialNetwork;

  QUARN_JSON_FIELDS(SRVUpstreams, QUARN_FIELD(Service, "service", json::OmitEmpty),
                    QUARN_FIELD(Proto, "proto", json::OmitEmpty), QUARN_FIELD(Name, "name", json::OmitEmpty),
                    QUARN_FIELD(Refresh, "refresh", json::OmitEmpty),
                    QUARN_FIELD(GracePeriod, "grace_period", json::OmitEmpty),
                    QUARN_FIELD(Resolver, "resolver", json::OmitEmpty),
                    QUARN_FIELD(DialTimeout, "dial_timeout", json::OmitEmpty),
                    QUARN_FIELD(FallbackDelay, "dial_fallback_delay", json::OmitEmpty),
                    QUARN_FIELD(DialNetwork, "dial_network", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.SRVUpstreams"; }
  Error Provision(quarn::Context ctx) override;
  Result<std::vector<std::string>> GetUpstreamDials(http::Request& r) override;
  Error ResetCache(http::Request* r) override;
#ifdef QUARN_PROXY_UPSTREAM_TYPES
  Error ResetCache(http::Request& r) override { return ResetCache(&r); }
#endif
  // "_service._proto.name", or the name alone without service and proto.
  std::string String() const;

  //   dynamic srv [<name>] {
  //       service             <service>
  //       proto               <proto>
  //       name                <name>
  //       refresh             <interval>
  //       resolvers           <resolvers...>
  //       dial_timeout        <timeout>
  //       dial_fallback_delay <timeout>
  //       grace_period        <duration>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // The cache key of the request: the expanded name (with service and proto),
  // the dial network and the resolver's servers, all of which shape an entry.
  std::string CacheKey(http::Request& r, std::string* service, std::string* proto, std::string* name) const;

 private:
  std::shared_ptr<const dns::Resolver> resolver_;
  logger::Logger logger_;
};

class AUpstreams final : public quarn::Module,
                         public quarn::Provisioner,
                         public DynamicSource,
                         public quarnfile::Unmarshaler,
                         public ProxySourceBase {
 public:
  std::string Name;
  std::string Port;
  quarn::Duration Refresh;
  std::optional<UpstreamResolver> Resolver;
  quarn::Duration DialTimeout;
  quarn::Duration FallbackDelay;
  std::optional<IPVersions> Versions;

  QUARN_JSON_FIELDS(AUpstreams, QUARN_FIELD(Name, "name", json::OmitEmpty), QUARN_FIELD(Port, "port", json::OmitEmpty),
                    QUARN_FIELD(Refresh, "refresh", json::OmitEmpty),
                    QUARN_FIELD(Resolver, "resolver", json::OmitEmpty),
                    QUARN_FIELD(DialTimeout, "dial_timeout", json::OmitEmpty),
                    QUARN_FIELD(FallbackDelay, "dial_fallback_delay", json::OmitEmpty),
                    QUARN_FIELD(Versions, "versions", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.AUpstreams"; }
  Error Provision(quarn::Context ctx) override;
  Result<std::vector<std::string>> GetUpstreamDials(http::Request& r) override;
  // "name:port", the name in brackets when it holds a ":".
  std::string String() const;

  //   dynamic a [<name> <port>] {
  //       name                <name>
  //       port                <port>
  //       refresh             <interval>
  //       resolvers           <resolvers...>
  //       dial_timeout        <timeout>
  //       dial_fallback_delay <timeout>
  //       versions            ipv4|ipv6
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  std::string CacheKey(http::Request& r) const;

 private:
  std::shared_ptr<const dns::Resolver> resolver_;
  logger::Logger logger_;
};

class MultiUpstreams final : public quarn::Module,
                             public quarn::Provisioner,
                             public DynamicSource,
                             public quarnfile::Unmarshaler,
                         public ProxySourceBase {
 public:
  std::vector<json::Raw> SourcesRaw;

  QUARN_JSON_FIELDS(MultiUpstreams, QUARN_MODULE_FIELD(SourcesRaw, "sources",
                                                       "namespace=http.reverse_proxy.upstreams inline_key=source"))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.MultiUpstreams"; }
  Error Provision(quarn::Context ctx) override;
  Result<std::vector<std::string>> GetUpstreamDials(http::Request& r) override;

  //   dynamic multi {
  //       <source> [...]
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // Loaded sources, in order (tests may set them directly).
  std::vector<std::shared_ptr<DynamicSource>> sources;

 private:
  std::vector<quarn::ModulePtr> modules_;
  logger::Logger logger_;
};

// Entries in each process-wide cache now (for tests).
size_t SRVCacheSize();
size_t ACacheSize();
// Empties both caches (for tests).
void ResetDynamicCachesForTest();

// Registers the three source modules.
void RegisterDynamicUpstreams();

}  // namespace reverseproxy
