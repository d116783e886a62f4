/*
 * Checks encoder output byte for byte: most tests build a config, make a JSON or console encoder
 * from it, pass an entry through EncodeEntry and compare the whole string with a literal.
 * FixedTime and MakeEntry supply the common input, and the three small marshalers stand for nested
 * and failing values. The digit tests have no literal for their bulk values; they run a stock
 * encoder beside one whose lambda calls AppendFloat64 and demand equal text. One-pass lines are
 * held to the EncodeEntry text in the same way. Output is appended, so a reused string is cleared
 * before each encoding.
 */
#include "platform/logger/encoder.h"
#include "platform/logger/json_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace logger {
namespace {

using namespace std::chrono_literals;

// 2025-03-04 05:06:07.089123456 UTC
TimePoint FixedTime() {
  // The cast is explicit because a nanosecond sum does not convert implicitly to a clock duration
  // with a coarser tick. As a double of seconds this time prints as 1741064767.0891232: doubles of
  // that size lie 2^-22 s apart, about 0.00000024, so seven decimals are enough to tell them
  // apart.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(1741064767) + std::chrono::nanoseconds(89123456)));
}

Entry MakeEntry() {
  // Caller and stack stay unset, which also makes this entry fit for EncodeJSONLine; tests that
  // need those parts fill them in, and tests that want shorter output clear the time or the name.
  Entry e;
  e.level = Level::kInfo;
  e.time = FixedTime();
  e.logger_name = "http.log.access";
  e.message = "handled request";
  return e;
}

// Encodes as {"a":"x","b":-2}. Nums nests it too, so a change here alters the expected text of the
// object, array and stored-field cases together.
class Pair final : public ObjectMarshaler {
 public:
  errors::Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("a", "x");
    enc.AddInt64("b", -2);
    return {};
  }
};

// Adds a member before returning its error, so the expected text can show both effects: the
// partial object is kept and closed, and the error follows as a separate member whose key is the
// field's key plus "Error".
class Failing final : public ObjectMarshaler {
 public:
  errors::Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddBool("partial", true);
    return errors::New("boom");
  }
};

// Mixes signed, unsigned and object elements so that the commas between unlike kinds are covered,
// and returns the nested object's error instead of swallowing it.
class Nums final : public ArrayMarshaler {
 public:
  errors::Error MarshalLogArray(ArrayEncoder& enc) const override {
    enc.AppendInt64(1);
    enc.AppendUint64(2);
    Pair p;
    return enc.AppendObject(p);
  }
};

// Makes a new encoder for each call, so no context fields carry over between calls. The config is
// taken by value and moved on, which leaves the caller's copy free to be altered and used again.
std::string EncodeJSON(const Entry& e, std::span<const Field> fields, EncoderConfig cfg = {}) {
  std::string out;
  NewJSONEncoder(std::move(cfg))->EncodeEntry(e, fields, out);
  return out;
}

TEST(JSONEncoder, EntryKeysInOrderWithEpochSeconds) {
  Entry e = MakeEntry();
  // The short caller form keeps the last directory and the file name, so this path becomes
  // quarn/logging.cpp:42. The function "f" does not appear, since the default config sets no
  // function key.
  e.caller = EntryCaller{true, "/work/main/src/quarn/logging.cpp", 42, "f"};
  // The stack is written after the fields, as the last member, and its line break is escaped so
  // that the entry stays on one line.
  e.stack = "frame1\nframe2";
  const Field fields[] = {String("method", "GET"), Int("status", 200)};
  EXPECT_EQ(EncodeJSON(e, fields),
            "{\"level\":\"info\",\"ts\":1741064767.0891232,\"logger\":\"http.log.access\","
            "\"caller\":\"quarn/logging.cpp:42\",\"msg\":\"handled request\",\"method\":\"GET\","
            "\"status\":200,\"stacktrace\":\"frame1\\nframe2\"}\n");
}

