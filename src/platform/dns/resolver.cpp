/*
 * Builds and parses DNS messages by hand and runs look-ups over them. LookupSRV and LookupIP hand
 * a name to Query, which expands it with NameList, goes round the servers and calls Exchange for
 * each try; Exchange sends what BuildQuery made and reads the reply with ParseMessage. A failed
 * try only sets the error to report and moves on to the next server or name, while a finished
 * context ends the look-up. The settings are plain fields read without a lock, so set them before
 * look-ups run on other threads.
 */
#include "platform/dns/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/errors/errorf.h"
#include "platform/net/netip.h"
#include "platform/net/socket.h"
#include "platform/task/blocking.h"
#include "platform/task/fiber.h"

namespace dns {

namespace {

// One generator per thread, seeded on first use, so callers need no lock; the reference must not
// be handed to another thread.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// Folds ASCII letters only, whatever the locale, as DNS compares names; other bytes pass
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty name becomes ".", the root; a name that already ends in a dot stays as it is, so a
// second call changes nothing.
std::string Absolute(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.back() != '.') n.push_back('.');
  return n;
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Big-endian; the caller must have checked that at + 1 lies inside w. The casts to uint8_t keep
// bytes above 0x7f from being sign-extended: 1f 90 gives 8080.
uint16_t Get16(std::string_view w, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(w[at]) << 8 | static_cast<uint8_t>(w[at + 1]));
}

// Reads a possibly compressed name at off; off moves past it in the record.
bool ReadName(std::string_view w, size_t& off, std::string& out) {
  out.clear();
  size_t pos = off;
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (pos >= w.size()) return false;
    auto len = static_cast<uint8_t>(w[pos]);
    // Two top bits set mark a pointer, whose other 14 bits are an offset from the start of the
    // message: c0 0c means offset 12, just after the header. The cap on hops ends a pointer that
    // leads to itself, which adds no label and so would never reach the length limit.
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= w.size() || ++hops > 32) return false;
      size_t ptr = static_cast<size_t>(len & 0x3f) << 8 | static_cast<uint8_t>(w[pos + 1]);
      // Only the first jump moves off: within the record the name ends after these two bytes,
      // wherever the pointers lead.
      if (!jumped) off = pos + 2;
      jumped = true;
      if (ptr >= w.size()) return false;
      pos = ptr;
      continue;
    }
    if ((len & 0xc0) != 0) return false;
    if (len == 0) {
      if (!jumped) off = pos + 1;
      if (out.empty()) out = ".";
      return out.size() <= 255;
    }
    // A label that ends exactly with the message passes here and fails on the next turn, for want
    // of a closing zero.
    if (pos + 1 + len > w.size()) return false;
    out.append(w.substr(pos + 1, len));
    out.push_back('.');
    if (out.size() > 255) return false;
    pos += 1 + len;
  }
}

// An empty server leaves out the "on" part. The DNSError detail lets callers tell a missing name
// from a time-out without reading the text.
Error LookupError(std::string_view name, std::string_view server, std::string_view what, bool not_found,
                  bool timeout) {
  DNSError d;
  d.not_found = not_found;
  d.timeout = timeout;
  std::string msg = "lookup " + std::string(name);
  if (!server.empty()) msg += " on " + std::string(server);
  msg += ": " + std::string(what);
  return errors::WithDetail(std::move(msg), d);
}

// A connected UDP socket under the engine's blocking calls.
Result<std::shared_ptr<net::Conn>> DialUDP(const Server& s) {
  // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel passes on only
  // datagrams from that address and port, and Exchange can use plain Write and Read.
  std::string host, port;
  if (Error e = net::SplitHostPort(s.address, host, port); e) return e;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int p = std::atoi(port.c_str());
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in6);
  } else {
    return Errorf("dial udp %s: the DNS server must be given as an IP address", s.address);
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("dial udp %s: %s", s.address, std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return Errorf("dial udp %s: %s", s.address, std::strerror(err));
  }
  return std::shared_ptr<net::Conn>(
      std::make_shared<net::SocketConn>(fd, net::Addr{"udp", ""}, net::Addr{"udp", s.address}, true));
}

