/*
 * Expands "{name}" placeholders in texts and stores the values behind them. Expand walks the input
 * and asks Get for each name; Get tries the providers in order (built-in names, files, the table
 * of set values, mapped functions) and stops at the first that answers. The table has three
 * layers, searched in this order: regular expression captures, value sources, then plain entries
 * behind a bloom filter. Set and Delete must therefore turn captures that may hold the name into
 * plain entries, and make sources forget it, before they change an entry. The table's mutex guards
 * all three layers; the provider list has no lock here.
 */
#include "quarn/replacer.h"

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_set>

#include "platform/errors/errorf.h"
#include "platform/memory/same_bytes.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/format.h"

namespace quarn {

namespace {

constexpr std::size_t kMaxFileSize = 1024 * 1024;          // file placeholders read at most 1 MiB
constexpr std::size_t kFileCacheLimit = 8 * 1024 * 1024;  // per expansion

// Writes a code point as UTF-8, with surrogates and values above 0x10FFFF replaced by U+FFFD.
// U+00E9 takes two bytes: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

template <typename F>
void AppendPlainFloat(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Fixed notation spells out every zero, so a double near 1e-308 needs about 330 characters; 400
  // leaves room, and the result of to_chars is used without an error check.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

std::mutex& LoggerMu() {
  static std::mutex mu;
  return mu;
}
std::function<logger::Logger()>& LoggerSource() {
  static std::function<logger::Logger()> fn;
  return fn;
}

std::string WorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

void LogFileReadError(std::string_view path, const Error& err) {
  std::function<logger::Logger()> source;
  {
    std::lock_guard<std::mutex> lock(LoggerMu());
    // Copied under the lock and called after it is released, so the logger's own code does not run
    // while the mutex is held.
    source = LoggerSource();
  }
  std::string wd = WorkingDir();
  if (source) {
    source().Error("placeholder: failed to read file", logger::String("file", path), logger::String("working_dir", wd),
                   logger::Err(err));
  } else {
    logger::StdLogPrintf("placeholder: failed to read file: file=%s working_dir=%s error=%s", path, wd, err);
  }
}

// Reads at most limit bytes of the file.
Result<std::string> ReadFileIntoBuffer(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string reason = std::strerror(errno);
    // Lowers the first letter so that the reason reads as part of a sentence: "open /x: no such
    // file or directory".
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + 32);
    return Errorf("open %s: %s", path, reason);
  }
  std::string data;
  char buf[16384];
  while (data.size() < limit) {
    // Asking for no more than what is left keeps the total at limit. A longer file is cut there
    // without an error.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      std::string reason = std::strerror(errno);
      if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + 32);
      ::close(fd);
      return Errorf("read %s: %s", path, reason);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Files read during one expansion: each at most once, bounded in total size.
class FileCache {
 public:
  explicit FileCache(const Replacer& r) : r_(r) {}

  // Returns false just when the replacer does not know the key, and that answer is not cached. A
  // cached value is moved to the front of the list, so the back holds the one unused for longest.
  bool Lookup(std::string_view key, AnyValue& out) {
    if (auto it = index_.find(std::string(key)); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      out = it->second->value;
      return true;
    }
    if (empties_.count(std::string(key)) != 0) {
      out = AnyValue();
      return true;
    }
    AnyValue v;
    if (!r_.Get(key, v)) return false;
    const std::string* s = v.As<std::string>();
    // A failed read arrives here as no value. Recording it with the empty files means the same
    // name is neither read nor logged again during this expansion.
    if (v.IsNone() || (s != nullptr && s->empty())) {
      empties_.insert(std::string(key));
    } else if (s != nullptr && s->size() <= kFileCacheLimit) {
      // Drops the least recently used files until the new one fits. With values of 1 MiB each,
      // eight fill the 8 MiB and the ninth pushes out one.
      while (!lru_.empty() && total_ + s->size() > kFileCacheLimit) {
        total_ -= lru_.back().size;
        // The index entry must go while the list item still exists, since its key is read from
        // there.
        index_.erase(lru_.back().key);
        lru_.pop_back();
      }
      lru_.push_front(Item{std::string(key), v, s->size()});
      index_[std::string(key)] = lru_.begin();
      total_ += s->size();
    }
    // The move comes last because s points into v.
    out = std::move(v);
    return true;
  }

