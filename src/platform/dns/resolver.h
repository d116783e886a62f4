#pragma once
// A small DNS stub resolver of our own: SRV and address look-ups sent to chosen
// servers over UDP (TCP when the answer is truncated, or when asked), every
// wait through the engine's sockets so that a look-up on an event loop hands
// the loop off, ends at its time-out and is cancelled with its context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/net/conn.h"
#include "platform/timeutil/duration.h"

namespace dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;

struct SRV {
  std::string target;  // as the answer gives it, with the final dot
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

struct Server {
  std::string network = "udp";  // "udp", "tcp" (or tcp4/tcp6/udp4/udp6)
  std::string address;          // "ip:port"
};

// One resource record of an answer section.
struct RR {
  std::string name;  // lower case, final dot
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  std::string rdata;     // raw
  std::string target;    // CNAME target or SRV target, decompressed
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  bool truncated = false;
  int rcode = 0;
  std::vector<RR> answers;
};

// A query for name (made absolute) of type qtype, with an EDNS0 record
// announcing 1232-byte UDP answers.
Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);
// Parses a whole message; fails on anything truncated or malformed
// (compression loops included).
Result<Message> ParseMessage(std::string_view wire);
// Whether name is a valid domain name for SRV targets (letters, digits, "-",
// "_", dots; labels of 1 to 63 bytes; 255 bytes at most).
bool IsDomainName(std::string_view name);
// RFC 2782 order: by priority, and within one priority in weighted random order.
void SortSRV(std::vector<SRV>& records);

// "lookup NAME on SERVER: no such host" and its kin carry this detail.
struct DNSError final : errors::Detail {
  bool not_found = false;
  bool timeout = false;
};

class Resolver {
 public:
  // The system's settings: the servers, search list and options of
  // /etc/resolv.conf (127.0.0.1:53 when it names none), and /etc/hosts for
  // address look-ups.
  static std::shared_ptr<Resolver> System();

  std::vector<Server> servers;
  // Picks the server for each exchange; the default takes them in turn from a
  // random start. The upstream sources pass a uniform random pick.
  std::function<size_t(size_t n)> pick;
  std::vector<std::string> search;  // suffixes for relative names
  int ndots = 1;
  int attempts = 2;                                   // exchanges per name before giving up
  timeutil::Duration timeout = std::chrono::seconds(5);  // per exchange
  timeutil::Duration dial_timeout;                    // TCP connects; zero: timeout
  std::string hosts_file;                             // "" = none

  // Records sorted as RFC 2782 says. A look-up that found records but left
  // some out for invalid target names gives both the records and an error.
  struct SRVResult {
    std::vector<SRV> records;
    Error err;
  };
  SRVResult LookupSRV(const context::Context& ctx, std::string_view service, std::string_view proto,
                      std::string_view name) const;
  // Addresses of host as text; network "ip4", "ip6" or "ip" (both).
  Result<std::vector<std::string>> LookupIP(const context::Context& ctx, std::string_view network,
                                            std::string_view host) const;

  // One query and its answer from one server.
  Result<Message> Exchange(const context::Context& ctx, const Server& server, std::string_view name,
                           uint16_t qtype) const;

 private:
  Result<Message> Query(const context::Context& ctx, std::string_view fqdn, uint16_t qtype) const;
  std::vector<std::string> NameList(std::string_view name) const;
};

// Parses resolv.conf text into r (servers, search, ndots, timeout, attempts).
void ParseResolvConf(std::string_view text, Resolver& r);

}  // namespace dns