// The opening of an entry (brace, level, time key) is written from bytes made once per
// level when the stock level and time encoders are configured, and member by member
// otherwise: both give the same entry.
TEST(JSONEncoder, EntryOpeningForEveryLevelAndConfiguration) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // receives a fresh default config and changes just the settings its row is about.
    void (*configure)(EncoderConfig&);
    Level level;
    bool zero_time;
    std::string want;
  };
  const std::string ts = "\"ts\":1741064767.0891232";
  const Case cases[] = {
      {"debug", [](EncoderConfig&) {}, Level::kDebug, false, "{\"level\":\"debug\"," + ts + ",\"msg\":\"m\"}\n"},
      {"info", [](EncoderConfig&) {}, Level::kInfo, false, "{\"level\":\"info\"," + ts + ",\"msg\":\"m\"}\n"},
      {"warn", [](EncoderConfig&) {}, Level::kWarn, false, "{\"level\":\"warn\"," + ts + ",\"msg\":\"m\"}\n"},
      {"error", [](EncoderConfig&) {}, Level::kError, false, "{\"level\":\"error\"," + ts + ",\"msg\":\"m\"}\n"},
      {"dpanic", [](EncoderConfig&) {}, Level::kDPanic, false, "{\"level\":\"dpanic\"," + ts + ",\"msg\":\"m\"}\n"},
      {"panic", [](EncoderConfig&) {}, Level::kPanic, false, "{\"level\":\"panic\"," + ts + ",\"msg\":\"m\"}\n"},
      {"fatal", [](EncoderConfig&) {}, Level::kFatal, false, "{\"level\":\"fatal\"," + ts + ",\"msg\":\"m\"}\n"},
      {"zero time", [](EncoderConfig&) {}, Level::kInfo, true, "{\"level\":\"info\",\"msg\":\"m\"}\n"},
      {"escaped keys", [](EncoderConfig& c) { c.level_key = "le\"v"; c.time_key = "t\\s"; }, Level::kWarn, false,
       "{\"le\\\"v\":\"warn\",\"t\\\\s\":1741064767.0891232,\"msg\":\"m\"}\n"},
      {"no time key", [](EncoderConfig& c) { c.time_key = ""; }, Level::kInfo, false, "{\"level\":\"info\",\"msg\":\"m\"}\n"},
      {"no level key", [](EncoderConfig& c) { c.level_key = ""; }, Level::kInfo, false, "{" + ts + ",\"msg\":\"m\"}\n"},
      {"capital levels", [](EncoderConfig& c) { c.encode_level = CapitalLevelEncoder; }, Level::kError, false,
       "{\"level\":\"ERROR\"," + ts + ",\"msg\":\"m\"}\n"},
      {"nanosecond time", [](EncoderConfig& c) { c.encode_time = EpochNanosTimeEncoder; }, Level::kInfo, false,
       "{\"level\":\"info\",\"ts\":1741064767089123456,\"msg\":\"m\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderConfig cfg;
    c.configure(cfg);
    Entry e;
    e.level = c.level;
    // A default TimePoint stands for "no time": the time member is then left out together with its
    // comma, although the time key is set.
    e.time = c.zero_time ? TimePoint{} : FixedTime();
    e.message = "m";
    std::unique_ptr<Encoder> enc = NewJSONEncoder(cfg);
    std::string out;
    enc->EncodeEntry(e, {}, out);
    EXPECT_EQ(out, c.want);
    // A clone (a logger's With) opens its entries the same way, after what out held.
    std::unique_ptr<Encoder> clone = enc->Clone();
    // Starting from a non-empty string shows that EncodeEntry appends: an encoder that cleared or
    // overwrote out would lose the "x".
    std::string more = "x";
    clone->EncodeEntry(e, {}, more);
    EXPECT_EQ(more, "x" + c.want);
  }
}