 private:
  struct Item {
    std::string key;
    AnyValue value;
    std::size_t size;
  };
  const Replacer& r_;
  std::list<Item> lru_;
  // List iterators stay valid through splice and through the removal of other items, which is what
  // allows storing them here.
  std::unordered_map<std::string, std::list<Item>::iterator> index_;
  std::unordered_set<std::string> empties_;
  // Equals the sum of the sizes in lru_; both places that change the list's content adjust it.
  std::size_t total_ = 0;
};


}  // namespace

// ---- values ----

void AppendToString(std::string& out, const AnyValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // An absent value adds nothing, and Expand relies on that to recognise an empty result.
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          // The longest 64-bit integer text has 20 characters, sign included.
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, res.ptr);
        } else if constexpr (std::is_same_v<T, AnyValue::Byte>) {
          // Goes through the UTF-8 encoder as a code point, so a value of 0x80 or above takes more
          // than one byte; the vector of bytes below is copied raw.
          AppendRune(out, x.b);
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          AppendPlainFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, Error>) {
          out += x.Message();
        } else if constexpr (std::is_same_v<T, timeutil::Duration>) {
          out += x.String();
        } else if constexpr (std::is_same_v<T, timeutil::Time>) {
          x.AppendString(out);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          out.append(reinterpret_cast<const char*>(x.data()), x.size());
        } else if constexpr (std::is_same_v<T, std::u32string>) {
          for (char32_t r : x) AppendRune(out, r);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          text::Appendf(out, "%v", x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const TextValue>>) {
          if (x) out += x->String();
          else out += "<nil>";
        }
      },
      v.variant());
}

std::string ToString(const AnyValue& v) {
  // A string value is returned directly, without the visit.
  if (const std::string* s = v.As<std::string>()) return *s;
  std::string out;
  AppendToString(out, v);
  return out;
}

// ---- providers ----

bool GlobalPlaceholder(std::string_view key, AnyValue& out) {
  if (key.starts_with("env.")) {
    std::string name(key.substr(4));
    const char* v = std::getenv(name.c_str());
    // An unset variable counts as found and empty, so later providers are not asked for it.
    out = std::string(v ? v : "");
    return true;
  }
  if (key.starts_with("system.")) {
    std::string_view k = key.substr(7);
    if (k == "hostname") {
      char buf[256];
      if (::gethostname(buf, sizeof buf) != 0) {
        out = std::string();
      } else {
        // A host name that was cut to fit may come without its terminating zero.
        buf[sizeof buf - 1] = 0;
        out = std::string(buf);
      }
      return true;
    }
    if (k == "slash") {
      out = std::string("/");
      return true;
    }
    if (k == "os") {
      out = std::string(sysinfo::OS());
      return true;
    }
    if (k == "arch") {
      out = std::string(sysinfo::Arch());
      return true;
    }
    if (k == "wd") {
      out = WorkingDir();
      return true;
    }
    // An unknown name under "system." is left to the later providers, as is an unknown "time.now"
    // suffix further down.
    return false;
  }
  if (key.starts_with("time.now")) {
    std::string_view k = key.substr(8);
    if (k.empty()) {
      // The bare name gives a time value, not text, so a caller of Get can still compute with it;
      // the suffixed forms give strings.
      out = timeutil::Time::Now();
      return true;
    }
    if (k == ".http") {
      out = timeutil::Time::Now().UTC().Format(timeutil::HTTPDate);
      return true;
    }
    if (k == ".common_log") {
      out = timeutil::Time::Now().Format(timeutil::CommonLog);
      return true;
    }
    if (k == ".year") {
      out = std::to_string(timeutil::Time::Now().Year());
      return true;
    }
    if (k == ".unix") {
      out = std::to_string(timeutil::Time::Now().Unix());
      return true;
    }
    if (k == ".unix_ms") {
      out = std::to_string(timeutil::Time::Now().UnixMilli());
      return true;
    }
    if (k == ".rfc3339") {
      out = timeutil::Time::Now().Format(timeutil::RFC3339);
      return true;
    }
  }
  return false;
}

