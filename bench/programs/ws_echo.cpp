// WebSocket echo benchmark pieces, for bench/compare_websocket.sh:
//
//   quarn-ws-echo server --addr 127.0.0.1:0
//       answers every upgrade with 101 and echoes the bytes of the stream (the
//       frames come back as sent); prints "listening on HOST:PORT".
//   quarn-ws-echo client --port P [--conns 50] [--seconds 5] [--size 64] [--path /ws]
//       opens CONNS WebSockets through 127.0.0.1:P, each sending one masked
//       binary frame of SIZE bytes and waiting for it to come back, over and
//       over; prints the messages echoed per second over all connections.
//
// Plain blocking sockets, a thread per connection: the proxies under test are
// what is measured, the same way for each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/base64.h"

namespace {

// Runs either end of a WebSocket echo measurement on blocking sockets. The server answers the
// upgrade request and from then on returns raw stream bytes without parsing frames; the client
// sends one prebuilt masked frame at a time on each connection and compares the reply with it.
// ReadHead separates the HTTP head from bytes that arrived with it, and the server echoes those
// first so that none are lost. Client threads share a message total, a failure count and a stop
// flag, and a single failure replaces the rate with an error exit.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // whole process. send may also take only part of the data, hence the loop.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Loops because recv may return fewer bytes than asked for. A peer that closes before n bytes have
// come counts as a failure.
bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads up to the end of an HTTP header block; gives what followed it.
bool ReadHead(int fd, std::string& head, std::string& rest) {
  char buf[4096];
  for (;;) {
    // The whole of head is searched after each read, so a terminator split over two reads is still
    // found.
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // rest has to be copied out before head is cut. head keeps its final blank line, so each
      // header line in it ends in CRLF, which HeaderValue relies on.
      rest = head.substr(end + 4);
      head.resize(end + 4);
      return true;
    }
    if (head.size() > 65536) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    head.append(buf, static_cast<size_t>(r));
  }
}

// name must be given in lower case. The search runs on a lowered copy, but the value is cut from
// the original at the same offsets, because the base64 key is case-sensitive. A missing header
// gives an empty string.
std::string HeaderValue(const std::string& head, const char* name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading CRLF ties the match to the start of a line, so a longer header name that merely
  // ends in this one doesn't match.
  std::string key = std::string("\r\n") + name + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// Derives the handshake reply of RFC 6455: the client's key joined to the protocol's fixed GUID is
// hashed with SHA-1, and the 20 raw digest bytes, not their hex form, become 28 base64 characters.
std::string AcceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return text::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Owns fd and closes it however the exchange ends.
void ServeEcho(int fd) {
  int one = 1;
  // Without this, Nagle's algorithm could hold back small frames until earlier data is
  // acknowledged, which would distort the round trips.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string head, rest;
  if (ReadHead(fd, head, rest)) {
    std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       AcceptKey(HeaderValue(head, "sec-websocket-key")) + "\r\n\r\n";
    // Bytes that came along with the request are echoed after the 101 and before anything read
    // later, which keeps the stream in order. An empty rest writes nothing and succeeds.
    if (WriteAll(fd, resp.data(), resp.size()) && WriteAll(fd, rest.data(), rest.size())) {
      char buf[65536];
      for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0 || !WriteAll(fd, buf, static_cast<size_t>(r))) break;
      }
    }
  }
  ::close(fd);
}

// addr must be a numeric IPv4 address and a port, split at the last colon. Once listening, the
// accept loop never returns.
int Server(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof sa;
  // With port 0 the kernel chooses the port, so it is read back here for the line printed below.
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("listening on %s:%d\n", addr.substr(0, colon).c_str(), ntohs(sa.sin_port));
  // Output to a pipe is fully buffered, so without the flush a script waiting for the line would
  // not see it.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(l, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(ServeEcho, fd).detach();
  }
}

int Client(int port, int conns, int seconds, size_t size, const std::string& path) {
  std::atomic<uint64_t> total{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; i++) {
    threads.emplace_back([&, i] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        failed++;
        return;
      }
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      std::string head, rest;
      if (!WriteAll(fd, req.data(), req.size()) || !ReadHead(fd, head, rest) || head.find(" 101 ") == std::string::npos) {
        failed++;
        ::close(fd);
        return;
      }
      // One masked binary frame; the echo gives it back byte for byte.
      std::string frame;
      frame.push_back(static_cast<char>(0x82));
      // Lengths up to 125 fit beside the mask bit: 64 becomes 0xC0. Otherwise 126 announces a
      // 16-bit length, high byte first, so 300 is sent as 0x01 0x2C. size may be at most 65535.
      if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
      } else {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xff));
      }
      // The last key byte follows the connection index, so the first 256 connections send
      // different frames and a reply that reached the wrong one fails the comparison.
      const char key[4] = {0x12, 0x34, 0x56, static_cast<char>(i)};
      frame.append(key, 4);
      // Masking XORs each payload byte with the key byte at j % 4: the first is 'a' (0x61) ^ 0x12
      // = 0x73.
      for (size_t j = 0; j < size; j++) frame.push_back(static_cast<char>('a' + j % 26) ^ key[j % 4]);
      std::string back(frame.size(), '\0');
      // Counted locally and added to the total once at the end, so the threads don't contend for
      // the atomic on each message.
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!WriteAll(fd, frame.data(), frame.size()) || !ReadAll(fd, back.data(), back.size()) || back != frame) {
          failed++;
          break;
        }
        n++;
      }
      total += n;
      ::close(fd);
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so the time includes the last round trips that were under way when stop
  // was set.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed.load() > 0) {
    std::fprintf(stderr, "%d connections failed\n", failed.load());
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(total.load()) / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quarn-ws-echo server --addr HOST:PORT | client --port P [--conns N] ...\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string addr = "127.0.0.1:0", path = "/ws";
  int port = 0, conns = 50, seconds = 5;
  size_t size = 64;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--addr") addr = v;
    else if (k == "--port") port = std::atoi(v.c_str());
    else if (k == "--conns") conns = std::atoi(v.c_str());
    else if (k == "--seconds") seconds = std::atoi(v.c_str());
    else if (k == "--size") size = static_cast<size_t>(std::atoi(v.c_str()));
    else if (k == "--path") path = v;
  }
  if (mode == "server") return Server(addr);
  if (mode == "client") return Client(port, conns, seconds, size, path);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