bool IsTCP(std::string_view network) { return network.starts_with("tcp"); }

}  // namespace

// The counts in the header promise one question and one additional record; a section added or
// dropped below must change them too.
Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::string fqdn = Absolute(name);
  // 254 characters with the final dot take 255 bytes on the wire, the most DNS allows: each dot
  // turns into a length byte and the closing zero adds one.
  if (fqdn.size() > 254) return Errorf("lookup %s: name too long", std::string(name));
  std::string q;
  Put16(q, id);
  Put16(q, 0x0100);  // recursion desired
  Put16(q, 1);       // one question
  Put16(q, 0);
  Put16(q, 0);
  Put16(q, 1);  // the OPT record
  // "a.b." goes out as 1 a 1 b, then the zero below. The final dot from Absolute means find always
  // hits. The root has no labels and gets only the zero; an empty label inside a name is refused,
  // as its zero length would end the name early.
  if (fqdn != ".") {
    size_t start = 0;
    while (start < fqdn.size()) {
      size_t dot = fqdn.find('.', start);
      size_t len = dot - start;
      if (len == 0 || len > 63) return Errorf("lookup %s: invalid name", std::string(name));
      q.push_back(static_cast<char>(len));
      q.append(fqdn, start, len);
      start = dot + 1;
    }
  }
  q.push_back('\0');
  Put16(q, qtype);
  Put16(q, 1);  // IN
  q.push_back('\0');  // OPT: root name
  Put16(q, kTypeOPT);
  Put16(q, 1232);  // UDP payload size
  // The TTL field of an OPT record holds the extended rcode, version and flags, all zero here.
  Put16(q, 0);
  Put16(q, 0);
  Put16(q, 0);  // no options
  return q;
}

// Walks the header, questions and answers in order, since a record's start is known only once the
// one before it has been read. The sections after the answers are not looked at.
Result<Message> ParseMessage(std::string_view w) {
  if (w.size() < 12) return errors::New("dns: short message");
  Message m;
  m.id = Get16(w, 0);
  uint16_t flags = Get16(w, 2);
  m.response = (flags & 0x8000) != 0;
  m.truncated = (flags & 0x0200) != 0;
  m.rcode = flags & 0xf;
  uint16_t qd = Get16(w, 4), an = Get16(w, 6);
  size_t off = 12;
  std::string name;
  for (int i = 0; i < qd; i++) {
    if (!ReadName(w, off, name) || off + 4 > w.size()) return errors::New("dns: malformed question");
    off += 4;
  }
  for (int i = 0; i < an; i++) {
    RR rr;
    // Type, class, TTL and data length take 10 bytes after the owner name; checking them together
    // keeps the Get16 calls below in range.
    if (!ReadName(w, off, rr.name) || off + 10 > w.size()) return errors::New("dns: malformed answer");
    rr.name = Lower(rr.name);
    rr.type = Get16(w, off);
    rr.cls = Get16(w, off + 2);
    rr.ttl = static_cast<uint32_t>(Get16(w, off + 4)) << 16 | Get16(w, off + 6);
    uint16_t rdlen = Get16(w, off + 8);
    off += 10;
    if (off + rdlen > w.size()) return errors::New("dns: malformed answer");
    rr.rdata.assign(w.substr(off, rdlen));
    // Names in the data are read from the whole message, as their pointers may lead to earlier
    // bytes; rd then tells whether the name's own bytes stayed within rdlen.
    size_t rd = off;
    if (rr.type == kTypeCNAME) {
      if (!ReadName(w, rd, rr.target) || rd > off + rdlen) return errors::New("dns: malformed CNAME");
    } else if (rr.type == kTypeSRV) {
      // Three 16-bit numbers and at least the one-byte root name make 7.
      if (rdlen < 7) return errors::New("dns: malformed SRV");
      rr.priority = Get16(w, off);
      rr.weight = Get16(w, off + 2);
      rr.port = Get16(w, off + 4);
      rd = off + 6;
      if (!ReadName(w, rd, rr.target) || rd > off + rdlen) return errors::New("dns: malformed SRV");
    } else if ((rr.type == kTypeA && rdlen != 4) || (rr.type == kTypeAAAA && rdlen != 16)) {
      // LookupIP relies on this check: inet_ntop reads 4 or 16 bytes of rdata without being told
      // its length.
      return errors::New("dns: malformed address record");
    }
    off += rdlen;
    m.answers.push_back(std::move(rr));
  }
  return m;
}