// Every key starting with "file." is answered here. A file that cannot be read is logged and gives
// no value, yet returns true, so it counts as a known but empty placeholder.
bool FilePlaceholder(std::string_view key, AnyValue& out) {
  if (!key.starts_with("file.")) return false;
  std::string path(key.substr(5));
  auto data = ReadFileIntoBuffer(path, kMaxFileSize);
  if (!data.ok()) {
    LogFileReadError(path, data.error());
    out = AnyValue();
    return true;
  }
  std::string& s = *data;
  // Removes one line ending at most: "a\r\n" becomes "a", and "a\n\n" becomes "a\n".
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  out = std::move(s);
  return true;
}

void SetPlaceholderLogger(std::function<logger::Logger()> source) {
  std::lock_guard<std::mutex> lock(LoggerMu());
  LoggerSource() = std::move(source);
}

// ---- replacer ----

namespace {
std::atomic<ContextReplacerResolver> g_ctx_replacer_resolver{nullptr};
}  // namespace

// The release store pairs with the acquire load in ReplacerFromContext, so what was written before
// registering the function is visible to the thread that calls it.
void SetContextReplacerResolver(ContextReplacerResolver fn) {
  g_ctx_replacer_resolver.store(fn, std::memory_order_release);
}

// A replacer stored in the context wins over the resolver. The result is null when neither
// provides one, so callers must check it.
std::shared_ptr<Replacer> ReplacerFromContext(const context::Context& ctx) {
  if (auto* p = ctx.ValueAs<std::shared_ptr<Replacer>>(ReplacerCtxKey())) return *p;
  if (ContextReplacerResolver fn = g_ctx_replacer_resolver.load(std::memory_order_acquire)) return fn(ctx);
  return nullptr;
}

// The order decides who wins: a value set as "env.X" goes into the table but stays hidden behind
// the built-in provider. Four places are reserved so that one mapped function fits without
// reallocation.
std::shared_ptr<Replacer> NewReplacer() {
  auto r = std::make_shared<Replacer>(Replacer::Key{});
  r->providers_.reserve(4);
  r->providers_.push_back({Replacer::ProviderKind::Global, nullptr});
  r->providers_.push_back({Replacer::ProviderKind::File, nullptr});
  r->providers_.push_back({Replacer::ProviderKind::Static, nullptr});
  return r;
}

// Knows only the values set on it: environment, system, time and file names stay unknown unless
// they are set or a function is mapped.
std::shared_ptr<Replacer> NewEmptyReplacer() {
  auto r = std::make_shared<Replacer>(Replacer::Key{});
  r->providers_.reserve(2);
  r->providers_.push_back({Replacer::ProviderKind::Static, nullptr});
  return r;
}

// The new replacer copies the provider list but shares the table, so a Set on either one is seen
// by both, while a later Map affects just the one it is called on.
std::shared_ptr<Replacer> Replacer::WithoutFile() const {
  auto r = std::make_shared<Replacer>(Key{});
  for (const Provider& p : providers_) {
    if (p.kind != ProviderKind::File) r->providers_.push_back(p);
  }
  r->table_ = table_;
  // The table lives in the replacer that owns it; keep that one alive.
  r->keep_ = keep_ ? keep_ : std::static_pointer_cast<const void>(shared_from_this());
  return r;
}

// Appended at the end, so the function is asked only for names that the earlier providers did not
// answer.
void Replacer::Map(ReplacerFunc fn) { providers_.push_back({ProviderKind::Func, std::move(fn)}); }

