/*
 * Finds a named zone's UTC offset at an instant by a binary search over the transitions in its
 * zoneinfo file. NamedZoneOffset gets the parsed zone from Load, which checks the name, reads the
 * file and keeps the result in a cache guarded by a mutex. Zones are immutable once parsed, so
 * callers use them without the lock.
 */
#include "platform/cel/zones.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cel {

namespace {

// ParseTZif guarantees what the lookup indexes by: type_of is as long as transitions, its entries
// are valid indexes into offsets, and offsets is not empty.
struct Zone {
  std::vector<int64_t> transitions;  // ascending
  std::vector<uint8_t> type_of;      // per transition
  std::vector<int32_t> offsets;      // per type
};

// Going through unsigned char stops a byte such as 0xFF from sign-extending over the others. The
// caller must know that four bytes exist at this position.
uint32_t Be32(const std::string& d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

int64_t Be64(const std::string& d, size_t at) {
  return static_cast<int64_t>((static_cast<uint64_t>(Be32(d, at)) << 32) | Be32(d, at + 4));
}

// A TZif file (RFC 8536), version 2 or later data when present.
std::shared_ptr<const Zone> ParseTZif(const std::string& d) {
  auto header = [&](size_t at, uint32_t c[6]) {
    if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; i++) c[i] = Be32(d, at + 20 + 4 * static_cast<size_t>(i));
    return true;
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, c)) return nullptr;
  size_t at = 44;
  size_t time_size = 4;
  if (d[4] >= '2') {
    // Skips the first data block, whose times take 4 bytes: each transition has 5 bytes with its
    // type index, each type 6 and each leap second 8. A second header with its own counts follows.
    at += static_cast<size_t>(c[3]) * 5 + static_cast<size_t>(c[4]) * 6 + c[5] + static_cast<size_t>(c[2]) * 8 +
          c[1] + c[0];
    if (!header(at, c)) return nullptr;
    at += 44;
    time_size = 8;
  }
  const size_t need = static_cast<size_t>(c[3]) * (time_size + 1) + static_cast<size_t>(c[4]) * 6;
  // A zone without types is refused because offsets[0] must exist for instants before the first
  // transition.
  if (c[4] == 0 || d.size() < at + need) return nullptr;
  auto z = std::make_shared<Zone>();
  for (uint32_t i = 0; i < c[3]; i++) {
    z->transitions.push_back(time_size == 8 ? Be64(d, at + i * 8)
                                            : static_cast<int32_t>(Be32(d, at + i * 4)));
  }
  at += static_cast<size_t>(c[3]) * time_size;
  for (uint32_t i = 0; i < c[3]; i++) {
    const uint8_t t = static_cast<uint8_t>(d[at + i]);
    if (t >= c[4]) return nullptr;
    z->type_of.push_back(t);
  }
  at += c[3];
  // Each type record is 6 bytes, of which only the leading signed offset is kept; zones west of
  // UTC are negative.
  for (uint32_t i = 0; i < c[4]; i++) z->offsets.push_back(static_cast<int32_t>(Be32(d, at + i * 6)));
  return z;
}

bool SafeName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '/' ||
           ch == '_' || ch == '-' || ch == '+';
  });
}

std::shared_ptr<const Zone> Load(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  {
    // The lock is released while the file is read, so two threads may parse the same zone at once;
    // emplace then keeps the first copy.
    std::lock_guard lock(mu);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
  }
  std::shared_ptr<const Zone> z;
  if (SafeName(name)) {
    std::ifstream in("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
    if (in) z = ParseTZif(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::lock_guard lock(mu);
  // Unknown names are not remembered: the cache cannot be grown by arbitrary input.
  if (z && cache.size() < 1024) cache.emplace(std::string(name), z);
  return z;
}

}  // namespace

bool NamedZoneOffset(std::string_view name, int64_t unix_seconds, int64_t& offset) {
  auto z = Load(name);
  if (!z) return false;
  // Finds the first transition after the instant; the one before it is in force. With transitions
  // 100 and 200, 99 takes offsets[0], 100 takes the type of entry 0, and 250 that of entry 1.
  auto it = std::upper_bound(z->transitions.begin(), z->transitions.end(), unix_seconds);
  if (it == z->transitions.begin()) {
    offset = z->offsets[0];
  } else {
    offset = z->offsets[z->type_of[static_cast<size_t>(it - z->transitions.begin() - 1)]];
  }
  return true;
}

}  // namespace cel