TEST(JSONEncoder, FieldTypes) {
  // These sources are declared ahead of the table so that they outlive the fields built from them.
  Pair p;
  Nums n;
  Failing bad;
  std::vector<std::string> strs = {"a", "b\"c"};
  errors::Error err = errors::New("it broke");
  struct Case {
    const char* name;
    Field field;
    const char* want;  // the members after "msg"
  };
  // NaN and infinities come out as quoted text because JSON has no number for them. 1e21 is
  // written in full digits without an exponent, and the unsigned maximum would not fit a signed
  // 64-bit path. A vector given to Any becomes one string, "[1 2]", not a JSON array.
  const Case cases[] = {
      {"string", String("k", "v"), "\"k\":\"v\""},
      {"int", Int("k", -7), "\"k\":-7"},
      {"uint max", Uint64("k", std::numeric_limits<uint64_t>::max()), "\"k\":18446744073709551615"},
      {"float", Float64("k", 0.25), "\"k\":0.25"},
      {"float big", Float64("k", 1e21), "\"k\":1000000000000000000000"},
      {"nan", Float64("k", std::nan("")), "\"k\":\"NaN\""},
      {"inf", Float64("k", -std::numeric_limits<double>::infinity()), "\"k\":\"-Inf\""},
      {"bool", Bool("k", true), "\"k\":true"},
      {"duration", Duration("k", 1500ms), "\"k\":1.5"},
      {"time", Time("k", FixedTime()), "\"k\":1741064767.0891232"},
      {"error", Err(err), "\"error\":\"it broke\""},
      {"nil error", Err(errors::Error()), ""},
      {"object", Object("o", p), "\"o\":{\"a\":\"x\",\"b\":-2}"},
      {"array", Array("n", n), "\"n\":[1,2,{\"a\":\"x\",\"b\":-2}]"},
      {"failing marshaler", Object("o", bad), "\"o\":{\"partial\":true},\"oError\":\"boom\""},
      {"strings", Strings("s", strs), "\"s\":[\"a\",\"b\\\"c\"]"},
      {"any", Any("k", std::vector<int>{1, 2}), "\"k\":\"[1 2]\""},
      {"skip", Skip(), ""},
  };
  for (const auto& c : cases) {
    Entry e = MakeEntry();
    e.logger_name = {};
    EncoderConfig cfg;
    cfg.time_key = "";
    cfg.level_key = "";
    std::string got = EncodeJSON(e, std::span<const Field>(&c.field, 1), cfg);
    // The comma belongs to the field's members, so it is added just when the row expects some. A
    // nil error or a skipped field must leave no stray comma behind the message.
    std::string want =
        std::string("{\"msg\":\"handled request\"") + (*c.want ? "," : "") + c.want + "}\n";
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(JSONEncoder, EscapesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"nl\n\r\t", "nl\\n\\r\\t"},
      {std::string("nul\x00\x1f", 5), "nul\\u0000\\u001f"},
      {"<tag>&", "<tag>&"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad\xff\xc3", "bad\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    // An entry made this way has no time, name, caller or stack, so once the level key is emptied
    // the message is the one member left to compare.
    Entry e{};
    e.message = c.in;
    EncoderConfig cfg;
    cfg.level_key = "";
    EXPECT_EQ(EncodeJSON(e, {}, cfg), "{\"msg\":\"" + c.want + "\"}\n") << c.in;
  }
}

// Plain runs are scanned eight bytes at a time: a byte that needs escaping is found
// wherever it falls in a word, and the bytes around it come out unchanged.
TEST(JSONEncoder, EscapesAtEveryOffset) {
  // Bytes that must pass unchanged are listed beside those that are escaped: 0x1f is the last
  // control character and the space right after it is plain. The two-byte character makes the
  // input one byte longer than len, so it can also straddle two words.
  const struct {
    std::string byte, want;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"}, {" ", " "}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"},
  };
  EncoderConfig cfg;
  cfg.level_key = "";
  for (const auto& sp : specials) {
    // Lengths up to 40 cover five whole words and each possible tail of one to seven bytes. With
    // length 10 and position 9, for instance, the special byte is the second byte of a two-byte
    // tail.
    for (size_t len = 1; len <= 40; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string in = std::string(at, 'a') + sp.byte + std::string(len - at - 1, 'b');
        std::string want = std::string(at, 'a') + sp.want + std::string(len - at - 1, 'b');
        Entry e{};
        e.message = in;
        ASSERT_EQ(EncodeJSON(e, {}, cfg), "{\"msg\":\"" + want + "\"}\n") << "length " << len << " at " << at;
        // Keys and field values take the same path.
        const Field f[] = {String(in, in)};
        // The message is replaced so that the special byte now reaches the output through the key
        // and the value alone.
        e.message = "m";
        ASSERT_EQ(EncodeJSON(e, f, cfg), "{\"msg\":\"m\",\"" + want + "\":\"" + want + "\"}\n")
            << "field, length " << len << " at " << at;
      }
    }
  }
}