// One pass that counts the current label and remembers the last character, which is enough to
// refuse empty labels and hyphens at either end of a label. At least one letter or underscore is
// required, so "123.456" fails.
bool IsDomainName(std::string_view s) {
  if (s == ".") return true;
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  size_t label = 0;
  bool ok = false;
  char last = '.';
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      ok = true;
      label++;
    } else if (c >= '0' && c <= '9') {
      label++;
    } else if (c == '-') {
      if (last == '.') return false;
      label++;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // Checks a last label that no dot closed in the loop; after a final dot, label is 0 and this
  // passes.
  if (last == '-' || label > 63) return false;
  return ok;
}

void SortSRV(std::vector<SRV>& recs) {
  std::stable_sort(recs.begin(), recs.end(), [](const SRV& a, const SRV& b) { return a.priority < b.priority; });
  for (size_t i = 0; i < recs.size();) {
    size_t j = i;
    uint64_t sum = 0;
    while (j < recs.size() && recs[j].priority == recs[i].priority) sum += recs[j++].weight;
    // Weighted random order within [i, j).
    for (size_t k = i; k < j; k++) {
      // Only zero weights are left, and they keep the order they have.
      if (sum == 0) break;
      // The first record whose running weight reaches pick wins. With weights 1 and 99 pick runs
      // from 0 to 100: 0 and 1 choose the first, 2 to 100 the second. A zero weight at the front
      // can still win, when pick is 0.
      uint64_t pick = std::uniform_int_distribution<uint64_t>(0, sum)(Rng());
      uint64_t run = 0;
      size_t chosen = k;
      for (size_t x = k; x < j; x++) {
        run += recs[x].weight;
        if (run >= pick) {
          chosen = x;
          break;
        }
      }
      sum -= recs[chosen].weight;
      // Moves the chosen record to place k and shifts the skipped ones down by one, in their old
      // order.
      std::rotate(recs.begin() + static_cast<long>(k), recs.begin() + static_cast<long>(chosen),
                  recs.begin() + static_cast<long>(chosen) + 1);
    }
    i = j;
  }
}

// Appends to r.servers but overwrites the other settings, so servers already in r stay in front.
// Unknown keywords and options are ignored.
void ParseResolvConf(std::string_view text, Resolver& r) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (size_t c = line.find_first_of("#;"); c != std::string::npos) line.resize(c);
    std::istringstream ls(line);
    std::string key;
    if (!(ls >> key)) continue;
    if (key == "nameserver") {
      std::string ip;
      if (ls >> ip && net::IPAddr::Parse(ip).has_value()) {
        r.servers.push_back(Server{"udp", net::JoinHostPort(ip, "53")});
      }
    } else if (key == "search" || key == "domain") {
      // The last search or domain line wins; the lists are not added up.
      r.search.clear();
      std::string d;
      while (ls >> d) r.search.push_back(Absolute(d));
    } else if (key == "options") {
      std::string opt;
      while (ls >> opt) {
        // atoi gives 0 for text that is no number, and the clamp brings that into range:
        // "timeout:x" becomes 1 second, "attempts:9" becomes 5.
        auto num = [&opt](std::string_view prefix, int lo, int hi) {
          int v = std::atoi(opt.c_str() + prefix.size());
          return std::clamp(v, lo, hi);
        };
        if (opt.starts_with("ndots:")) r.ndots = num("ndots:", 0, 15);
        if (opt.starts_with("timeout:")) r.timeout = std::chrono::seconds(num("timeout:", 1, 30));
        if (opt.starts_with("attempts:")) r.attempts = num("attempts:", 1, 5);
      }
    }
  }
}