// Strips a prefix and reads the rest as a group name or number. With the prefix "p.", the key
// "p.2" asks for group 2 unless a group is itself named "2". A key that fits no group under one
// prefix is tried under the next.
bool Replacer::Table::Capture::Lookup(std::string_view key, AnyValue& out) const {
  for (const std::string& prefix : names->prefixes) {
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = key.substr(prefix.size());
    int index = -1;
    for (const auto& [name, i] : names->groups) {
      if (name == rest) index = i;  // the last group of a name, as Set in group order would leave it
    }
    // Nine digits at most keep n inside an int, and a leading zero is refused, so "0" is a group
    // but "01" is not.
    if (index < 0 && !rest.empty() && rest.size() <= 9 && (rest[0] != '0' || rest.size() == 1)) {
      int n = 0;
      for (char c : rest) {
        if (c < '0' || c > '9') {
          n = -1;
          break;
        }
        n = n * 10 + (c - '0');
      }
      if (n >= 0 && n < names->count) index = n;
    }
    if (index < 0 || static_cast<size_t>(index) >= spans.size()) continue;
    const auto [off, len] = spans[static_cast<size_t>(index)];
    // A group that took no part in the match is found with an empty string, which differs from a
    // name that is unknown.
    out = off < 0 ? AnyValue(std::string()) : AnyValue(std::string_view(text).substr(static_cast<size_t>(off), static_cast<size_t>(len)));
    return true;
  }
  return false;
}

// Looks at the prefix alone, so it may say yes for a name no capture holds. That costs an unneeded
// conversion to plain entries, not a wrong answer.
bool Replacer::Table::CaptureMayHold(std::string_view key) const {
  for (size_t i = 0; i < n_captures; i++) {
    for (const std::string& prefix : captures[i].names->prefixes) {
      if (key.starts_with(prefix)) return true;
    }
  }
  return false;
}

// Turns captures into plain entries, oldest first, so that a newer match overwrites an older one
// just as it hid it before. Overwriting an entry already in the table changes no answer either, as
// the capture was found ahead of it.
void Replacer::Table::MaterializeCaptures() {
  const size_t n = n_captures;
  n_captures = 0;
  for (size_t c = 0; c < n; c++) {
    const Capture& cap = captures[c];
    std::vector<std::string> keys;
    for (const std::string& prefix : cap.names->prefixes) {
      for (int i = 0; i < cap.names->count; i++) keys.push_back(prefix + std::to_string(i));
      for (const auto& [name, i] : cap.names->groups) keys.push_back(prefix + name);
    }
    for (const std::string& k : keys) {
      AnyValue v;
      if (cap.Lookup(k, v)) Put(k, KeyHash(k), std::move(v));
    }
  }
  // Releases the shared names; the slots themselves stay for later matches.
  for (size_t c = 0; c < n; c++) captures[c].names.reset();
}

// Records a match without creating an entry per group. groups must hold names->count views, with
// the whole match at index 0 and the others pointing into it.
void Replacer::SetCaptures(const std::shared_ptr<const CaptureNames>& names, const std::string_view* groups) {
  std::lock_guard lock(table_->mu);
  Table& t = *table_;
  // The same expression matching again sets every one of its names again: its earlier
  // capture is dropped (the storage moves to the end, the newest place).
  for (size_t i = 0; i < t.n_captures; i++) {
    if (t.captures[i].names == names) {
      // With captures A, B, C and A matching again, the order becomes B, C, A; the count drops to
      // 2 and A's slot, names included, is the next one filled.
      std::rotate(t.captures.begin() + static_cast<ptrdiff_t>(i), t.captures.begin() + static_cast<ptrdiff_t>(i) + 1,
                  t.captures.begin() + static_cast<ptrdiff_t>(t.n_captures));
      t.n_captures--;
      break;
    }
  }
  // Many expressions matching one request: the older captures become plain values, so
  // that look-ups stay short.
  constexpr size_t kMaxCaptures = 16;
  if (t.n_captures == kMaxCaptures) t.MaterializeCaptures();
  if (t.n_captures == t.captures.size()) t.captures.emplace_back();
  Table::Capture& cap = t.captures[t.n_captures++];
  // Assigning only on a difference avoids touching the shared reference count when the slot
  // already has these names.
  if (cap.names != names) cap.names = names;
  const std::string_view whole = groups[0];
  // Cleared and appended: the slot's storage from the last match is used as it is.
  cap.text.clear();
  if (whole.data() != nullptr) cap.text.append(whole.data(), whole.size());
  cap.spans.resize(static_cast<size_t>(names->count));
  for (int i = 0; i < names->count; i++) {
    const std::string_view g = groups[i];
    // A null data pointer means the group did not match, unlike an empty match, which has a
    // position. Offset -1 records that.
    if (g.data() == nullptr || whole.data() == nullptr) {
      cap.spans[static_cast<size_t>(i)] = {-1, 0};
    } else {
      // Offsets stay right in the copied text, where pointers would still refer to the caller's.
      // For the match "ab-42" the group "42" is stored as {3, 2}.
      cap.spans[static_cast<size_t>(i)] = {static_cast<int>(g.data() - whole.data()), static_cast<int>(g.size())};
    }
  }
}