TEST(JSONEncoder, ContextFieldsAndNamespaces) {
  auto enc = NewJSONEncoder({});
  enc->AddString("server", "srv0");
  // The namespace has no closing call. Later context fields and the entry's own fields, such as
  // "uri", land inside "request", and its brace is closed at the end of the entry.
  enc->OpenNamespace("request");
  enc->AddInt64("id", 1);
  auto clone = enc->Clone();
  // The clone was taken while the namespace was open, so this field nests there too. The original
  // is encoded after this call to show that adding to a clone does not reach back into it.
  clone->AddString("extra", "only in clone");
  Entry e = MakeEntry();
  e.time = {};
  const Field fields[] = {String("uri", "/")};
  std::string out;
  enc->EncodeEntry(e, fields, out);
  EXPECT_EQ(out,
            "{\"level\":\"info\",\"logger\":\"http.log.access\",\"msg\":\"handled request\","
            "\"server\":\"srv0\",\"request\":{\"id\":1,\"uri\":\"/\"}}\n");
  out.clear();
  clone->EncodeEntry(e, {}, out);
  EXPECT_EQ(out,
            "{\"level\":\"info\",\"logger\":\"http.log.access\",\"msg\":\"handled request\","
            "\"server\":\"srv0\",\"request\":{\"id\":1,\"extra\":\"only in clone\"}}\n");
}

TEST(JSONEncoder, OtherTimeAndDurationEncoders) {
  // In milliseconds the time is about 1.7e12, where doubles lie 2^-12 apart, so four decimals
  // remain: 1741064767089.1233. Rows with a null duration encoder expect integer nanoseconds,
  // 2500000 for 2500 microseconds.
  struct Case {
    const char* name;
    TimeEncoder te;
    DurationEncoder de;
    const char* want;
  } cases[] = {
      {"millis", EpochMillisTimeEncoder, MillisDurationEncoder,
       "\"ts\":1741064767089.1233,\"d\":2.5"},
      {"nanos", EpochNanosTimeEncoder, NanosDurationEncoder,
       "\"ts\":1741064767089123456,\"d\":2500000"},
      {"rfc3339", RFC3339TimeEncoder, StringDurationEncoder,
       "\"ts\":\"2025-03-04T05:06:07Z\",\"d\":\"2.5ms\""},
      {"rfc3339nano", RFC3339NanoTimeEncoder, SecondsDurationEncoder,
       "\"ts\":\"2025-03-04T05:06:07.089123456Z\",\"d\":0.0025"},
      {"wall", UTCWallMillisTimeEncoder, nullptr,
       "\"ts\":\"2025/03/04 05:06:07.089\",\"d\":2500000"},
      {"layout", LayoutTimeEncoder("02/Jan/2006:15:04:05.000 -0700", true), nullptr,
       "\"ts\":\"04/Mar/2025:05:06:07.089 +0000\",\"d\":2500000"},
  };
  for (const auto& c : cases) {
    EncoderConfig cfg;
    cfg.level_key = "";
    // With level, message and name gone, only the time and the duration remain, the two members
    // that the encoders of the row decide.
    cfg.message_key = "";
    cfg.encode_time = c.te;
    cfg.encode_duration = c.de;
    Entry e = MakeEntry();
    e.logger_name = {};
    const Field f[] = {Duration("d", 2500us)};
    EXPECT_EQ(EncodeJSON(e, f, cfg), std::string("{") + c.want + "}\n") << c.name;
  }
}