// resolv.conf is read once per process, so later edits to it are not seen. Every caller gets the
// same object, and a change to its fields reaches all of them.
std::shared_ptr<Resolver> Resolver::System() {
  static std::once_flag once;
  static std::shared_ptr<Resolver> sys;
  std::call_once(once, [] {
    auto r = std::make_shared<Resolver>();
    std::ifstream f("/etc/resolv.conf");
    std::stringstream ss;
    ss << f.rdbuf();
    ParseResolvConf(ss.str(), *r);
    // Also covers a resolv.conf that cannot be opened: it yields no text, so the parser adds no
    // server.
    if (r->servers.empty()) r->servers = {Server{"udp", "127.0.0.1:53"}, Server{"udp", "[::1]:53"}};
    r->hosts_file = "/etc/hosts";
    sys = r;
  });
  return sys;
}

// Takes one round, or two when a UDP answer comes back truncated; the second goes over TCP. The
// reply is returned whatever its rcode, which Query judges.
Result<Message> Resolver::Exchange(const context::Context& ctx, const Server& server, std::string_view name,
                                   uint16_t qtype) const {
  uint16_t id = static_cast<uint16_t>(Rng()());
  auto q = BuildQuery(id, name, qtype);
  if (!q.ok()) return q.error();
  // Set once for both rounds, so the reads and writes of a TCP retry have only the time the UDP
  // round left.
  net::Deadline deadline = net::Clock::now() + timeout.Chrono();
  bool tcp = IsTCP(server.network);
  for (int round = 0; round < 2; round++, tcp = true) {
    Result<std::shared_ptr<net::Conn>> conn = errors::New("no connection");
    if (tcp) {
      net::Dialer d;
      d.timeout = dial_timeout.ns > 0 ? dial_timeout : timeout;
      // Changes the protocol but keeps the address family: "udp4" becomes "tcp4".
      std::string network = server.network.starts_with("udp") ? "tcp" + server.network.substr(3) : server.network;
      conn = d.DialContext(ctx, network, server.address);
    } else {
      conn = DialUDP(server);
    }
    if (!conn.ok()) return conn.error();
    std::shared_ptr<net::Conn> c = *conn;
    // Closing the connection is what ends a waiting Read or Write on cancellation. The callback
    // holds its own reference, so the connection still exists if it runs late.
    context::Context::CallbackId cb = ctx.AfterFunc([c] { (void)c->Close(); });
    // Its destructor runs on each way out of the round, continue included, so the UDP socket is
    // closed before the TCP round dials.
    struct Stop {
      const context::Context& ctx;
      context::Context::CallbackId id;
      std::shared_ptr<net::Conn> c;
      ~Stop() {
        if (id != 0) ctx.StopAfterFunc(id);
        (void)c->Close();
      }
    } stop{ctx, cb, c};
    (void)c->SetDeadline(deadline);
    // After a cancel the I/O error is only a result of the closed connection, so the context's
    // error is returned in its place.
    auto io_error = [&](const Error& e) -> Error {
      if (ctx.Done()) return ctx.Err();
      return e;
    };
    std::string reply;
    if (tcp) {
      std::string framed;
      Put16(framed, static_cast<uint16_t>(q->size()));
      framed += *q;
      if (auto w = c->Write(framed.data(), framed.size()); !w.ok()) return io_error(w.error());
      char lenbuf[2];
      size_t got = 0;
      // TCP is a byte stream: even the two length bytes may come in separate reads.
      while (got < 2) {
        auto r = c->Read(lenbuf + got, 2 - got);
        if (!r.ok()) return io_error(r.error());
        got += *r;
      }
      size_t n = Get16(std::string_view(lenbuf, 2), 0);
      reply.resize(n);
      got = 0;
      while (got < n) {
        auto r = c->Read(reply.data() + got, n - got);
        if (!r.ok()) return io_error(r.error());
        got += *r;
      }
    } else {
      if (auto w = c->Write(q->data(), q->size()); !w.ok()) return io_error(w.error());
      // Room for any datagram, since a server may send more than was announced, and a longer one
      // would be cut to the buffer.
      reply.resize(65535);
      auto r = c->Read(reply.data(), reply.size());
      if (!r.ok()) return io_error(r.error());
      reply.resize(*r);
    }
    auto m = ParseMessage(reply);
    if (!m.ok()) return m.error();
    if (!m->response || m->id != id) return errors::New("dns: answer does not match the query");
    if (m->truncated && !tcp) continue;
    return m;
  }
  return errors::New("dns: truncated answer over TCP");
}