// Returns n when the key is absent. A clear filter bit proves absence; a set bit may come from
// another key, so the scan still compares the hash and then the name.
size_t Replacer::Table::Find(std::string_view key, uint64_t hash) const {
  if ((bloom & BloomBit(hash)) == 0) return n;
  const uint64_t* hs = hashes.data();
  for (size_t i = 0; i < n; i++) {
    if (hs[i] == hash && entries[i].key == key) return i;
  }
  return n;
}

void Replacer::Table::ForgetInSources(std::string_view key, bool prefix) {
  for (SourceSlot& s : sources) {
    // A deleted prefix may cover the source's whole prefix, or a part under it.
    if (key.starts_with(s.prefix) || (prefix && std::string_view(s.prefix).starts_with(key))) {
      s.src->Forget(key, prefix);
    }
  }
}

namespace {
// Asked for nearly every name a request reads: the prefix compared inline.
bool UnderPrefix(std::string_view key, std::string_view prefix) {
  // The length test must come first, or the comparison could read past the end of a short key.
  return key.size() >= prefix.size() && memory::SameBytes(key.data(), prefix.data(), prefix.size());
}
}  // namespace

inline bool Replacer::Table::LookupSource(std::string_view key, AnyValue& out) const {
  for (const SourceSlot& s : sources) {
    if (UnderPrefix(key, s.prefix) && s.src->Lookup(key, out)) return true;
  }
  return false;
}

// The caller must hold the table's mutex. A source is identified by its prefix together with the
// address in kind, so the same prefix may carry sources of different kinds.
ValueSource* Replacer::FindSourceLocked(std::string_view prefix, const void* kind) const {
  for (const Table::SourceSlot& s : table_->sources) {
    // Looked up several times a request: the short prefixes compared inline.
    if (s.kind == kind && s.prefix.size() == prefix.size() &&
        memory::SameBytes(s.prefix.data(), prefix.data(), prefix.size())) {
      return s.src.get();
    }
  }
  return nullptr;
}

// Does not look for an existing source, so callers check with FindSourceLocked first under the
// same lock if they want only one. The returned pointer belongs to the table.
ValueSource* Replacer::AddSourceLocked(std::string_view prefix, const void* kind, std::unique_ptr<ValueSource> src) {
  // Values set under the prefix before the source came stay as they were: the source
  // gives only what is recorded in it from now on, and forgets it when it is set again.
  table_->sources.push_back(Table::SourceSlot{std::string(prefix), kind, std::move(src)});
  return table_->sources.back().src.get();
}

void Replacer::Table::Put(std::string_view key, uint64_t hash, AnyValue&& value) {
  // Sources are searched before entries, so a value recorded there earlier would hide the one
  // being set.
  if (!sources.empty()) ForgetInSources(key, false);
  if (size_t i = Find(key, hash); i < n) {
    entries[i].value = std::move(value);
    return;
  }
  // Slots from n up to entries.size() are spares left by removals or a reset. Only when none is
  // left does the storage grow, with entries and hashes kept at the same length.
  if (n == entries.size()) {
    if (entries.empty()) {
      // A request sets a couple of dozen values: room for them at once.
      entries.reserve(32);
      hashes.reserve(32);
    }
    entries.emplace_back();
    hashes.push_back(0);
  }
  entries[n].key.assign(key);
  entries[n].value = std::move(value);
  hashes[n] = hash;
  bloom |= BloomBit(hash);
  n++;
}

// Fills the gap with the last entry instead of shifting: removing A from A, B, C leaves C, B. The
// order is not kept, and the filter is left to the caller to rebuild.
void Replacer::Table::RemoveAt(size_t i) {
  n--;
  if (i != n) {
    // Swapping keeps the removed key's string storage in the spare slot for reuse.
    std::swap(entries[i], entries[n]);
    hashes[i] = hashes[n];
  }
  entries[n].value = AnyValue();  // what the value holds is released now
}

