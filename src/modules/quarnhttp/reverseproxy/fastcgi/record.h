#pragma once
// FastCGI 1.0 wire format: the 8-byte record header, the record types of the
// responder role and the name-value pairs of params records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"
#include "platform/memory/copy_bytes.h"

namespace fastcgi {

inline constexpr uint8_t kVersion1 = 1;

enum RecordType : uint8_t {
  kTypeBeginRequest = 1,
  kTypeAbortRequest = 2,
  kTypeEndRequest = 3,
  kTypeParams = 4,
  kTypeStdin = 5,
  kTypeStdout = 6,
  kTypeStderr = 7,
};

inline constexpr uint16_t kRoleResponder = 1;
inline constexpr size_t kHeaderLen = 8;
// Content bytes one params or stdin record carries at most, and the most one
// name-value pair (length bytes included) may take.
inline constexpr size_t kMaxWrite = 65500;

struct RecordHeader {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t id = 0;
  uint16_t content_length = 0;
  uint8_t padding_length = 0;
  uint8_t reserved = 0;
};

// Padding that makes a record of this content length a multiple of 8 bytes.
inline uint8_t PaddingFor(size_t content_length) { return static_cast<uint8_t>((8 - content_length % 8) % 8); }

// Writes the 8 header bytes at p.
void PutHeader(char* p, uint8_t type, uint16_t id, uint16_t content_length, uint8_t padding);
// Appends a whole record: header, content (at most 65535 bytes) and padding.
void AppendRecord(std::string& out, uint8_t type, uint16_t id, std::string_view content);
// Reads the 8 header bytes at p.
RecordHeader ParseHeader(const char* p);

// The content of a begin-request record: the responder role, no flags.
std::string_view BeginRequestBody();

// Writes a pair length at p: one byte below 128, else four bytes with the top
// bit set; gives the end.
inline char* PutPairLength(char* p, size_t n) {
  if (n < 128) {
    *p++ = static_cast<char>(n);
    return p;
  }
  *p++ = static_cast<char>((n >> 24) | 0x80);
  *p++ = static_cast<char>((n >> 16) & 0xff);
  *p++ = static_cast<char>((n >> 8) & 0xff);
  *p++ = static_cast<char>(n & 0xff);
  return p;
}
// Writes a pair whose name and value are both shorter than 128 bytes (one length
// byte each) at p; gives its size.
inline size_t PutShortPair(char* p, std::string_view name, std::string_view value) {
  const size_t nl = name.size(), vl = value.size();
  p[0] = static_cast<char>(nl);
  p[1] = static_cast<char>(vl);
  memory::CopyBytes(p + 2, name.data(), nl);
  memory::CopyBytes(p + 2 + nl, value.data(), vl);
  return 2 + nl + vl;
}
// Appends a pair length, as PutPairLength writes it.
void AppendPairLength(std::string& out, uint32_t n);
inline size_t PairLengthSize(size_t n) { return n < 128 ? 1 : 4; }

// The encoded size of the pair (length bytes, name, value), with the value cut
// as AppendPair cuts it; 0 when the name alone cannot fit.
size_t PairSize(std::string_view name, std::string_view value);
// The value as sent: cut so that name, value and 8 bytes of lengths stay
// within kMaxWrite.
std::string_view FitValue(std::string_view name, std::string_view value);
// Appends one encoded pair (value already fitted).
void AppendPair(std::string& out, std::string_view name, std::string_view value);

// Decodes the pairs of a params stream (test peers and fuzzing use it); fails on
// truncated lengths or contents.
Result<std::vector<std::pair<std::string, std::string>>> DecodePairs(std::string_view content);

}  // namespace fastcgi