// The stock seconds encoder writes a duration's digits from its nanoseconds; they must
// be those of the double ns/1e9 as any other encoder gets them through AppendFloat64.
TEST(JSONEncoder, SecondsDurationDigitsMatchTheDouble) {
  EncoderConfig general;
  general.encode_duration = [](timeutil::Duration d, ArrayEncoder& enc) {
    enc.AppendFloat64(static_cast<double>(d.ns) / 1e9);
  };
  // Runs the same known values through the default config, chosen by the null pointer, and through
  // the lambda. The cast gives both list elements one type, without which the list's type could
  // not be deduced.
  for (EncoderConfig* cfg : {static_cast<EncoderConfig*>(nullptr), &general}) {
    EncoderConfig c = cfg ? *cfg : EncoderConfig{};
    c.level_key = c.message_key = c.time_key = "";
    // Exact seconds, zero and sub-nanosecond-free fractions, as the fast path writes them.
    const struct {
      int64_t ns;
      const char* want;
    } known[] = {{0, "0"},           {1, "0.000000001"},        {-1, "-0.000000001"},
                 {1234567, "0.001234567"}, {1000000000, "1"},   {1500000000, "1.5"},
                 {-2500000000, "-2.5"},    {86400000000000, "86400"}};
    // The known texts anchor both paths to literal digits; comparing the paths with each other, as
    // done below, would not notice an error they share. One nanosecond must print as 0.000000001,
    // without an exponent.
    for (const auto& k : known) {
      const Field f[] = {Duration("d", timeutil::Duration(k.ns))};
      EXPECT_EQ(EncodeJSON(Entry{}, f, c), std::string("{\"d\":") + k.want + "}\n") << k.ns;
    }
  }
  EncoderConfig stock;
  stock.level_key = stock.message_key = stock.time_key = "";
  general.level_key = general.message_key = general.time_key = "";
  auto fast = NewJSONEncoder(stock);
  auto slow = NewJSONEncoder(general);
  // The smallest int64 has no positive counterpart, so taking its absolute value as a signed
  // number would overflow. The pairs around 1e15 ns sit on either side of a million seconds.
  std::vector<int64_t> values = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                 999999999, 1000000001, 999999999999999, 1000000000000000,
                                 -999999999999999, -1000000000000000, 8388608000000000};
  // Powers of ten and their neighbours, and random values of every magnitude up to
  // past the limit of the exact digits.
  for (int64_t p = 1; p <= 1000000000000000000; p *= 10) {
    for (int64_t d = -3; d <= 3; ++d) {
      values.push_back(p + d);
      values.push_back(-(p + d));
    }
  }
  // The fixed seed gives the same values on each run, so a reported failure can be reproduced.
  std::mt19937_64 rng(12345);
  for (int bits = 1; bits < 64; ++bits) {
    for (int i = 0; i < 2000; ++i) {
      // The shift leaves a number of at most the given count of bits, so small durations are drawn
      // as often as huge ones; unshifted values would nearly all be huge. At 63 bits the result is
      // still non-negative, and negating it cannot overflow.
      const int64_t v = static_cast<int64_t>(rng() >> (64 - bits));
      values.push_back(v);
      values.push_back(-v);
      // Whole milliseconds and microseconds end in zeros that are dropped.
      values.push_back(v / 1000000 * 1000000);
      values.push_back(v / 1000 * 1000);
    }
  }
  std::string a, b, line;
  for (int64_t v : values) {
    const Field f[] = {Duration("d", timeutil::Duration(v))};
    a.clear();
    b.clear();
    fast->EncodeEntry(Entry{}, f, a);
    slow->EncodeEntry(Entry{}, f, b);
    ASSERT_EQ(a, b) << v;
    // A one-pass line writes the same digits straight into its buffer.
    line = "{\"d\":";
    {
      // The inner scope ends the JSONOut before line is read.
      JSONOut out(line);
      // This call writes the bare value, so the key before it and the closing brace and newline
      // after it are added by hand to match a whole entry.
      AppendSecondsDuration(out, timeutil::Duration(v));
      out += std::string_view("}\n");
    }
    ASSERT_EQ(line, a) << v;
  }
}