// Several hashes can share one bit, so a removal cannot simply clear its own; the filter is built
// again from the live entries.
void Replacer::Table::RebuildBloom() {
  bloom = 0;
  for (size_t j = 0; j < n; j++) bloom |= BloomBit(hashes[j]);
}

// Empties the replacer's own table for the next use and cuts the provider list back to the first
// keep_providers, dropping functions mapped after them. Values are released, while keys, slots and
// sources keep their storage.
void Replacer::ResetForReuse(size_t keep_providers) {
  if (providers_.size() > keep_providers) providers_.resize(keep_providers);
  std::lock_guard lock(own_.mu);
  for (size_t i = 0; i < own_.n; i++) own_.entries[i].value = AnyValue();
  own_.n = 0;
  own_.bloom = 0;
  // A few dozen entries keep their storage: a request sets a handful of values.
  constexpr size_t kKeptEntries = 64;
  if (own_.entries.size() > kKeptEntries) {
    own_.entries.resize(kKeptEntries);
    own_.hashes.resize(kKeptEntries);
  }
  // The slots keep their expression's names: the same expression matching the next
  // request finds them there, without touching the count the loops share.
  own_.n_captures = 0;
  for (Table::SourceSlot& s : own_.sources) s.src->Clear();
}

void Replacer::Set(std::string_view key, AnyValue value) {
  const uint64_t hash = Table::KeyHash(key);
  std::lock_guard lock(table_->mu);
  // A value set after a capture with the same name replaces it.
  if (table_->n_captures > 0 && table_->CaptureMayHold(key)) table_->MaterializeCaptures();
  table_->Put(key, hash, std::move(value));
}

// Spares hashing the name on each call. The stored hash must equal what KeyHash gives for that
// name, or a look-up by text would miss the entry.
void Replacer::Set(const PlaceholderKey& key, AnyValue value) {
  std::lock_guard lock(table_->mu);
  if (table_->n_captures > 0 && table_->CaptureMayHold(key.name)) table_->MaterializeCaptures();
  table_->Put(key.name, key.hash, std::move(value));
}

void Replacer::Delete(std::string_view key) {
  const uint64_t hash = Table::KeyHash(key);
  std::lock_guard lock(table_->mu);
  // Without this the capture would go on answering for the deleted name.
  if (table_->n_captures > 0 && table_->CaptureMayHold(key)) table_->MaterializeCaptures();
  if (!table_->sources.empty()) table_->ForgetInSources(key, false);
  if (size_t i = table_->Find(key, hash); i < table_->n) {
    table_->RemoveAt(i);
    table_->RebuildBloom();
  }
}

void Replacer::DeleteByPrefix(std::string_view prefix) {
  std::lock_guard lock(table_->mu);
  // All captures are converted, without the prefix test: the deleted prefix may be shorter than a
  // capture's own, and CaptureMayHold only checks for a key that begins with the capture's prefix.
  if (table_->n_captures > 0) table_->MaterializeCaptures();
  if (!table_->sources.empty()) table_->ForgetInSources(prefix, true);
  const size_t before = table_->n;
  for (size_t i = 0; i < table_->n;) {
    if (std::string_view(table_->entries[i].key).starts_with(prefix)) {
      // i stays where it is, because the last entry has just moved into this place and is still
      // untested.
      table_->RemoveAt(i);
    } else {
      i++;
    }
  }
  // Once after the loop is enough, since Find is not called in between.
  if (table_->n != before) table_->RebuildBloom();
}

bool Replacer::LookupStatic(std::string_view key, uint64_t hash, AnyValue& out) const {
  std::lock_guard lock(table_->mu);
  // The newest capture first: a later match hides an earlier one's values.
  for (size_t i = table_->n_captures; i > 0; i--) {
    if (table_->captures[i - 1].Lookup(key, out)) return true;
  }
  // A source holds only what was recorded after any own value of the same name.
  if (!table_->sources.empty() && table_->LookupSource(key, out)) return true;
  // Most names asked for are not among the values: the filter answers without a call.
  if ((table_->bloom & Table::BloomBit(hash)) == 0) return false;
  size_t i = table_->Find(key, hash);
  if (i == table_->n) return false;
  // Copied while the lock is held, so a later Set cannot change the caller's value.
  out = table_->entries[i].value;
  return true;
}

