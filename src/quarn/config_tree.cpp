/*
 * Reads and edits a JSON tree in place by slash-separated path, and derives a hash, an entity tag
 * and an "@id"-free text from bytes. unsyncedConfigAccess cuts the path into segments, decodes the
 * body, then walks down from the root; the end of the walk goes to MemberOp for an object member
 * or to ArrayOp for a position in an array, and these two apply the method. The walk keeps raw
 * pointers into the tree, so nothing else may touch the tree during a call.
 */
#include "quarn/config_tree.h"

#include <xxhash.h>

#include <charconv>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/text/format.h"
#include "quarn/admin.h"

namespace quarn {

namespace {

// upto is an index and is included: with segments config, apps, http the value 1 gives
// "config/apps". A value past the end stops at the last segment, so callers may pass i + 1 freely.
std::string JoinSegments(const std::vector<std::string_view>& segs, std::size_t upto) {
  std::string s;
  for (std::size_t i = 0; i <= upto && i < segs.size(); ++i) {
    if (i) s += '/';
    s += segs[i];
  }
  return s;
}

// Encodes into a local buffer first, so a failed encoding leaves *out as it was. The text is
// appended, not assigned, and a null out turns the read into a successful no-op.
Error WriteValue(const json::Value& v, std::string* out) {
  if (!out) return {};
  std::string buf;
  if (Error err = json::Marshal(v, buf); err) return Errorf("encoding config: %v", err);
  *out += buf;
  *out += '\n';
  return {};
}

Error Append(json::Array& arr, json::Value v, bool spread) {
  if (!spread) {
    arr.push_back(std::move(v));
    return {};
  }
  // Checked before the first push, so a refused spread leaves the array unchanged. An empty array
  // is accepted and adds nothing.
  if (!v.IsArray()) return errors::New("final element is not an array");
  for (auto& x : v.AsArray()) arr.push_back(x);
  return {};
}

// Applies the method to one member. POST creates or replaces, PUT only creates, PATCH only
// replaces, and GET of an absent key writes null instead of failing.
Error MemberOp(std::string_view method, std::string_view path, json::Object& obj, const std::string& key,
               json::Value v, bool spread, std::string* out) {
  auto it = obj.find(key);
  if (method == "GET") return WriteValue(it == obj.end() ? json::Value() : it->second, out);
  if (method == "POST") {
    // POST on a member that already holds an array adds to it; replacing such an array as a whole
    // takes PATCH.
    if (it != obj.end() && it->second.IsArray()) return Append(it->second.AsArray(), std::move(v), spread);
    obj[key] = std::move(v);
    return {};
  }
  if (method == "PUT") {
    if (it != obj.end()) {
      return NewAPIError(409, Errorf("[%s] key already exists: %s", path, key));
    }
    obj[key] = std::move(v);
    return {};
  }
  if (method == "PATCH") {
    if (it == obj.end()) return NewAPIError(404, Errorf("[%s] key does not exist: %s", path, key));
    it->second = std::move(v);
    return {};
  }
  if (method == "DELETE") {
    if (it == obj.end()) return NewAPIError(404, Errorf("[%s] key does not exist: %s", path, key));
    obj.erase(it);
    return {};
  }
  return Errorf("unrecognized method %s", method);
}

Error ArrayOp(std::string_view method, std::string_view path, json::Array& arr, std::string_view idx_text,
              json::Value v, bool spread, std::string* out) {
  // POST appends before the index is even parsed, so ".../routes/7" on a one-element array puts
  // the new element at 1.
  if (method == "POST") return Append(arr, std::move(v), spread);
  auto idx = parseCanonicalArrayIndex(idx_text);
  if (!idx.ok()) return Errorf("[%s] invalid array index '%s': %v", path, idx_text, idx.error());
  const int64_t n = static_cast<int64_t>(arr.size());
  const int64_t i = *idx;
  // PUT inserts before position i, so i may equal n, which appends. With n = 1, PUT at 1 is
  // accepted while GET, PATCH and DELETE at 1 are refused. Negative numbers pass the parser and
  // are stopped here.
  if (i < 0 || (method == "PUT" ? i > n : i >= n)) {
    return Errorf("[%s] array index out of bounds: %s", path, idx_text);
  }
  if (method == "GET") return WriteValue(arr[i], out);
  if (method == "PUT") {
    arr.insert(arr.begin() + i, std::move(v));
    return {};
  }
  if (method == "PATCH") {
    arr[i] = std::move(v);
    return {};
  }
  if (method == "DELETE") {
    arr.erase(arr.begin() + i);
    return {};
  }
  return Errorf("unrecognized method %s", method);
}

// Drops "@id" members holding a string or number, at any depth.
bool StripIDs(json::Value& v) {
  bool changed = false;
  if (v.IsObject()) {
    auto& obj = v.AsObject();
    auto it = obj.find("@id");
    if (it != obj.end() && (it->second.IsString() || it->second.IsNumber())) {
      obj.erase(it);
      changed = true;
    }
    // The |= operator does not short-circuit, so children after the first change are still
    // visited. The loop starts after the erase and thus never meets the iterator that the erase
    // invalidated.
    for (auto& [k, x] : obj) changed |= StripIDs(x);
  } else if (v.IsArray()) {
    for (auto& x : v.AsArray()) changed |= StripIDs(x);
  }
  return changed;
}

}  // namespace

// Parses, then prints the number again and compares it with the input, which refuses each spelling
// but the shortest: "01" reads as 1 and prints as "1". Negative values are returned as they are;
// the callers check the range.
Result<int64_t> parseCanonicalArrayIndex(std::string_view text) {
  if (text.empty()) return errors::New("empty index");
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;  // strconv accepts a plus sign; canonical form refuses it below
  auto [p, ec] = std::from_chars(b, e, v);
  // Tested before the general failure below, which would otherwise report an overflow as a syntax
  // error.
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.Atoi: parsing %q: value out of range", text);
  }
  // p != e catches text after the digits, as in "1x", where from_chars itself succeeds.
  if (ec != std::errc() || p != e) return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  if (std::to_string(v) != text) return errors::New("non-canonical array index");
  return v;
}

