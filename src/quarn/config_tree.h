#pragma once
// Reading and editing the raw configuration tree by path (/config/..., /id/...), the
// entity tag of a read value, and removal of "@id" members.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/json/value.h"

namespace quarn {

// Reads (method "GET", written to *out with a final line feed) or changes the value at
// path inside root (the object whose one member is "config"). The caller holds the
// configuration lock.
Error unsyncedConfigAccess(std::string_view method, std::string_view path, std::string_view body,
                           json::Value& root, std::string* out);

// A canonical decimal index ("01", "+1" and "-0" are refused).
Result<int64_t> parseCanonicalArrayIndex(std::string_view text);

// "\"<path> <16 hex digits>\"".
std::string makeEtag(std::string_view path, uint64_t hash);
uint64_t configHash(std::string_view bytes);

// The JSON text without its "@id" members (string or number values); works on the
// parsed tree, so "@id" text inside strings is never touched. Input that does not parse
// is returned unchanged (the decoder reports it).
std::string RemoveMetaFields(std::string_view data);

}  // namespace quarn
