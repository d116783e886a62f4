/*
 * Runs one background thread that polls both sockets and handles one request at a time. Either
 * transport passes the raw message to Answer, which parses the question, counts it, looks the name
 * up and builds the reply; TCP adds only the length framing. Tests may change records and failure
 * modes while the thread runs, since the table and counts sit behind mu_ and the switches are
 * atomics. Destruction stops and joins the thread before the sockets close.
 */
#pragma once
// For tests only: a DNS responder on 127.0.0.1 (UDP, and TCP on the same
// port) answering from a table, counting the queries it gets, and able to
// fail on demand (stay silent, answer SERVFAIL, or truncate UDP answers).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class DNSServer {
 public:
  // kSilent and kServFail queries are still counted, because Answer counts before it looks at the
  // mode.
  enum class Mode { kAnswer, kSilent, kServFail };
  struct Record {
    uint16_t type;
    std::string rdata;  // wire form
  };

  DNSServer() {
    // TCP and UDP on one port number: take a free TCP port, then the same UDP
    // port, again with another one when that is in use.
    for (int attempt = 0; attempt < 50; attempt++) {
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      // Port 0 lets the kernel choose; getsockname writes the chosen port back into a, which the
      // UDP bind below reuses.
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(tcp_, 16) != 0) {
        ::close(tcp_);
        continue;
      }
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port_ = ntohs(a.sin_port);
        break;
      }
      ::close(udp_);
      ::close(tcp_);
      udp_ = tcp_ = -1;
    }
    // Started after the sockets are settled, since Loop reads the descriptors without a lock.
    thread_ = std::thread([this] { Loop(); });
  }
  ~DNSServer() {
    // An idle Loop sees the flag within one 20 ms poll. The join must come before the closes so
    // that the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // name in lower case with the final dot.
  void Set(const std::string& name, std::vector<Record> recs) {
    std::lock_guard l(mu_);
    // Replaces the name's whole list. An empty list still makes the name known, which gives a
    // success reply without records instead of "no such name".
    table_[name] = std::move(recs);
  }
  void SetMode(Mode m) { mode_ = m; }
  void SetTruncateUDP(bool t) { truncate_udp_ = t; }
  int Queries(const std::string& name = "") {
    std::lock_guard l(mu_);
    if (name.empty()) return total_;
    // Indexing adds a zero entry for a name not yet asked for. The name must have the same form as
    // in Set.
    return counts_[name];
  }
  int TCPQueries() const { return tcp_queries_; }

  static std::string A(const char* ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return std::string(reinterpret_cast<const char*>(&a), 4);
  }
  static std::string AAAA(const char* ip) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    return std::string(reinterpret_cast<const char*>(&a), 16);
  }
  // Encodes a name as length-prefixed labels ended by a zero byte, without compression. "a.bc" and
  // "a.bc." both give 1 'a' 2 'b' 'c' 0. Labels must stay within the 63 bytes DNS allows.
  static std::string Name(const std::string& n) {
    std::string out;
    size_t start = 0;
    while (start < n.size()) {
      size_t dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      out.push_back(static_cast<char>(dot - start));
      out.append(n, start, dot - start);
      start = dot + 1;
    }
    out.push_back('\0');
    return out;
  }
  // Three big-endian 16-bit numbers, then the target name; port 5060 (0x13C4) becomes the bytes
  // 0x13 0xC4.
  static std::string SRV(uint16_t prio, uint16_t weight, uint16_t port, const std::string& target) {
    std::string out;
    for (uint16_t v : {prio, weight, port}) {
      out.push_back(static_cast<char>(v >> 8));
      out.push_back(static_cast<char>(v & 0xff));
    }
    return out + Name(target);
  }

 private:
  static void Put16(std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v >> 8));
    o.push_back(static_cast<char>(v & 0xff));
  }

  // The answer to q, or "" to stay silent.
  std::string Answer(const std::string& q, bool over_udp) {
    // A DNS header is 12 bytes; anything shorter is dropped uncounted.
    if (q.size() < 12) return "";
    size_t off = 12;
    std::string name;
    // Rebuilds the queried name as the table spells it, lower case with a dot after each label.
    // The inner bound keeps a label length that overruns the message from reading past its end.
    while (off < q.size() && q[off] != 0) {
      size_t len = static_cast<uint8_t>(q[off]);
      for (size_t i = 0; i < len && off + 1 + i < q.size(); i++) name.push_back(static_cast<char>(std::tolower(q[off + 1 + i])));
      name.push_back('.');
      off += 1 + len;
    }
    off++;
    if (off + 4 > q.size()) return "";
    uint16_t qtype = static_cast<uint16_t>(static_cast<uint8_t>(q[off]) << 8 | static_cast<uint8_t>(q[off + 1]));
    // Echoes the question bytes with the client's own letter case. For the name "a", off is now
    // 15, so 7 bytes are copied: 3 of name, 2 of type, 2 of class.
    std::string question = q.substr(12, off + 4 - 12);
    std::vector<Record> recs;
    bool known = false;
    {
      std::lock_guard l(mu_);
      total_++;
      counts_[name]++;
      auto it = table_.find(name);
      if (it != table_.end()) {
        known = true;
        for (const auto& r : it->second) {
          // Type 5 is CNAME, returned whatever type was asked so that the client sees the alias.
          if (r.type == qtype || r.type == 5) recs.push_back(r);
        }
      }
    }
    Mode mode = mode_.load();
    if (mode == Mode::kSilent) return "";
    // The first two bytes are the query's ID, by which the client matches the reply.
    std::string out = q.substr(0, 2);
    uint16_t flags = 0x8180;  // response, recursion desired and available
    // The low bits hold the response code: 2 is server failure, 3 is no such name.
    if (mode == Mode::kServFail) flags |= 2;
    else if (!known) flags |= 3;
    // A truncated reply carries no records and sends the client to TCP, where the same query is
    // answered in full.
    bool tc = over_udp && truncate_udp_;
    if (tc) flags |= 0x0200;
    Put16(out, flags);
    Put16(out, 1);
    // Must equal the number of records appended below, hence 0 when the function returns early.
    Put16(out, static_cast<uint16_t>(tc || mode == Mode::kServFail ? 0 : recs.size()));
    Put16(out, 0);
    Put16(out, 0);
    out += question;
    if (tc || mode == Mode::kServFail) return out;
    for (const auto& r : recs) {
      // A compression pointer: the two top bits mark it, and 0x0c is offset 12, where the question
      // starts.
      out += "\xc0\x0c";  // the question's name
      Put16(out, r.type);
      Put16(out, 1);
      // Together with the next line this is the 32-bit TTL, 30 seconds.
      Put16(out, 0);
      Put16(out, 30);
      Put16(out, static_cast<uint16_t>(r.rdata.size()));
      out += r.rdata;
    }
    return out;
  }

  void Loop() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // A timeout or a poll error goes back to the stop_ check.
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char buf[4096];
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) {
          std::string ans = Answer(std::string(buf, static_cast<size_t>(n)), true);
          if (!ans.empty()) ::sendto(udp_, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
      }
      if (fds[1].revents & POLLIN) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        // Bounds each wait for data to one second, as a stalled client would otherwise hold up UDP
        // queries and the destructor's join.
        timeval tv{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char lb[2];
        // DNS over TCP puts a two-byte big-endian length before each message: 0x01 0x02 means 258
        // bytes. MSG_WAITALL gathers a message that arrives in pieces. One query is served per
        // connection.
        if (::recv(c, lb, 2, MSG_WAITALL) == 2) {
          size_t len = static_cast<size_t>(lb[0] << 8 | lb[1]);
          std::string q(len, '\0');
          if (::recv(c, q.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len)) {
            // Counts complete messages before Answer parses them, so it includes those left
            // without a reply.
            tcp_queries_++;
            std::string ans = Answer(q, false);
            if (!ans.empty()) {
              std::string framed;
              Put16(framed, static_cast<uint16_t>(ans.size()));
              framed += ans;
              ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
            }
          }
        }
        ::close(c);
      }
    }
  }

  int udp_ = -1, tcp_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<bool> truncate_udp_{false};
  std::atomic<int> tcp_queries_{0};
  // Guards table_, counts_ and total_, which the test's threads and the server thread share.
  std::mutex mu_;
  std::map<std::string, std::vector<Record>> table_;
  std::map<std::string, int> counts_;
  int total_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