// The fixed seed gives equal bytes the same hash in every run, so tags built from it stay
// comparable.
uint64_t configHash(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

std::string makeEtag(std::string_view path, uint64_t hash) {
  return text::Sprintf("\"%s %016x\"", path, hash);
}

Error unsyncedConfigAccess(std::string_view method, std::string_view path, std::string_view body,
                           json::Value& root, std::string* out) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return errors::New("no traversable path");

  std::vector<std::string_view> segs;
  // Only outer slashes were trimmed. A double slash inside the path yields an empty segment, which
  // is looked up as the key "".
  for (std::size_t start = 0;;) {
    std::size_t slash = trimmed.find('/', start);
    segs.push_back(trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool spread = false;
  // A closing "..." asks for the elements of the body to be appended one by one. Alone it is an
  // ordinary key, since removing it would leave no segment.
  if (segs.size() > 1 && segs.back() == "...") {
    segs.pop_back();
    spread = true;
  }
  // The value lands as deep as the path goes; together they stay within the depth that
  // every walk over the tree is sized for.
  // (The root that holds "config" is no part of the document.)
  const int room = json::kMaxDepth - static_cast<int>(segs.size() - 1);
  // "/config/a/b" has three segments, so its body may nest kMaxDepth - 2 levels. With kMaxDepth +
  // 1 segments room is 0, and one more segment is refused.
  if (room < 0) return Errorf("path is too deep: more than %d segments", json::kMaxDepth);

  // Stays null when the body is empty, so a PUT without a body stores null.
  json::Value val;
  if (!body.empty()) {
    if (Error err = json::Unmarshal(body, val, {.max_depth = room}); err) {
      if (auto* se = errors::As<json::SyntaxError>(err)) {
        return Errorf("decoding request body: %w, at offset %d", err, se->offset);
      }
      return Errorf("decoding request body: %w", err);
    }
  }

  json::Value* c = &root;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string seg(segs[i]);
    if (c->IsObject()) {
      auto& obj = c->AsObject();
      auto it = obj.find(seg);
      // Looks one segment ahead, because inserting and erasing need the array itself and not an
      // element. For ".../routes/0" this fires at "routes"; for ".../routes/0/a" the walk goes on
      // through the array branch.
      if (it != obj.end() && it->second.IsArray() && i + 2 == segs.size()) {
        return ArrayOp(method, path, it->second.AsArray(), segs[i + 1], std::move(val), spread, out);
      }
      if (i + 1 == segs.size()) return MemberOp(method, path, obj, seg, std::move(val), spread, out);
      // PUT builds missing or null parents as empty objects: "/config/logging/logs/level" creates
      // logging and logs, then MemberOp sets level. Below a fresh object everything is absent, so
      // the rest of the walk cannot fail and leave half a path behind.
      if (method == "PUT" && (it == obj.end() || it->second.IsNull())) {
        it = obj.insert_or_assign(seg, json::Value(json::Object{})).first;
      }
      if (it == obj.end()) return Errorf("invalid traversal path at: %s", JoinSegments(segs, i + 1));
      c = &it->second;
    } else if (c->IsArray()) {
      auto& arr = c->AsArray();
      auto idx = parseCanonicalArrayIndex(segs[i]);
      if (!idx.ok()) {
        return Errorf("[/%s] invalid array index '%s': %v", JoinSegments(segs, i), segs[i], idx.error());
      }
      // An element that is walked through must exist, for PUT too; the allowance for i == n
      // belongs to ArrayOp.
      if (*idx < 0 || *idx >= static_cast<int64_t>(arr.size())) {
        return Errorf("[/%s] array index out of bounds: %s", JoinSegments(segs, i), segs[i]);
      }
      c = &arr[*idx];
    } else {
      return Errorf("invalid traversal path at: %s", JoinSegments(segs, i));
    }
  }
  return {};
}

std::string RemoveMetaFields(std::string_view data) {
  auto parsed = json::Parse(data);
  if (!parsed.ok()) return std::string(data);
  json::Value v = *std::move(parsed);
  // With nothing removed the original bytes are returned, not a new encoding, so spacing and
  // member order survive.
  if (!StripIDs(v)) return std::string(data);
  std::string out;
  if (json::Marshal(v, out)) return std::string(data);
  return out;
}

}  // namespace quarn