// Gives the text of a value in the table without asking the other providers. Plain entries and
// sources write straight into out, which saves copying the value first.
bool Replacer::LookupOwnText(std::string_view key, uint64_t hash, std::string& out) const {
  out.clear();
  std::lock_guard lock(table_->mu);
  // The order LookupStatic looks in.
  for (size_t i = table_->n_captures; i > 0; i--) {
    AnyValue v;
    if (table_->captures[i - 1].Lookup(key, v)) {
      AppendToString(out, v);
      return true;
    }
  }
  for (const Table::SourceSlot& s : table_->sources) {
    if (UnderPrefix(key, s.prefix) && s.src->LookupText(key, out)) return true;
  }
  size_t i = table_->Find(key, hash);
  if (i == table_->n) return false;
  AppendToString(out, table_->entries[i].value);
  return true;
}

// The first provider that answers ends the search, even with an empty value. The hash serves the
// table alone, and an empty mapped function counts as not found.
bool Replacer::Get(std::string_view key, uint64_t hash, AnyValue& out) const {
  for (const Provider& p : providers_) {
    bool found = false;
    switch (p.kind) {
      case ProviderKind::Global: found = GlobalPlaceholder(key, out); break;
      case ProviderKind::File: found = FilePlaceholder(key, out); break;
      case ProviderKind::Static: found = LookupStatic(key, hash, out); break;
      case ProviderKind::Func: found = p.fn && p.fn(key, out); break;
    }
    if (found) return true;
  }
  return false;
}

// An empty optional means that no provider knows the key. An unreadable file under the file
// provider is a present optional that holds no value.
std::optional<AnyValue> Replacer::Get(std::string_view key) const {
  AnyValue v;
  if (!Get(key, v)) return std::nullopt;
  return v;
}

std::optional<std::string> Replacer::GetString(std::string_view key) const {
  AnyValue v;
  if (!Get(key, v)) return std::nullopt;
  return ToString(v);
}

bool Replacer::HasFileProvider() const {
  for (const Provider& p : providers_) {
    if (p.kind == ProviderKind::File) return true;
  }
  return false;
}

// Copies plain text in pieces: cursor marks the first input byte not yet written. For "a{x}b" with
// x = "1", the brace at 1 closes at 3; "a" and "1" are written, cursor becomes 4, and the tail
// adds "b". On an error, out holds a partial result that callers must discard.
Error Replacer::Expand(std::string_view input, std::string_view empty_subst, const Flags& f, std::string& out) const {
  out.clear();
  out.reserve(input.size());
  std::optional<FileCache> files;
  const bool file_provider = HasFileProvider();
  std::size_t cursor = 0;
  int unclosed = 0;
  const std::size_t n = input.size();

  for (std::size_t i = 0; i < n; ++i) {
    // An escaped brace: drop the backslash; the brace is copied later as plain text.
    if (i > 0 && input[i - 1] == '\\' && (input[i] == '{' || input[i] == '}')) {
      out.append(input.substr(cursor, i - 1 - cursor));
      cursor = i;
      continue;
    }
    if (input[i] != '{') continue;

    // Bounds the work on absurd inputs full of unclosed braces.
    if (unclosed > 100) return errors::New("too many unclosed placeholders");

    std::size_t end = input.find('}', i);
    if (end == std::string_view::npos) {
      ++unclosed;
      continue;
    }
    bool closed = true;
    // An escaped closing brace belongs to the name, so "{a\}b}" ends at its last brace, with the
    // backslash still in the key. A brace that is the input's last character closes the
    // placeholder even after a backslash.
    while (end < n - 1 && input[end - 1] == '\\') {
      std::size_t next = input.find('}', end + 1);
      if (next == std::string_view::npos) {
        closed = false;
        break;
      }
      end = next;
    }
    if (!closed) {
      ++unclosed;
      continue;
    }

    out.append(input.substr(cursor, i - cursor));
    std::string_view key = input.substr(i + 1, end - i - 1);

    AnyValue val;
    bool found;
    if (file_provider && key.starts_with("file.")) {
      // The cache is created at the first file placeholder, so other texts do not pay for it.
      if (!files) files.emplace(*this);
      found = files->Lookup(key, val);
    } else {
      found = Get(key, val);
    }

    if (!found) {
      if (f.err_on_unknown) return Errorf("unrecognized placeholder %s%s%s", "{", key, "}");
      // For "{a{x}}" the first key is "a{x"; when it is unknown and stays, the walk reaches "{x}"
      // next, and with x = "1" the result is "{a1}".
      if (!f.unknown_as_empty) {
        // Left as written; the walk resumes inside it so nested placeholders still expand.
        cursor = i;
        continue;
      }
    }

    // Runs for unknown names too when they count as empty; val then holds no value.
    if (f.fn != nullptr) {
      auto replaced = (*f.fn)(key, val);
      if (!replaced.ok()) return replaced.error();
      val = std::move(*replaced);
    }

    std::size_t before = out.size();
    AppendToString(out, val);
    // Comparing lengths catches an absent value and an empty string alike, whatever type the value
    // has.
    if (out.size() == before) {
      if (f.err_on_empty) return Errorf("evaluated placeholder %s%s%s is empty", "{", key, "}");
      if (!empty_subst.empty()) out.append(empty_subst);
    }
    cursor = end + 1;
    // The loop's ++i then goes on behind the closing brace, so braces inside an inserted value are
    // not expanded.
    i = end;
  }
  out.append(input.substr(cursor));
  return Error();
}

