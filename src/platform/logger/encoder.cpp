#include "platform/logger/encoder.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <type_traits>

#include "platform/logger/field_dispatch.h"
#include "platform/logger/json_out.h"
#include "platform/memory/same_bytes.h"
#include "platform/timeutil/time.h"

namespace logger {

namespace {

using namespace json_detail;
using OutBuf = JSONOut;

// A small text buffer on the stack, so that formatting time stamps and callers does not
// allocate.
class FixedBuf {
 public:
  void operator+=(char c) {
    if (n_ < sizeof buf_) buf_[n_++] = c;
  }
  void operator+=(std::string_view s) { append(s.data(), s.data() + s.size()); }
  void append(const char* b, const char* e) {
    for (; b != e; ++b) *this += *b;
  }
  char back() const { return n_ ? buf_[n_ - 1] : '\0'; }
  void pop_back() {
    if (n_) --n_;
  }
  std::string_view view() const { return {buf_, n_}; }

 private:
  char buf_[256];
  size_t n_ = 0;
};

template <typename Out>
void AppendInt(Out& out, int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename Out>
void AppendUint(Out& out, uint64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits without an exponent, as JSON numbers in logs are written.
template <typename Out>
void AppendFloatFixed(Out& out, double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// "00", "01", ... "99": numbers in logs are written two digits at a step.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The two digits of v (below 100) at d.
inline void PutPair(char* d, uint32_t v) { std::memcpy(d, &kDigitPairs[static_cast<size_t>(v) * 2], 2); }

// Writes the last n decimal digits of v, zeros in front, so that they end at end.
inline void PutDigits(char* end, uint64_t v, int n) {
  for (; n >= 2; n -= 2) {
    const uint64_t q = v / 100;
    end -= 2;
    PutPair(end, static_cast<uint32_t>(v - q * 100));
    v = q;
  }
  if (n > 0) *--end = static_cast<char>('0' + v % 10);
}

// The N decimal digits of v (below 10^N), zeros in front, at d: pairs from the front,
// with 32-bit arithmetic and constant divisors.
template <int N>
inline void PutFixedDigits(char* d, uint32_t v) {
  if constexpr (N >= 2) {
    constexpr uint32_t kDiv = static_cast<uint32_t>(kPow10[N - 2]);
    const uint32_t a = v / kDiv;
    PutPair(d, a);
    PutFixedDigits<N - 2>(d + 2, v - a * kDiv);
  } else if constexpr (N == 1) {
    *d = static_cast<char>('0' + v);
  }
}

// Durations below this many nanoseconds (a million seconds) have doubles spaced less
// than a nanosecond apart around ns/1e9, so the shortest digits that give that double
// back are the exact decimal of ns/1e9: nine places, trailing zeros dropped.
constexpr int64_t kExactSecondsLimit = 1'000'000'000'000'000;

// The most bytes a number written by the appenders below takes.
constexpr size_t kNumberRoom = 32;

// Appends what write(p) writes at p (at most kNumberRoom bytes; it returns their end):
// straight into a line's buffer, else through a copy.
template <typename Out, typename Write>
[[gnu::always_inline]] inline void AppendWritten(Out& out, Write&& write) {
  if constexpr (std::is_same_v<Out, JSONOut>) {
    out.BackTo(write(out.Grow(kNumberRoom)));
  } else {
    char buf[kNumberRoom];
    out.append(buf, write(buf));
  }
}

// The digits AppendExactSeconds writes, at p (ns within its limits); their end.
[[gnu::always_inline]] inline char* WriteExactSeconds(char* p, int64_t ns) {
  char* const room_end = p + kNumberRoom;
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    *p++ = '-';
    u = 0 - u;
  }
  const uint64_t secs = u / 1000000000;
  const uint32_t frac = static_cast<uint32_t>(u - secs * 1000000000);
  if (secs < 10) {
    *p++ = static_cast<char>('0' + secs);
  } else {
    p = std::to_chars(p, room_end, secs).ptr;
  }
  if (frac != 0) {
    *p++ = '.';
    PutFixedDigits<9>(p, frac);
    p += 9;
    // Not past the point: a digit is not zero.
    while (p[-1] == '0') --p;
  }
  return p;
}

// Appends ns/1e9 in fixed notation with the shortest round-trip digits, as
// AppendFloatFixed prints that double, without the double; false (nothing appended)
// when |ns| is too large for the digits to be exact.
template <typename Out>
bool AppendExactSeconds(Out& out, int64_t ns) {
  if (ns <= -kExactSecondsLimit || ns >= kExactSecondsLimit) return false;
  AppendWritten(out, [ns](char* p) { return WriteExactSeconds(p, ns); });
  return true;
}

// Appends v, a double above 2^30 and below 2^31 (the epoch seconds of the years 2004
// to 2038), as AppendFloatFixed prints it: the shortest decimal that reads back as v,
// the closest to v of those, an exact tie going to the even last digit. False (nothing
// appended) for any other v. Doubles there are m/2^22 with m of 53 bits, and a decimal
// of seven places c/10^7 reads back as v when |c*2^23 - 2m*10^7| is below 10^7 (it is
// never equal: 10^7 has seven factors of two, 2^23 more); one of fewer places is one
// of seven places ending in zeros. The c that read back lie within 1.2 of v*10^7: the
// shortest decimal is the one multiple among them of the largest power of ten that
// has one, or, when no multiple of ten does, the c closest to v*10^7.
template <typename Out>
bool AppendEpochSeconds(Out& out, double v) {
  if (!(v > 1073741824.0 && v < 2147483648.0)) return false;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // The exponent is 30 throughout: m is the mantissa with its leading bit.
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  constexpr uint64_t kTol = 10000000;
  // v*10^7 is x/2^22; the seven-place decimals that read back are those from first to
  // last.
  const unsigned __int128 x = static_cast<unsigned __int128>(m) * kTol;
  const unsigned __int128 x2 = x << 1;
  const uint64_t last = static_cast<uint64_t>((x2 + kTol) >> 23);
  const uint64_t first = static_cast<uint64_t>((x2 - kTol + ((uint64_t{1} << 23) - 1)) >> 23);
  uint64_t c;
  int k = 7;
  if (const uint64_t tens = last - last % 10; tens >= first) [[unlikely]] {
    c = tens;
    k = 6;
    for (uint64_t pow10 = 100; k > 0; pow10 *= 10) {
      const uint64_t shorter = last - last % pow10;
      if (shorter < first) break;
      c = shorter;
      --k;
    }
  } else {
    // The closest to v*10^7, a tie going to the even one.
    const uint64_t lo = static_cast<uint64_t>(x >> 22);
    const uint64_t rem = static_cast<uint64_t>(x) & ((uint64_t{1} << 22) - 1);
    c = lo + (rem > (uint64_t{1} << 21) || (rem == (uint64_t{1} << 21) && (lo & 1) != 0));
  }
  // The integer part is ten digits, the point k digits from the end. Entries of one
  // second share it: the digits of the last one are kept per thread.
  thread_local uint64_t last_whole = 0;
  thread_local char last_digits[10];
  // Split by constant divisors for the usual seven and six places (a division by a
  // table entry is a hardware divide); c has seven places.
  const uint64_t whole = c / 10000000;
  uint32_t frac = static_cast<uint32_t>(c - whole * 10000000);
  if (k == 6) {
    frac /= 10;
  } else if (k < 6) {
    frac /= static_cast<uint32_t>(kPow10[7 - k]);
  }
  if (whole != last_whole) {
    PutDigits(last_digits + 10, whole, 10);
    last_whole = whole;
  }
  AppendWritten(out, [&](char* p) {
    std::memcpy(p, last_digits, 10);
    p += 10;
    if (k > 0) {
      *p++ = '.';
      if (k == 7) {
        PutFixedDigits<7>(p, frac);
      } else if (k == 6) {
        PutFixedDigits<6>(p, frac);
      } else {
        PutDigits(p + k, frac, k);
      }
      p += k;
    }
    return p;
  });
  return true;
}

// Shortest round-trip digits, with an exponent when that is shorter.
void AppendFloatShortest(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename Out>
void AppendPadded(Out& out, int64_t v, int width) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int pad = width - static_cast<int>(r.ptr - buf); pad > 0; --pad) out += '0';
  out.append(buf, r.ptr);
}


int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Splits t into UTC calendar fields and the nanoseconds within the second.
void UTCParts(TimePoint t, std::tm* tm, int64_t* nanos) {
  int64_t ns = UnixNanos(t);
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  gmtime_r(&tt, tm);
  *nanos = rem;
}

template <typename Out>
void AppendDate(Out& out, const std::tm& tm, char date_sep, char between) {
  AppendPadded(out, tm.tm_year + 1900, 4);
  out += date_sep;
  AppendPadded(out, tm.tm_mon + 1, 2);
  out += date_sep;
  AppendPadded(out, tm.tm_mday, 2);
  out += between;
  AppendPadded(out, tm.tm_hour, 2);
  out += ':';
  AppendPadded(out, tm.tm_min, 2);
  out += ':';
  AppendPadded(out, tm.tm_sec, 2);
}

template <typename Out>
void CallerShort(const EntryCaller& c, Out& out) {
  if (!c.defined) {
    out += "undefined";
    return;
  }
  std::string_view f = c.file;
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  out += f;
  out += ':';
  AppendInt(out, c.line);
}

// Which of the configured encoders are the stock ones, so that an entry can write their
// output directly instead of calling through the configuration.
struct StockEncoders {
  bool lowercase_level = false;
  bool epoch_time = false;
  bool full_name = false;
  bool seconds_duration = false;
};

template <typename Fn, typename Sig>
bool Is(const std::function<Sig>& f, Fn* stock) {
  Fn* const* target = f.template target<Fn*>();
  return target != nullptr && *target == stock;
}

StockEncoders StockEncodersOf(const EncoderConfig& c) {
  StockEncoders s;
  s.lowercase_level = Is(c.encode_level, &LowercaseLevelEncoder);
  s.epoch_time = Is(c.encode_time, &EpochTimeEncoder);
  s.full_name = Is(c.encode_name, &FullNameEncoder);
  s.seconds_duration = Is(c.encode_duration, &SecondsDurationEncoder);
  return s;
}


// Writes JSON: used for whole entries, for the fields of an entry and for an encoder's
// context fields. Separators follow the last byte written, so fields can be written
// straight after the entry's own keys or after pre-encoded context.
class JSONWriter final : public ObjectEncoder, public ArrayEncoder {
 public:
  JSONWriter(const EncoderConfig& cfg, std::string& out, const StockEncoders* stock = nullptr)
      : cfg_(cfg), out_(out), stock_(stock) {}

  int open_namespaces = 0;

  // Bytes in the output so far (those before the writer was made included).
  size_t Size() const { return out_.size(); }
  // Writes text as it is.
  void Raw(std::string_view v) { out_ += v; }
  // Writes raw (a ready-made key with its comma) and v as a JSON string.
  void RawQuoted(std::string_view raw, std::string_view v) { out_.RawQuoted(raw, v); }
  void Raw(char c) { out_ += c; }

  // Whether a member or element written now needs a comma before it.
  bool NeedsSep() const {
    if (out_.empty()) return false;
    switch (out_.back()) {
      case '{':
      case '[':
      case ':':
      case ',':
      case ' ':
        return false;
      default:
        return true;
    }
  }
  void Sep() {
    if (NeedsSep()) out_ += ',';
  }
  // The key of a member and, when open is not 0, the byte that opens its value.
  [[gnu::always_inline]] void AddKey(std::string_view key, char open = 0) {
    // Keys are plain: the separator, the quoted key and the colon go in as one piece.
    if (AllPlain(key)) {
      const bool sep = NeedsSep();
      char* p = out_.Grow(key.size() + 3 + (sep ? 1 : 0) + (open != 0 ? 1 : 0));
      if (sep) *p++ = ',';
      *p++ = '"';
      CopyBytes(p, key.data(), key.size());
      p += key.size();
      p[0] = '"';
      p[1] = ':';
      if (open != 0) p[2] = open;
      return;
    }
    Sep();
    out_ += '"';
    AppendEscaped(out_, key);
    out_.append("\":", 2);
    if (open != 0) out_ += open;
  }
  // A string value: plain ones go in as one piece.
  [[gnu::always_inline]] void AddQuoted(std::string_view v) {
    if (AllPlain(v)) {
      const bool sep = NeedsSep();
      char* p = out_.Grow(v.size() + 2 + (sep ? 1 : 0));
      if (sep) *p++ = ',';
      *p++ = '"';
      CopyBytes(p, v.data(), v.size());
      p[v.size()] = '"';
      return;
    }
    Sep();
    out_ += '"';
    AppendEscaped(out_, v);
    out_ += '"';
  }
  // A member whose value is written as it is (a number), in one piece when the key is
  // plain.
  [[gnu::always_inline]] void AddRawMember(std::string_view key, std::string_view raw) {
    if (!AllPlain(key)) {
      AddKey(key);
      out_ += raw;
      return;
    }
    const bool sep = NeedsSep();
    char* p = out_.Grow(key.size() + raw.size() + 3 + (sep ? 1 : 0));
    if (sep) *p++ = ',';
    *p++ = '"';
    CopyBytes(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    CopyBytes(p, raw.data(), raw.size());
  }
  void CloseNamespaces() {
    for (; open_namespaces > 0; --open_namespaces) out_ += '}';
  }

  [[gnu::always_inline]] void AddString(std::string_view k, std::string_view v) override {
    // The common member: a plain key and a plain value, in one piece.
    if (AllPlain(k) && AllPlain(v)) {
      const bool sep = NeedsSep();
      char* p = out_.Grow(k.size() + v.size() + 5 + (sep ? 1 : 0));
      if (sep) *p++ = ',';
      *p++ = '"';
      CopyBytes(p, k.data(), k.size());
      p += k.size();
      *p++ = '"';
      *p++ = ':';
      *p++ = '"';
      CopyBytes(p, v.data(), v.size());
      p[v.size()] = '"';
      return;
    }
    AddKey(k);
    AddQuoted(v);
  }
  void AddInt64(std::string_view k, int64_t v) override {
    char buf[32];
    AddRawMember(k, std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
  }
  void AddUint64(std::string_view k, uint64_t v) override {
    char buf[32];
    AddRawMember(k, std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
  }
  void AddFloat64(std::string_view k, double v) override {
    AddKey(k);
    AppendFloat64(v);
  }
  void AddBool(std::string_view k, bool v) override {
    AddKey(k);
    AppendBool(v);
  }
  void AddDuration(std::string_view k, timeutil::Duration d) override {
    AddKey(k);
    AppendDuration(d);
  }
  void AddTime(std::string_view k, TimePoint t) override {
    AddKey(k);
    AppendTime(t);
  }
  errors::Error AddObject(std::string_view k, const ObjectMarshaler& m) override {
    AddKey(k, '{');
    return ObjectBody(m);
  }
  errors::Error AddArray(std::string_view k, const ArrayMarshaler& m) override {
    AddKey(k, '[');
    return ArrayBody(m);
  }
  void OpenNamespace(std::string_view k) override {
    AddKey(k);
    out_ += '{';
    ++open_namespaces;
  }
  void AddReflected(std::string_view k, std::string_view json) override {
    AddKey(k);
    out_ += json;
  }

  void AppendString(std::string_view v) override { AddQuoted(v); }
  void AppendInt64(int64_t v) override {
    Sep();
    AppendInt(out_, v);
  }
  void AppendUint64(uint64_t v) override {
    Sep();
    AppendUint(out_, v);
  }
  void AppendFloat64(double v) override {
    Sep();
    if (std::isnan(v)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
      AppendFloatFixed(out_, v);
    }
  }
  void AppendBool(bool v) override {
    Sep();
    out_ += v ? "true" : "false";
  }
  void AppendDuration(timeutil::Duration d) override {
    if (stock_ != nullptr && stock_->seconds_duration) {
      Sep();
      if (AppendExactSeconds(out_, d.ns)) return;
      return AppendFloatFixed(out_, static_cast<double>(d.ns) / 1e9);
    }
    size_t before = out_.size();
    if (cfg_.encode_duration) cfg_.encode_duration(d, *this);
    if (out_.size() == before) AppendInt64(d.ns);
  }
  void AppendTime(TimePoint t) override {
    if (stock_ != nullptr && stock_->epoch_time) {
      const double secs = static_cast<double>(UnixNanos(t)) / 1e9;
      Sep();
      if (AppendEpochSeconds(out_, secs)) return;
      return AppendFloatFixed(out_, secs);
    }
    size_t before = out_.size();
    if (cfg_.encode_time) cfg_.encode_time(t, *this);
    if (out_.size() == before) AppendInt64(UnixNanos(t));
  }
  errors::Error AppendObject(const ObjectMarshaler& m) override {
    Sep();
    out_ += '{';
    return ObjectBody(m);
  }
  errors::Error AppendArray(const ArrayMarshaler& m) override {
    Sep();
    out_ += '[';
    return ArrayBody(m);
  }

 private:
  // What follows the opening brace of an object.
  errors::Error ObjectBody(const ObjectMarshaler& m) {
    // Marshalers that know their JSON write it straight into the line.
    if (m.AppendJSONMembers(out_)) {
      out_ += '}';
      return {};
    }
    int saved = open_namespaces;
    open_namespaces = 0;
    errors::Error err = m.MarshalLogObject(*this);
    CloseNamespaces();
    open_namespaces = saved;
    out_ += '}';
    return err;
  }
  // What follows the opening bracket of an array.
  errors::Error ArrayBody(const ArrayMarshaler& m) {
    errors::Error err = m.MarshalLogArray(*this);
    out_ += ']';
    return err;
  }

  const EncoderConfig& cfg_;
  OutBuf out_;
  const StockEncoders* stock_;

 public:
  OutBuf& Out() { return out_; }
};

// The leading elements of a console line, written as plain text between separators.
class ConsoleLine final : public ArrayEncoder {
 public:
  ConsoleLine(const EncoderConfig& cfg, std::string& out) : cfg_(cfg), out_(out) {}

  void AppendString(std::string_view v) override {
    Sep();
    out_ += v;
  }
  void AppendInt64(int64_t v) override {
    Sep();
    AppendInt(out_, v);
  }
  void AppendUint64(uint64_t v) override {
    Sep();
    AppendUint(out_, v);
  }
  void AppendFloat64(double v) override {
    Sep();
    AppendFloatShortest(out_, v);
  }
  void AppendBool(bool v) override {
    Sep();
    out_ += v ? "true" : "false";
  }
  void AppendDuration(timeutil::Duration d) override {
    if (cfg_.encode_duration) cfg_.encode_duration(d, *this);
  }
  void AppendTime(TimePoint t) override {
    if (cfg_.encode_time) cfg_.encode_time(t, *this);
  }
  errors::Error AppendObject(const ObjectMarshaler& m) override {
    Sep();
    JSONWriter w(cfg_, out_);
    return w.AppendObject(m);
  }
  errors::Error AppendArray(const ArrayMarshaler& m) override {
    Sep();
    JSONWriter w(cfg_, out_);
    return w.AppendArray(m);
  }

 private:
  void Sep() {
    if (count_++ > 0) out_ += cfg_.console_separator;
  }
  const EncoderConfig& cfg_;
  std::string& out_;
  int count_ = 0;
};

// What both encoders share: the configuration and the pre-encoded context fields.
class BaseEncoder : public Encoder {
 public:
  explicit BaseEncoder(std::shared_ptr<const EncoderConfig> cfg)
      : cfg_(std::move(cfg)), stock_(StockEncodersOf(*cfg_)) {}

  void AddString(std::string_view k, std::string_view v) override {
    Ctx([&](auto& w) { w.AddString(k, v); });
  }
  void AddInt64(std::string_view k, int64_t v) override {
    Ctx([&](auto& w) { w.AddInt64(k, v); });
  }
  void AddUint64(std::string_view k, uint64_t v) override {
    Ctx([&](auto& w) { w.AddUint64(k, v); });
  }
  void AddFloat64(std::string_view k, double v) override {
    Ctx([&](auto& w) { w.AddFloat64(k, v); });
  }
  void AddBool(std::string_view k, bool v) override {
    Ctx([&](auto& w) { w.AddBool(k, v); });
  }
  void AddDuration(std::string_view k, timeutil::Duration d) override {
    Ctx([&](auto& w) { w.AddDuration(k, d); });
  }
  void AddTime(std::string_view k, TimePoint t) override {
    Ctx([&](auto& w) { w.AddTime(k, t); });
  }
  errors::Error AddObject(std::string_view k, const ObjectMarshaler& m) override {
    errors::Error err;
    Ctx([&](auto& w) { err = w.AddObject(k, m); });
    return err;
  }
  errors::Error AddArray(std::string_view k, const ArrayMarshaler& m) override {
    errors::Error err;
    Ctx([&](auto& w) { err = w.AddArray(k, m); });
    return err;
  }
  void OpenNamespace(std::string_view k) override {
    Ctx([&](auto& w) { w.OpenNamespace(k); });
  }
  void AddReflected(std::string_view k, std::string_view json) override {
    Ctx([&](auto& w) { w.AddReflected(k, json); });
  }

 protected:
  template <typename F>
  void Ctx(F&& f) {
    JSONWriter w(*cfg_, context_, &stock_);
    w.open_namespaces = context_namespaces_;
    f(w);
    context_namespaces_ = w.open_namespaces;
  }

  // Writes the context and the fields as JSON members through w.
  void WriteFields(JSONWriter& w, std::span<const Field> fields, const Entry* stack_of) const {
    if (!context_.empty()) {
      w.Sep();
      w.Raw(context_);
    }
    w.open_namespaces = context_namespaces_;
    for (const Field& f : fields) AddFieldTo(f, w);
    if (stack_of && !stack_of->stack.empty() && !cfg_->stacktrace_key.empty()) {
      w.AddString(cfg_->stacktrace_key, stack_of->stack);
    }
    w.CloseNamespaces();
  }
  // As above, at the end of out.
  void WriteFields(std::string& out, std::span<const Field> fields, const Entry* stack_of) const {
    JSONWriter w(*cfg_, out, &stock_);
    WriteFields(w, fields, stack_of);
  }

  std::string_view LineEnding() const {
    if (cfg_->skip_line_ending) return {};
    return cfg_->line_ending.empty() ? std::string_view("\n") : std::string_view(cfg_->line_ending);
  }

  std::shared_ptr<const EncoderConfig> cfg_;
  StockEncoders stock_;
  std::string context_;
  int context_namespaces_ = 0;
};

class JSONEncoder final : public BaseEncoder {
 public:
  explicit JSONEncoder(std::shared_ptr<const EncoderConfig> cfg) : BaseEncoder(std::move(cfg)) { MakeHeads(); }

  std::unique_ptr<Encoder> Clone() const override { return std::make_unique<JSONEncoder>(*this); }

  void EncodeEntry(const Entry& ent, std::span<const Field> fields,
                   std::string& out) const override {
    const EncoderConfig& c = *cfg_;
    // One writer for the whole entry: every byte goes through it.
    JSONWriter w(c, out, &stock_);
    // After a head the logger name and the message follow a member: their keys, with
    // the comma, are ready-made too.
    const bool head =
        !heads_[0].empty() && ent.level >= kMinLevel && ent.level <= kMaxLevel && ent.time != TimePoint{};
    if (head) {
      // The stock level and time encoders: the entry begins with the same bytes for
      // every entry of a level, up to the time's value.
      w.Raw(heads_[LevelIndex(ent.level)]);
      w.AppendTime(ent.time);
    } else {
      w.Raw('{');
      // Without a level formatter an entry carries no level.
      if (!c.level_key.empty() && c.encode_level) {
        w.AddKey(c.level_key);
        size_t before = w.Size();
        if (stock_.lowercase_level) {
          w.AddQuoted(LevelString(ent.level));
        } else {
          c.encode_level(ent.level, w);
        }
        if (w.Size() == before) w.AppendString(LevelString(ent.level));
      }
      if (!c.time_key.empty() && ent.time != TimePoint{}) w.AddTime(c.time_key, ent.time);
    }
    if (head && stock_.full_name && !ent.logger_name.empty() && !c.name_key.empty()) {
      w.RawQuoted(name_member_, ent.logger_name);
    } else if (!ent.logger_name.empty() && !c.name_key.empty()) {
      w.AddKey(c.name_key);
      size_t before = w.Size();
      if (stock_.full_name) {
        w.AddQuoted(ent.logger_name);
      } else if (c.encode_name) {
        c.encode_name(ent.logger_name, w);
      }
      if (w.Size() == before) w.AppendString(ent.logger_name);
    }
    if (ent.caller.defined) {
      if (!c.caller_key.empty()) {
        w.AddKey(c.caller_key);
        size_t before = w.Size();
        if (c.encode_caller) c.encode_caller(ent.caller, w);
        if (w.Size() == before) {
          std::string b;
          ent.caller.AppendShort(b);
          w.AppendString(b);
        }
      }
      if (!c.function_key.empty()) w.AddString(c.function_key, ent.caller.function);
    }
    if (!c.message_key.empty()) {
      if (head) {
        w.RawQuoted(message_member_, ent.message);
      } else {
        w.AddString(c.message_key, ent.message);
      }
    }
    WriteFields(w, fields, &ent);
    w.Raw('}');
    w.Raw(LineEnding());
  }

  bool WritesJSONLines(Level l) const override {
    return lines_ && context_namespaces_ == 0 && l >= kMinLevel && l <= kMaxLevel;
  }

  void EncodeJSONLine(const Entry& ent, MembersFn members, JSONOut& out) const override {
    // What EncodeEntry writes with the heads, the stock encoders and no caller or stack:
    // the head ends with the time's key, the message with a quote.
    out += heads_[LevelIndex(ent.level)];
    const double secs = static_cast<double>(UnixNanos(ent.time)) / 1e9;
    if (!AppendEpochSeconds(out, secs)) AppendFloatFixed(out, secs);
    AppendNameAndMessage(out, ent.logger_name, ent.message);
    if (!context_.empty()) {
      out += ',';
      out += context_;
    }
    members(out);
    out += std::string_view(line_end_);
  }

 private:
  // With the stock level and epoch time encoders, the opening brace, the level member
  // and the time key of each level, written as the general path writes them.
  void MakeHeads() {
    const EncoderConfig& c = *cfg_;
    if (c.level_key.empty() || !c.encode_level || !stock_.lowercase_level || c.time_key.empty() ||
        !stock_.epoch_time) {
      return;
    }
    for (int i = 0; i < kLevelCount; ++i) {
      std::string& h = heads_[i];
      {
        JSONWriter w(c, h, &stock_);
        w.Raw('{');
        w.AddKey(c.level_key);
        w.AddQuoted(LevelString(static_cast<Level>(i - 1)));
        w.AddKey(c.time_key);
      }
    }
    // What AddKey writes after a value: the comma and the quoted key with its colon.
    auto member = [&](const std::string& key, std::string& into) {
      std::string t = "0";
      {
        JSONWriter w(c, t, &stock_);
        w.AddKey(key);
      }
      into = t.substr(1);
    };
    member(c.name_key, name_member_);
    member(c.message_key, message_member_);
    line_end_ = "}";
    line_end_ += LineEnding();
    lines_ = stock_.full_name && stock_.seconds_duration && !c.name_key.empty() && !c.message_key.empty();
  }

  // The logger name's and the message's members of a line. The last ones this thread
  // wrote are kept with the two texts and the encoder (its id: a copy writes the same
  // keys): a logger's entries mostly repeat its name and message.
  struct KeptNameAndMessage {
    uint64_t encoder = 0;
    std::string name, msg, json;
  };
  static KeptNameAndMessage& Kept() {
    thread_local KeptNameAndMessage kept;
    return kept;
  }
  // Flattened: the two comparisons are a few loads each, cheaper than their calls.
  [[gnu::flatten]] void AppendNameAndMessage(JSONOut& out, std::string_view name, std::string_view msg) const {
    KeptNameAndMessage& kept = Kept();
    auto same = [](const std::string& s, std::string_view v) {
      return s.size() == v.size() && memory::SameBytes(s.data(), v.data(), v.size());
    };
    if (kept.encoder == id_ && same(kept.msg, msg) && same(kept.name, name)) [[likely]] {
      memory::CopyBytes(out.Grow(kept.json.size()), kept.json.data(), kept.json.size());
      return;
    }
    RemakeNameAndMessage(out, name, msg);
  }
  // Out of the line of a repeated name and message, so that its few instructions stay
  // together.
  [[gnu::noinline, gnu::cold]] void RemakeNameAndMessage(JSONOut& out, std::string_view name,
                                                         std::string_view msg) const {
    KeptNameAndMessage& kept = Kept();
    const size_t from = out.size();
    if (!name.empty()) out.RawQuoted(name_member_, name);
    out.RawQuoted(message_member_, msg);
    kept.encoder = 0;
    if (name.size() + msg.size() > 256) return;
    kept.name.assign(name);
    kept.msg.assign(msg);
    kept.json.assign(out.Written(from));
    kept.encoder = id_;
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  const uint64_t id_ = NextId();

  // Indexed by LevelIndex; empty when entries take the general path.
  std::string heads_[kLevelCount];
  // With the heads: the logger name's and the message's keys, comma first.
  std::string name_member_;
  std::string message_member_;
  // The closing brace and the line ending.
  std::string line_end_;
  // Whether EncodeJSONLine may write entries (see WritesJSONLines).
  bool lines_ = false;
};

class ConsoleEncoder final : public BaseEncoder {
 public:
  using BaseEncoder::BaseEncoder;

  std::unique_ptr<Encoder> Clone() const override {
    return std::make_unique<ConsoleEncoder>(*this);
  }

  void EncodeEntry(const Entry& ent, std::span<const Field> fields,
                   std::string& out) const override {
    const EncoderConfig& c = *cfg_;
    const size_t start = out.size();
    ConsoleLine line(c, out);
    if (!c.time_key.empty() && c.encode_time && ent.time != TimePoint{})
      c.encode_time(ent.time, line);
    if (!c.level_key.empty() && c.encode_level) c.encode_level(ent.level, line);
    if (!ent.logger_name.empty() && !c.name_key.empty()) {
      if (c.encode_name) {
        c.encode_name(ent.logger_name, line);
      } else {
        line.AppendString(ent.logger_name);
      }
    }
    if (ent.caller.defined) {
      if (!c.caller_key.empty() && c.encode_caller) c.encode_caller(ent.caller, line);
      if (!c.function_key.empty()) line.AppendString(ent.caller.function);
    }
    if (!c.message_key.empty()) {
      if (out.size() > start) out += c.console_separator;
      out += ent.message;
    }
    // The structured context, as one JSON object; nothing when there is none.
    const size_t mark = out.size();
    if (out.size() > start) out += c.console_separator;
    out += '{';
    const size_t body = out.size();
    WriteFields(out, fields, nullptr);
    if (out.size() == body) {
      out.resize(mark);
    } else {
      out += '}';
    }
    if (!ent.stack.empty() && !c.stacktrace_key.empty()) {
      out += '\n';
      out += ent.stack;
    }
    out += LineEnding();
  }
};

void AppendColored(ArrayEncoder& enc, Level l, std::string_view text) {
  // Magenta for debug, blue for info, yellow for warn, red from error up.
  std::string_view code = "31";
  switch (l) {
    case Level::kDebug:
      code = "35";
      break;
    case Level::kInfo:
      code = "34";
      break;
    case Level::kWarn:
      code = "33";
      break;
    default:
      break;
  }
  char buf[48];
  size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char ch : s) {
      if (n < sizeof buf) buf[n++] = ch;
    }
  };
  put("\x1b[");
  put(code);
  put("m");
  put(text);
  put("\x1b[0m");
  enc.AppendString(std::string_view(buf, n));
}

}  // namespace

void LowercaseLevelEncoder(Level l, ArrayEncoder& enc) { enc.AppendString(LevelString(l)); }
void CapitalLevelEncoder(Level l, ArrayEncoder& enc) { enc.AppendString(LevelCapitalString(l)); }
void LowercaseColorLevelEncoder(Level l, ArrayEncoder& enc) {
  AppendColored(enc, l, LevelString(l));
}
void CapitalColorLevelEncoder(Level l, ArrayEncoder& enc) {
  AppendColored(enc, l, LevelCapitalString(l));
}

void EpochTimeEncoder(TimePoint t, ArrayEncoder& enc) {
  enc.AppendFloat64(static_cast<double>(UnixNanos(t)) / 1e9);
}
void EpochMillisTimeEncoder(TimePoint t, ArrayEncoder& enc) {
  enc.AppendFloat64(static_cast<double>(UnixNanos(t)) / 1e6);
}
void EpochNanosTimeEncoder(TimePoint t, ArrayEncoder& enc) { enc.AppendInt64(UnixNanos(t)); }

void RFC3339TimeEncoder(TimePoint t, ArrayEncoder& enc) {
  std::tm tm{};
  int64_t nanos = 0;
  UTCParts(t, &tm, &nanos);
  FixedBuf s;
  AppendDate(s, tm, '-', 'T');
  s += 'Z';
  enc.AppendString(s.view());
}

void RFC3339NanoTimeEncoder(TimePoint t, ArrayEncoder& enc) {
  std::tm tm{};
  int64_t nanos = 0;
  UTCParts(t, &tm, &nanos);
  FixedBuf s;
  AppendDate(s, tm, '-', 'T');
  if (nanos != 0) {
    s += '.';
    AppendPadded(s, nanos, 9);
    while (s.back() == '0') s.pop_back();
  }
  s += 'Z';
  enc.AppendString(s.view());
}

void AppendUTCWallMillis(std::string& out, TimePoint t) {
  std::tm tm{};
  int64_t nanos = 0;
  UTCParts(t, &tm, &nanos);
  AppendDate(out, tm, '/', ' ');
  out += '.';
  AppendPadded(out, nanos / 1000000, 3);
}

void UTCWallMillisTimeEncoder(TimePoint t, ArrayEncoder& enc) {
  std::tm tm{};
  int64_t nanos = 0;
  UTCParts(t, &tm, &nanos);
  FixedBuf s;
  AppendDate(s, tm, '/', ' ');
  s += '.';
  AppendPadded(s, nanos / 1000000, 3);
  enc.AppendString(s.view());
}

TimeEncoder LayoutTimeEncoder(std::string layout, bool utc) {
  return [layout = std::move(layout), utc](TimePoint tp, ArrayEncoder& enc) {
    // One text buffer per thread, so formatting does not allocate once it has grown.
    thread_local std::string buf;
    buf.clear();
    int64_t ns = UnixNanos(tp);
    int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    timeutil::Time t = timeutil::Time::Unix(sec, nsec);
    (utc ? t.UTC() : t.Local()).AppendFormat(buf, layout);
    enc.AppendString(buf);
  };
}

void ISO8601TimeEncoder(TimePoint t, ArrayEncoder& enc) {
  static const TimeEncoder iso = LayoutTimeEncoder("2006-01-02T15:04:05.000Z0700", false);
  iso(t, enc);
}

void SecondsDurationEncoder(timeutil::Duration d, ArrayEncoder& enc) {
  enc.AppendFloat64(static_cast<double>(d.ns) / 1e9);
}
void MillisDurationEncoder(timeutil::Duration d, ArrayEncoder& enc) {
  enc.AppendFloat64(static_cast<double>(d.ns) / 1e6);
}
void NanosDurationEncoder(timeutil::Duration d, ArrayEncoder& enc) { enc.AppendInt64(d.ns); }
void StringDurationEncoder(timeutil::Duration d, ArrayEncoder& enc) {
  enc.AppendString(d.String());
}

void ShortCallerEncoder(const EntryCaller& c, ArrayEncoder& enc) {
  FixedBuf s;
  CallerShort(c, s);
  enc.AppendString(s.view());
}
void FullCallerEncoder(const EntryCaller& c, ArrayEncoder& enc) {
  std::string s;
  c.AppendFull(s);
  enc.AppendString(s);
}

void FullNameEncoder(std::string_view name, ArrayEncoder& enc) { enc.AppendString(name); }

void AppendSecondsDuration(JSONOut& out, timeutil::Duration d) {
  if (AppendExactSeconds(out, d.ns)) return;
  AppendFloatFixed(out, static_cast<double>(d.ns) / 1e9);
}

EncoderConfig ProductionEncoderConfig() { return EncoderConfig{}; }

std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig cfg) {
  return std::make_unique<JSONEncoder>(std::make_shared<const EncoderConfig>(std::move(cfg)));
}

std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig cfg) {
  return std::make_unique<ConsoleEncoder>(std::make_shared<const EncoderConfig>(std::move(cfg)));
}

void EntryCaller::AppendShort(std::string& out) const { CallerShort(*this, out); }

void EntryCaller::AppendFull(std::string& out) const {
  if (!defined) {
    out += "undefined";
    return;
  }
  out += file;
  out += ':';
  AppendInt(out, line);
}

}  // namespace logger
