/*
 * Encodes and decodes FastCGI record headers, whole records and name-value pairs, keeping no state
 * between calls. For a pair, PairSize measures it and FitValue cuts the value to the limit, while
 * AppendPair writes exactly what it is given, so the value has to be fitted first. DecodePairs
 * reverses AppendPair over a complete params stream.
 */
#include "modules/quarnhttp/reverseproxy/fastcgi/record.h"

#include "platform/errors/errorf.h"

namespace fastcgi {

// Two-byte fields go high byte first: a content length of 300 is written as 0x01, 0x2c.
void PutHeader(char* p, uint8_t type, uint16_t id, uint16_t content_length, uint8_t padding) {
  p[0] = static_cast<char>(kVersion1);
  p[1] = static_cast<char>(type);
  p[2] = static_cast<char>(id >> 8);
  p[3] = static_cast<char>(id & 0xff);
  p[4] = static_cast<char>(content_length >> 8);
  p[5] = static_cast<char>(content_length & 0xff);
  p[6] = static_cast<char>(padding);
  p[7] = 0;
}

void AppendRecord(std::string& out, uint8_t type, uint16_t id, std::string_view content) {
  // An offset, not a pointer, because resize may move the buffer; for the same reason content must
  // not point into out. With 13 content bytes the padding is 3 and the record takes 8 + 13 + 3 =
  // 24.
  size_t at = out.size();
  uint8_t pad = PaddingFor(content.size());
  out.resize(at + kHeaderLen);
  PutHeader(out.data() + at, type, id, static_cast<uint16_t>(content.size()), pad);
  out.append(content);
  out.append(pad, '\0');
}

RecordHeader ParseHeader(const char* p) {
  // Plain char may be signed: without the cast a byte such as 0x80 would extend its sign over the
  // high byte it is joined with.
  auto u = [p](int i) { return static_cast<uint8_t>(p[i]); };
  RecordHeader h;
  h.version = u(0);
  h.type = u(1);
  h.id = static_cast<uint16_t>(u(2) << 8 | u(3));
  h.content_length = static_cast<uint16_t>(u(4) << 8 | u(5));
  h.padding_length = u(6);
  h.reserved = u(7);
  return h;
}

std::string_view BeginRequestBody() {
  // The role takes the first two bytes, high byte first. The zero flags byte leaves the
  // keep-connection flag unset, so the application closes the connection after the response.
  static constexpr char kBody[8] = {0, static_cast<char>(kRoleResponder), 0, 0, 0, 0, 0, 0};
  return std::string_view(kBody, sizeof kBody);
}

void AppendPairLength(std::string& out, uint32_t n) {
  char len[4];
  out.append(len, static_cast<size_t>(PutPairLength(len, n) - len));
}

std::string_view FitValue(std::string_view name, std::string_view value) {
  // The 8 allows for two lengths of four bytes each, even if they turn out shorter. A 20-byte name
  // leaves 65500 - 8 - 20 = 65472 bytes for the value.
  if (name.size() + value.size() + 8 > kMaxWrite) {
    size_t keep = name.size() < kMaxWrite - 8 ? kMaxWrite - 8 - name.size() : 0;
    return value.substr(0, keep);
  }
  return value;
}

size_t PairSize(std::string_view name, std::string_view value) {
  // A pair that fits takes at least its two length bytes, so 0 is free to mean that it cannot be
  // sent.
  if (name.size() + 8 > kMaxWrite) return 0;
  value = FitValue(name, value);
  return PairLengthSize(name.size()) + PairLengthSize(value.size()) + name.size() + value.size();
}

void AppendPair(std::string& out, std::string_view name, std::string_view value) {
  AppendPairLength(out, static_cast<uint32_t>(name.size()));
  AppendPairLength(out, static_cast<uint32_t>(value.size()));
  out.append(name);
  out.append(value);
}

namespace {
bool ReadPairLength(std::string_view& in, uint32_t& n) {
  if (in.empty()) return false;
  auto b0 = static_cast<uint8_t>(in[0]);
  if (b0 < 128) {
    n = b0;
    in.remove_prefix(1);
    return true;
  }
  if (in.size() < 4) return false;
  // The top bit only marks the long form and is masked off: 0x80 0x00 0x01 0x2c reads as 300.
  n = (static_cast<uint32_t>(b0 & 0x7f) << 24) | (static_cast<uint32_t>(static_cast<uint8_t>(in[1])) << 16) |
      (static_cast<uint32_t>(static_cast<uint8_t>(in[2])) << 8) | static_cast<uint8_t>(in[3]);
  in.remove_prefix(4);
  return true;
}
}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> DecodePairs(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!content.empty()) {
    uint32_t nl = 0, vl = 0;
    if (!ReadPairLength(content, nl) || !ReadPairLength(content, vl)) {
      return errors::New("fcgi: truncated name-value pair length");
    }
    // Checked before cutting, since substr would shorten a truncated value without an error.
    if (static_cast<uint64_t>(nl) + vl > content.size()) return errors::New("fcgi: truncated name-value pair");
    out.emplace_back(std::string(content.substr(0, nl)), std::string(content.substr(nl, vl)));
    content.remove_prefix(static_cast<size_t>(nl) + vl);
  }
  return out;
}

}  // namespace fastcgi