// The stock epoch encoder writes the seconds of this century's times without the
// general float printer; the digits must be those the printer gives the same double.
TEST(JSONEncoder, EpochSecondsDigitsMatchTheDouble) {
  EncoderConfig stock;
  stock.level_key = stock.message_key = "";
  EncoderConfig general = stock;
  general.encode_time = [](TimePoint t, ArrayEncoder& enc) {
    enc.AppendFloat64(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) /
        1e9);
  };
  auto fast = NewJSONEncoder(stock);
  auto slow = NewJSONEncoder(general);
  const int64_t kSec = 1000000000;
  // The seconds 2^30 and 2^31 bound the range where doubles are 2^-22 apart. One nanosecond short
  // of 2^31 already rounds up to 2147483648 as a double, so the carry at the edge is covered; the
  // last two values lie far below the range.
  std::vector<int64_t> values = {
      std::chrono::duration_cast<std::chrono::nanoseconds>(FixedTime().time_since_epoch()).count(),
      (int64_t{1} << 30) * kSec, (int64_t{1} << 30) * kSec + 1, (int64_t{1} << 31) * kSec - 1,
      (int64_t{1} << 31) * kSec, (int64_t{1} << 31) * kSec + 1, 1 * kSec, 999 * kSec + 5};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Gives seconds from 2^30 up to, but not including, 2^31. Times 1e9 that stays below 2.2e18,
    // well within int64.
    const int64_t secs = (int64_t{1} << 30) + static_cast<int64_t>(rng() % (uint64_t{1} << 30));
    // Any nanosecond; whole seconds; and fractions of 1/256 s, whose doubles can lie
    // half-way between two decimals of seven places.
    values.push_back(secs * kSec + static_cast<int64_t>(rng() % kSec));
    values.push_back(secs * kSec);
    // 3906250 ns is exactly 1/256 s. One such step is 0.00390625, half-way between 0.0039062 and
    // 0.0039063, so the rounding of ties has to agree with the printer.
    values.push_back(secs * kSec + static_cast<int64_t>(rng() % 256) * 3906250);
    values.push_back(secs * kSec + static_cast<int64_t>(rng() % 1000) * 1000000);
    // Tenths to hundred-thousandths of a second: every count of places below seven.
    for (int64_t unit = 100000000; unit >= 10000; unit /= 10) {
      values.push_back(secs * kSec + static_cast<int64_t>(rng() % static_cast<uint64_t>(kSec / unit)) * unit);
    }
  }
  // One-pass lines (every key of the head set) write the same digits straight into
  // their buffer.
  auto lines = NewJSONEncoder(EncoderConfig{});
  // EncodeJSONLine may be called only where this holds, so the test stops here if the default
  // config ever loses the one-pass form.
  ASSERT_TRUE(lines->WritesJSONLines(Level::kInfo));
  std::string a, b, line, entry;
  for (int64_t v : values) {
    Entry e;
    e.time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(v)));
    // A zero time would be left out of the entry, and EncodeJSONLine requires the time to be set.
    if (e.time == TimePoint{}) continue;
    a.clear();
    b.clear();
    fast->EncodeEntry(e, {}, a);
    slow->EncodeEntry(e, {}, b);
    ASSERT_EQ(a, b) << v;
    // Name and message are filled in after the first comparison, which needs just the time; the
    // one-pass line and its matching entry then carry a complete head.
    e.logger_name = "n";
    e.message = "m";
    line.clear();
    entry.clear();
    {
      JSONOut out(line);
      // The empty callback adds no members, which corresponds to the empty field list given to
      // EncodeEntry below.
      lines->EncodeJSONLine(e, [](JSONOut&) {}, out);
    }
    lines->EncodeEntry(e, {}, entry);
    ASSERT_EQ(line, entry) << v;
  }
  Entry e = MakeEntry();
  a.clear();
  fast->EncodeEntry(e, {}, a);
  EXPECT_EQ(a, "{\"ts\":1741064767.0891232,\"logger\":\"http.log.access\"}\n");
}