std::vector<std::string> Resolver::NameList(std::string_view name) const {
  if (!name.empty() && name.back() == '.') return {std::string(name)};
  std::vector<std::string> out;
  size_t dots = std::count(name.begin(), name.end(), '.');
  std::string abs = Absolute(name);
  if (static_cast<int>(dots) >= ndots) out.push_back(abs);
  for (const auto& s : search) out.push_back(abs + s);
  if (static_cast<int>(dots) < ndots) out.push_back(abs);
  return out;
}

// A missing name moves on to the next name of the list, as asking another server should not change
// that; time-outs and other failures move on to the next server. Only the last error is kept.
Result<Message> Resolver::Query(const context::Context& ctx, std::string_view name, uint16_t qtype) const {
  // Look-ups are shared by every request waiting for the same name.
  task::NoFiberYield no_yield;
  // This also keeps the modulo below from dividing by zero.
  if (servers.empty()) return LookupError(name, "", "no DNS servers configured", false, false);
  Error last;
  std::string last_server;
  for (const std::string& fqdn : NameList(name)) {
    bool next_name = false;
    size_t start = pick ? pick(servers.size()) : static_cast<size_t>(Rng()() % servers.size());
    for (int a = 0; a < std::max(attempts, 1) && !next_name; a++) {
      for (size_t i = 0; i < servers.size(); i++) {
        if (ctx.Done()) return ctx.Err();
        // Without pick the servers are taken in turn: three servers and start 2 give 2, 0, 1 in
        // each round, so attempts 2 allows six exchanges per name.
        const Server& s = servers[pick ? pick(servers.size()) : (start + i) % servers.size()];
        auto m = Exchange(ctx, s, fqdn, qtype);
        last_server = s.address;
        if (!m.ok()) {
          if (ctx.Done()) return ctx.Err();
          last = LookupError(Absolute(name), s.address,
                             net::IsTimeout(m.error()) ? "i/o timeout" : m.error().Message(), false,
                             net::IsTimeout(m.error()));
          continue;
        }
        if (m->rcode == 3) {  // NXDOMAIN: try the next name of the list
          last = LookupError(Absolute(name), s.address, "no such host", true, false);
          next_name = true;
          break;
        }
        if (m->rcode != 0) {
          last = LookupError(Absolute(name), s.address, "server misbehaving", false, false);
          continue;
        }
        bool any = false;
        for (const RR& rr : m->answers) any = any || rr.type == qtype;
        // A reply without the wanted type, a lone CNAME for instance, counts as no such host;
        // CNAME targets are not looked up here.
        if (!any) {
          last = LookupError(Absolute(name), s.address, "no such host", true, false);
          next_name = true;
          break;
        }
        return m;
      }
    }
  }
  return last ? last : LookupError(name, last_server, "no such host", true, false);
}

