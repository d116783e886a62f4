#pragma once
// Replacer: expands placeholders (a key in braces, "{env.HOME}") from an ordered list of
// providers: the global one (env., system., time.), the file one (file.), the replacer's
// own values, then providers added with Map. A backslash escapes a brace.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/logger/logger.h"
#include "platform/task/spin_lock.h"
#include "platform/timeutil/duration.h"
#include "platform/timeutil/time.h"

namespace quarn {

// A value with its own text form (ToString uses String()).
class TextValue {
 public:
  virtual ~TextValue() = default;
  virtual std::string String() const = 0;
};

// A placeholder value: none, or one of the kinds the system stores.
class AnyValue {
 public:
  // One byte: its text is the character with that code point.
  struct Byte {
    uint8_t b;
  };
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, Byte, double, float, std::string, Error,
                               timeutil::Duration, timeutil::Time, std::vector<uint8_t>, std::u32string,
                               std::vector<std::string>, std::shared_ptr<const TextValue>>;

  AnyValue() = default;
  AnyValue(bool v) : v_(v) {}                // NOLINT: implicit by design
  AnyValue(char v) : v_(Byte{static_cast<uint8_t>(v)}) {}            // NOLINT
  AnyValue(unsigned char v) : v_(Byte{v}) {}                          // NOLINT
  AnyValue(Byte v) : v_(v) {}                                         // NOLINT
  template <typename I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, char> && !std::is_same_v<I, bool>)
  AnyValue(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename I>
    requires(std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, unsigned char> &&
             !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  AnyValue(I v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  AnyValue(double v) : v_(v) {}                                       // NOLINT
  AnyValue(float v) : v_(v) {}                                        // NOLINT
  AnyValue(const char* v) : v_(std::string(v)) {}                     // NOLINT
  AnyValue(std::string_view v) : v_(std::string(v)) {}                // NOLINT
  AnyValue(std::string v) : v_(std::move(v)) {}                       // NOLINT
  AnyValue(Error v) : v_(std::move(v)) {}                             // NOLINT
  AnyValue(timeutil::Duration v) : v_(v) {}                           // NOLINT
  AnyValue(timeutil::Time v) : v_(v) {}                               // NOLINT
  AnyValue(std::vector<uint8_t> v) : v_(std::move(v)) {}              // NOLINT
  AnyValue(std::u32string v) : v_(std::move(v)) {}                    // NOLINT
  AnyValue(std::vector<std::string> v) : v_(std::move(v)) {}          // NOLINT
  AnyValue(std::shared_ptr<const TextValue> v) : v_(std::move(v)) {}  // NOLINT

  bool IsNone() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }
  // Becomes the text s, reusing the storage of a string it holds (no temporary value).
  void AssignText(std::string_view s) {
    if (std::string* t = std::get_if<std::string>(&v_)) {
      t->assign(s);
    } else {
      v_.emplace<std::string>(s);
    }
  }

 private:
  Variant v_;
};

// The text of a value: numbers in decimal (floats shortest, never with an exponent),
// a byte as its character, errors as their message, none as "".
std::string ToString(const AnyValue& v);
void AppendToString(std::string& out, const AnyValue& v);

// The placeholder names of one regular expression's captures: for each prefix,
// "<prefix><index>" and "<prefix><group name>" (a group's name wins over an index
// written the same way). Made once per expression.
struct CaptureNames {
  std::vector<std::string> prefixes;
  std::vector<std::pair<std::string, int>> groups;  // named groups: name, index
  int count = 0;                                    // groups, the whole match included
};

// A provider: gives true (and sets out) when it recognises key.
using ReplacerFunc = std::function<bool(std::string_view key, AnyValue& out)>;
// Applied to every placeholder by ReplaceFunc; val is none for unrecognised keys.
using ReplacementFunc = std::function<Result<AnyValue>(std::string_view key, const AnyValue& val)>;

// The hash the replacer files its own values under: eight bytes at a time (keys are
// dotted names of ten to sixty bytes; a matching hash is always confirmed by
// comparing the keys).
constexpr uint64_t PlaceholderHash(std::string_view key) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  auto load = [&key](size_t at, size_t len) {
    uint64_t w = 0;
    for (size_t i = 0; i < len; i++) w |= static_cast<uint64_t>(static_cast<unsigned char>(key[at + i])) << (8 * i);
    return w;
  };
  uint64_t h = key.size() * kMul;
  size_t at = 0;
  for (; key.size() - at >= 8; at += 8) {
    uint64_t w = 0;
    if (std::is_constant_evaluated()) {
      w = load(at, 8);
    } else {
      __builtin_memcpy(&w, key.data() + at, 8);  // one load
    }
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (at < key.size()) {
    uint64_t w = 0;
    if (key.size() >= 8 && !std::is_constant_evaluated()) {
      // The last eight bytes, overlapping the words already taken: a fixed-size load.
      __builtin_memcpy(&w, key.data() + key.size() - 8, 8);
    } else if (key.size() >= 8) {
      w = load(key.size() - 8, 8);
    } else {
      w = load(at, key.size() - at);
    }
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  return h;
}

// A placeholder name hashed when the program is compiled, for values set on every
// request: Set(PlaceholderKey("http.x"), v).
struct PlaceholderKey {
  std::string_view name;
  uint64_t hash;
  explicit consteval PlaceholderKey(const char* s) : name(s), hash(PlaceholderHash(name)) {}
};

// Values under one prefix of names that a handler keeps in its own form and turns
// into values only when one is asked for: a handler that makes many values per
// request, which most configurations never read, records them at the cost of a
// field each. Reading a name under the prefix asks the source before the
// replacer's own values; setting or deleting such a name among the own values
// takes it from the source, so the newer value wins as Set would have it.
// Called with the replacer's values locked (see Replacer::LockedSource).
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // The value of key, a name under the source's prefix.
  virtual bool Lookup(std::string_view key, AnyValue& out) const = 0;
  // The same value's text appended to out (as AppendToString writes it); a source
  // that keeps text gives it without making a value.
  virtual bool LookupText(std::string_view key, std::string& out) const {
    AnyValue v;
    if (!Lookup(key, v)) return false;
    AppendToString(out, v);
    return true;
  }
  // key (or, with prefix, every name starting with key) was set or deleted among the
  // replacer's own values: the source gives it no more.
  virtual void Forget(std::string_view key, bool prefix) = 0;
  // Gives nothing any more, keeping its storage (the replacer serves another request).
  virtual void Clear() = 0;
};

class Replacer : public std::enable_shared_from_this<Replacer> {
  struct Key {};

 public:
  enum class ProviderKind : uint8_t { Global, File, Static, Func };

  explicit Replacer(Key) {}

  // Appends a provider after the existing ones. Call while building, before sharing.
  void Map(ReplacerFunc fn);

  // The replacer's own values.
  void Set(std::string_view key, AnyValue value);
  void Set(const PlaceholderKey& key, AnyValue value);
  void Delete(std::string_view key);
  void DeleteByPrefix(std::string_view prefix);
  // Publishes a match's captures under names' placeholders, as if each were Set with
  // its text ("" for a group that took no part): groups[i] is group i, pointing into
  // one matched text (data() nullptr for a group that took no part). The texts are
  // kept as one copy and the values made only when a placeholder asks for them.
  void SetCaptures(const std::shared_ptr<const CaptureNames>& names, const std::string_view* groups);
  // Forgets every value of the replacer's own (which must own its table) and every
  // provider after the first keep_providers, keeping the storage for the next use.
  void ResetForReuse(size_t keep_providers);
  size_t ProviderCount() const { return providers_.size(); }

  // The source of type T under prefix, made when there is none (sources stay with the
  // replacer's values, cleared by ResetForReuse), with the values locked while the
  // handle lives: what the handler records in it is seen by the next look-up.
  template <class T>
  class LockedSource {
   public:
    T& operator*() const { return *src_; }
    T* operator->() const { return src_; }

   private:
    friend class Replacer;
    LockedSource(task::SpinLock& mu, T* src) : lock_(mu, std::adopt_lock), src_(src) {}
    std::lock_guard<task::SpinLock> lock_;
    T* src_;
  };
  template <class T>
  LockedSource<T> Source(std::string_view prefix) {
    static const char kind = 0;
    task::SpinLock& mu = table_->mu;
    std::unique_lock<task::SpinLock> lk(mu);
    ValueSource* s = FindSourceLocked(prefix, &kind);
    if (s == nullptr) s = AddSourceLocked(prefix, &kind, std::make_unique<T>());
    lk.release();  // the handle unlocks
    return LockedSource<T>(mu, static_cast<T*>(s));
  }
  // The same handle for a source an earlier Source gave (it stays until
  // ResetForReuse), without looking it up again.
  template <class T>
  LockedSource<T> Source(T* src) {
    table_->mu.lock();
    return LockedSource<T>(table_->mu, src);
  }

  // The value of the first provider that recognises key; nullopt when none does.
  std::optional<AnyValue> Get(std::string_view key) const;
  // The replacer's own value of key (captures and sources included), skipping providers.
  bool LookupOwn(std::string_view key, AnyValue& out) const { return LookupStatic(key, PlaceholderHash(key), out); }
  // The same with key's PlaceholderHash known (a name a caller asks for again and again).
  bool LookupOwn(std::string_view key, uint64_t hash, AnyValue& out) const { return LookupStatic(key, hash, out); }
  // The text of that value in out (emptied first), as expansion would write it.
  bool LookupOwnText(std::string_view key, uint64_t hash, std::string& out) const;
  bool Get(std::string_view key, AnyValue& out) const { return Get(key, PlaceholderHash(key), out); }
  bool Get(const PlaceholderKey& key, AnyValue& out) const { return Get(key.name, key.hash, out); }
  bool Get(std::string_view key, uint64_t hash, AnyValue& out) const;
  std::optional<std::string> GetString(std::string_view key) const;

  // Recognised placeholders become their values; unrecognised or empty ones become
  // empty_subst.
  std::string ReplaceAll(std::string_view input, std::string_view empty_subst) const;
  // Recognised placeholders become their values (empty ones empty_subst); unrecognised
  // ones stay as written.
  std::string ReplaceKnown(std::string_view input, std::string_view empty_subst) const;
  // Allocation-free forms for hot paths: give input itself when it has no braces,
  // otherwise the expansion written into buf.
  std::string_view ReplaceAll(std::string_view input, std::string_view empty_subst, std::string& buf) const;
  std::string_view ReplaceKnown(std::string_view input, std::string_view empty_subst, std::string& buf) const;

  // Unrecognised placeholders stay unless err_on_unknown; empty values vanish unless
  // err_on_empty.
  Result<std::string> ReplaceOrErr(std::string_view input, bool err_on_empty, bool err_on_unknown) const;
  // Every placeholder's value passes through fn.
  Result<std::string> ReplaceFunc(std::string_view input, const ReplacementFunc& fn) const;

  // The same providers without the file provider, sharing this replacer's own values.
  std::shared_ptr<Replacer> WithoutFile() const;

  friend std::shared_ptr<Replacer> NewReplacer();
  friend std::shared_ptr<Replacer> NewEmptyReplacer();

 private:
  struct Table {
    // Taken for every read and write; a request's values are touched by one thread at
    // a time almost always, so the lock is a byte in the table, not a shared mutex.
    mutable task::SpinLock mu;
    // The values, flat: a request sets a few dozen, so a scan over their hashes beats a
    // node-based map and reuses every entry's storage for the next request. Entries
    // [0, n) are live; the rest keep their key's capacity.
    struct Entry {
      std::string key;
      AnyValue value;
    };
    std::vector<Entry> entries;
    std::vector<uint64_t> hashes;  // hashes[i] is KeyHash(entries[i].key)
    size_t n = 0;
    // One bit per live hash's low six bits: most look-ups of a name not there end here.
    uint64_t bloom = 0;
    static uint64_t KeyHash(std::string_view key) { return PlaceholderHash(key); }
    static uint64_t BloomBit(uint64_t hash) { return uint64_t{1} << (hash & 63); }
    // The live entry of key, or n.
    size_t Find(std::string_view key, uint64_t hash) const;
    void Put(std::string_view key, uint64_t hash, AnyValue&& value);
    // Drops live entry i (the last live one takes its place); RebuildBloom after.
    void RemoveAt(size_t i);
    void RebuildBloom();
    // Captures in the order they were published; the first n_captures are live, the
    // rest keep their storage for reuse.
    struct Capture {
      std::shared_ptr<const CaptureNames> names;
      std::string text;                        // group 0's text
      std::vector<std::pair<int, int>> spans;  // per group: offset in text and length; -1 offset: none
      bool Lookup(std::string_view key, AnyValue& out) const;
    };
    std::vector<Capture> captures;
    size_t n_captures = 0;
    // Value sources by prefix (see ValueSource).
    struct SourceSlot {
      std::string prefix;
      const void* kind;
      std::unique_ptr<ValueSource> src;
    };
    std::vector<SourceSlot> sources;
    // The sources whose prefix key starts with forget key (or every name under it).
    void ForgetInSources(std::string_view key, bool prefix);
    // The value of key from the source of its prefix.
    bool LookupSource(std::string_view key, AnyValue& out) const;
    // Whether key is one of the live captures' placeholders' possible names.
    bool CaptureMayHold(std::string_view key) const;
    // Turns the live captures into plain values (the older first).
    void MaterializeCaptures();
  };
  struct Provider {
    ProviderKind kind;
    ReplacerFunc fn;  // Func only
  };
  struct Flags {
    bool unknown_as_empty = false;
    bool err_on_empty = false;
    bool err_on_unknown = false;
    const ReplacementFunc* fn = nullptr;
  };

  ValueSource* FindSourceLocked(std::string_view prefix, const void* kind) const;
  ValueSource* AddSourceLocked(std::string_view prefix, const void* kind, std::unique_ptr<ValueSource> src);
  bool HasFileProvider() const;
  bool LookupStatic(std::string_view key, uint64_t hash, AnyValue& out) const;
  Error Expand(std::string_view input, std::string_view empty_subst, const Flags& f, std::string& out) const;

  std::vector<Provider> providers_;
  Table own_;
  Table* table_ = &own_;            // own_, or the table of the replacer this was made from
  std::shared_ptr<const void> keep_;  // keeps that replacer alive
};

// A replacer with the global, file and own-value providers.
std::shared_ptr<Replacer> NewReplacer();
// A replacer with its own values only.
std::shared_ptr<Replacer> NewEmptyReplacer();

// The providers on their own (global: env., system., time.; file: file.).
bool GlobalPlaceholder(std::string_view key, AnyValue& out);
bool FilePlaceholder(std::string_view key, AnyValue& out);

// Where file placeholders report read failures ("placeholder: failed to read file");
// the logging setup points it at the default logger. Until then failures go to the
// process's plain-text log.
void SetPlaceholderLogger(std::function<logger::Logger()> source);

// The request-context key under which the HTTP server stores the request's replacer
// (a std::shared_ptr<Replacer>).
inline constexpr char kReplacerCtxKeyName[] = "replacer";
inline const void* ReplacerCtxKey() { return kReplacerCtxKeyName; }

// The replacer a context carries: the one stored under ReplacerCtxKey, else the one the
// installed resolver finds (the HTTP server makes a request's replacer only when it is
// first asked for); nullptr when there is none.
using ContextReplacerResolver = std::shared_ptr<Replacer> (*)(const context::Context& ctx);
void SetContextReplacerResolver(ContextReplacerResolver fn);
std::shared_ptr<Replacer> ReplacerFromContext(const context::Context& ctx);

}  // namespace quarn