// Entries of one thread in and out of one second: each gets the digits of its own
// second (a carry into the next second included), not those of the entry before.
TEST(JSONEncoder, EpochSecondsOfSuccessiveEntries) {
  EncoderConfig cfg;
  cfg.level_key = cfg.message_key = cfg.name_key = "";
  auto enc = NewJSONEncoder(cfg);
  // The order of the rows matters, as one encoder takes them in turn: forward a second, back
  // across the boundary, back to an earlier value and then to a distant one. 1766160001.999999999
  // rounds up to 1766160002, and the 2 ns of the fourth row vanish because they are far below the
  // spacing of doubles.
  const std::pair<int64_t, std::string> cases[] = {
      {1766160000123456789, "1766160000.1234567"}, {1766160001999999999, "1766160002"},
      {1766159999500000000, "1766159999.5"},       {1766160000000000002, "1766160000"},
      {1766160000123456789, "1766160000.1234567"}, {1741064767089123456, "1741064767.0891232"},
  };
  for (const auto& [ns, want] : cases) {
    Entry e;
    e.time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
    std::string out;
    enc->EncodeEntry(e, {}, out);
    EXPECT_EQ(out, "{\"ts\":" + want + "}\n") << ns;
  }
}

TEST(ConsoleEncoder, TabSeparatedWithUTCMillisAndColours) {
  EncoderConfig cfg;
  cfg.encode_time = UTCWallMillisTimeEncoder;
  cfg.encode_level = CapitalColorLevelEncoder;
  auto enc = NewConsoleEncoder(cfg);
  Entry e = MakeEntry();
  const Field fields[] = {String("method", "GET"), Int("status", 200)};
  std::string out;
  enc->EncodeEntry(e, fields, out);
  // Colour codes wrap the level alone and are reset before the next tab. The fields form a single
  // JSON object in the last column.
  EXPECT_EQ(out,
            "2025/03/04 05:06:07.089\t\x1b[34mINFO\x1b[0m\thttp.log.access\thandled request\t"
            "{\"method\":\"GET\",\"status\":200}\n");

  struct Case {
    Level level;
    const char* coloured;
  } levels[] = {{Level::kDebug, "\x1b[35mDEBUG\x1b[0m"},
                {Level::kWarn, "\x1b[33mWARN\x1b[0m"},
                {Level::kError, "\x1b[31mERROR\x1b[0m"},
                {Level::kFatal, "\x1b[31mFATAL\x1b[0m"}};
  for (const auto& c : levels) {
    Entry le = MakeEntry();
    le.level = c.level;
    // Without a name its column disappears along with its separator, so the message directly
    // follows the level. With no fields either, nothing trails the message.
    le.logger_name = {};
    out.clear();
    enc->EncodeEntry(le, {}, out);
    EXPECT_EQ(out, std::string("2025/03/04 05:06:07.089\t") + c.coloured + "\thandled request\n");
  }
}

TEST(ConsoleEncoder, NoContextNoObjectAndStackOnNextLine) {
  EncoderConfig cfg;
  cfg.encode_time = UTCWallMillisTimeEncoder;
  cfg.encode_level = LowercaseLevelEncoder;
  auto enc = NewConsoleEncoder(cfg);
  Entry e = MakeEntry();
  // The caller column stands between the name and the message. Unlike in JSON, the stack follows
  // as raw text on its own line, after the message and before the line ending.
  e.caller = EntryCaller{true, "src/quarn/logging.cpp", 7, ""};
  e.stack = "trace";
  std::string out;
  enc->EncodeEntry(e, {}, out);
  EXPECT_EQ(out,
            "2025/03/04 05:06:07.089\tinfo\thttp.log.access\tquarn/logging.cpp:7\thandled "
            "request\ntrace\n");

  // Context fields alone make the object; a With on the encoder keeps them.
  enc->AddString("k", "v");
  out.clear();
  Entry plain = MakeEntry();
  enc->EncodeEntry(plain, {}, out);
  EXPECT_EQ(out,
            "2025/03/04 05:06:07.089\tinfo\thttp.log.access\thandled request\t{\"k\":\"v\"}\n");
}