// "api", "tcp" and "example.internal" ask for "_api._tcp.example.internal"; with service and proto
// both empty the name is asked as given.
Resolver::SRVResult Resolver::LookupSRV(const context::Context& ctx, std::string_view service, std::string_view proto,
                                        std::string_view name) const {
  std::string target = service.empty() && proto.empty()
                           ? std::string(name)
                           : "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
  SRVResult out;
  auto m = Query(ctx, target, kTypeSRV);
  if (!m.ok()) {
    out.err = m.error();
    return out;
  }
  bool filtered = false;
  for (const RR& rr : m->answers) {
    if (rr.type != kTypeSRV) continue;
    // One bad target does not cost the caller the good ones, so records may be filled even when
    // err is set.
    if (!IsDomainName(rr.target)) {
      filtered = true;
      continue;
    }
    out.records.push_back(SRV{rr.target, rr.port, rr.priority, rr.weight});
  }
  SortSRV(out.records);
  if (filtered) {
    out.err = LookupError(Absolute(target), "", "DNS response contained records which contain invalid names", false,
                          false);
  }
  return out;
}

namespace {
// Addresses of host in a hosts file.
std::vector<std::string> HostsLookup(const std::string& file, std::string_view host, bool want4, bool want6) {
  std::vector<std::string> out;
  if (file.empty()) return out;
  task::BeforeBlocking();  // a small file read
  std::ifstream in(file);
  std::string line;
  std::string want = Lower(host);
  if (!want.empty() && want.back() == '.') want.pop_back();
  while (std::getline(in, line)) {
    if (size_t c = line.find('#'); c != std::string::npos) line.resize(c);
    std::istringstream ls(line);
    std::string ip, name;
    if (!(ls >> ip)) continue;
    auto addr = net::IPAddr::Parse(ip);
    if (!addr) continue;
    while (ls >> name) {
      if (Lower(name) != want) continue;
      if ((addr->Is4() && want4) || (addr->Is6() && want6)) out.push_back(ip);
      // One match settles the line, so a name listed twice on it does not give the address twice.
      break;
    }
  }
  return out;
}
}  // namespace

// Tries a literal address, then the hosts file, then DNS. A hit in the hosts file ends the
// look-up, even when it holds only one of the two families asked for.
Result<std::vector<std::string>> Resolver::LookupIP(const context::Context& ctx, std::string_view network,
                                                    std::string_view host) const {
  bool want4 = network != "ip6", want6 = network != "ip4";
  if (auto lit = net::IPAddr::Parse(host)) {
    if ((lit->Is4() && want4) || (lit->Is6() && want6)) return std::vector<std::string>{std::string(host)};
    return LookupError(host, "", "no suitable address found", true, false);
  }
  std::vector<std::string> out = HostsLookup(hosts_file, host, want4, want6);
  if (!out.empty()) return out;
  Error err4, err6;
  // Errors are kept per family: a failed AAAA query does not spoil A addresses already found, and
  // the errors count only when out stays empty.
  auto collect = [&](uint16_t qtype, Error& err) {
    auto m = Query(ctx, host, qtype);
    if (!m.ok()) {
      err = m.error();
      return;
    }
    for (const RR& rr : m->answers) {
      if (rr.type != qtype) continue;
      char buf[INET6_ADDRSTRLEN];
      if (inet_ntop(qtype == kTypeA ? AF_INET : AF_INET6, rr.rdata.data(), buf, sizeof buf) != nullptr) {
        out.emplace_back(buf);
      }
    }
  };
  if (want4) collect(kTypeA, err4);
  if (want6 && !ctx.Done()) collect(kTypeAAAA, err6);
  if (ctx.Done()) return ctx.Err();
  if (out.empty()) return err4 ? err4 : err6 ? err6 : LookupError(host, "", "no such host", true, false);
  return out;
}

}  // namespace dns