namespace {
// Two vectorised scans: find_first_of would test every byte against the set one by one.
bool HasBrace(std::string_view s) {
  // A lone '}' counts as well, because an escaped one must still lose its backslash.
  return s.find('{') != std::string_view::npos || s.find('}') != std::string_view::npos;
}
}  // namespace

// The view points into input or into buf, so both must outlive it. input must not lie in buf,
// which Expand clears before reading. An error yields an empty text.
std::string_view Replacer::ReplaceAll(std::string_view input, std::string_view empty_subst, std::string& buf) const {
  if (!HasBrace(input)) return input;
  Flags f;
  f.unknown_as_empty = true;
  if (Expand(input, empty_subst, f, buf)) buf.clear();
  return buf;
}

// Same rules for the returned view as in ReplaceAll, but with the default flags.
std::string_view Replacer::ReplaceKnown(std::string_view input, std::string_view empty_subst, std::string& buf) const {
  if (!HasBrace(input)) return input;
  if (Expand(input, empty_subst, Flags{}, buf)) buf.clear();
  return buf;
}

std::string Replacer::ReplaceAll(std::string_view input, std::string_view empty_subst) const {
  if (!HasBrace(input)) return std::string(input);
  std::string out;
  // The returned view can be ignored: the input has a brace here, so the result is in out.
  ReplaceAll(input, empty_subst, out);
  return out;
}

std::string Replacer::ReplaceKnown(std::string_view input, std::string_view empty_subst) const {
  if (!HasBrace(input)) return std::string(input);
  std::string out;
  ReplaceKnown(input, empty_subst, out);
  return out;
}

Result<std::string> Replacer::ReplaceOrErr(std::string_view input, bool err_on_empty, bool err_on_unknown) const {
  if (!HasBrace(input)) return std::string(input);
  Flags f;
  f.err_on_empty = err_on_empty;
  f.err_on_unknown = err_on_unknown;
  std::string out;
  // Returns the error alone; the text built so far is dropped with out.
  QUARN_RETURN_IF_ERROR(Expand(input, "", f, out));
  return out;
}

// The function sees each placeholder's name and value and may change the value or stop the
// expansion with an error. It is not called for a text without braces.
Result<std::string> Replacer::ReplaceFunc(std::string_view input, const ReplacementFunc& fn) const {
  if (!HasBrace(input)) return std::string(input);
  Flags f;
  f.unknown_as_empty = true;
  f.fn = &fn;
  std::string out;
  QUARN_RETURN_IF_ERROR(Expand(input, "", f, out));
  return out;
}

}  // namespace quarn