TEST(ConsoleEncoder, TimeFieldsUseTheConsoleTimeFormat) {
  EncoderConfig cfg;
  cfg.encode_time = UTCWallMillisTimeEncoder;
  auto enc = NewConsoleEncoder(cfg);
  Entry e = MakeEntry();
  e.time = {};
  e.logger_name = {};
  // A time inside the fields goes through the same configured encoder as the entry's own time, and
  // is quoted here because it is now a JSON value.
  const Field f[] = {Time("at", FixedTime())};
  std::string out;
  enc->EncodeEntry(e, f, out);
  EXPECT_EQ(out, "info\thandled request\t{\"at\":\"2025/03/04 05:06:07.089\"}\n");
}

TEST(Encoder, LineEndingOptions) {
  EncoderConfig cfg;
  cfg.level_key = "";
  cfg.line_ending = "\r\n";
  Entry e{};
  e.message = "m";
  EXPECT_EQ(EncodeJSON(e, {}, cfg), "{\"msg\":\"m\"}\r\n");
  // Skipping takes precedence: the line ending set above is still in the config, yet nothing
  // follows the brace.
  cfg.skip_line_ending = true;
  EXPECT_EQ(EncodeJSON(e, {}, cfg), "{\"msg\":\"m\"}");
}

// A line written in one pass ends as the entry encoder ends it, whatever the line
// ending settings.
TEST(Encoder, OnePassLineEndsAsEntries) {
  const struct {
    const char* name;
    std::string line_ending;
    bool skip;
    const char* end;
  } cases[] = {
      {"default", "", false, "}\n"},
      {"crlf", "\r\n", false, "}\r\n"},
      {"skipped", "\r\n", true, "}"},
  };
  for (const auto& c : cases) {
    EncoderConfig cfg;
    cfg.line_ending = c.line_ending;
    cfg.skip_line_ending = c.skip;
    auto enc = NewJSONEncoder(cfg);
    ASSERT_TRUE(enc->WritesJSONLines(Level::kInfo)) << c.name;
    Entry e = MakeEntry();
    const Field f[] = {Int("status", 200)};
    std::string entry, line;
    enc->EncodeEntry(e, f, entry);
    {
      JSONOut out(line);
      // The callback writes the comma itself, as members passed this way must, and its bytes stand
      // for the field Int("status", 200) given to EncodeEntry.
      enc->EncodeJSONLine(e, [](JSONOut& o) { o += std::string_view(",\"status\":200"); }, out);
    }
    EXPECT_EQ(line, entry) << c.name;
    // Equality alone would also hold if both forms ended wrongly, so the expected ending is
    // checked on its own.
    EXPECT_TRUE(line.ends_with(std::string(",\"status\":200") + c.end)) << c.name << ": " << line;
  }
}

TEST(StoredFields, OutliveTheirSources) {
  StoredFields stored;
  {
    // The text is too long for the string's internal buffer, so a view kept past this scope would
    // point to freed memory.
    std::string value = "temporary value that is long enough to be on the heap";
    Pair p;
    Nums n;
    std::vector<std::string> strs = {"x", "y"};
    errors::Error err = errors::New("e");
    // Namespace sits in the middle on purpose: the fields after it must still nest under "ns" once
    // stored, while those before it stay at the top level.
    const Field fields[] = {String("s", value), Object("o", p),    Array("n", n),
                            Strings("l", strs), Err(err),          Namespace("ns"),
                            Int("i", 3),        Duration("d", 1s), Any("a", 12)};
    stored = StoredFields(fields);
    // Overwriting the characters while the string is still alive exposes a stored view: it would
    // show a run of z instead of the original text.
    value.assign(value.size(), 'z');
  }
  Entry e{};
  e.message = "m";
  EncoderConfig cfg;
  cfg.level_key = "";
  EXPECT_EQ(EncodeJSON(e, stored.Fields(), cfg),
            "{\"msg\":\"m\",\"s\":\"temporary value that is long enough to be on the heap\","
            "\"o\":{\"a\":\"x\",\"b\":-2},\"n\":[1,2,{\"a\":\"x\",\"b\":-2}],\"l\":[\"x\",\"y\"],"
            "\"error\":\"e\",\"ns\":{\"i\":3,\"d\":1,\"a\":\"12\"}}\n");
}

}  // namespace
}  // namespace logger
