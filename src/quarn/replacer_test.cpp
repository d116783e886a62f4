/*
 * Exercises placeholder expansion through the public replacer interface, with a fresh replacer in
 * each replacer test, so own values, captures and added providers do not carry over from one test
 * to the next. A test typically stores values, publishes captures or maps a provider, then
 * compares the expanded text or the looked-up value with a literal. Small helpers stand behind the
 * file and source tests: one writes files to a temporary directory, one counts opens of a file
 * through the kernel, and one is a value source driven by two flags. The environment and the
 * placeholder logger belong to the whole process, so tests that change them put them back at their
 * end.
 */
#include "quarn/replacer.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testsupport/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// A temporary directory with helpers to write files into it.
class TempDir {
 public:
  // The stream is a temporary, destroyed at the end of its statement, so the content is flushed
  // and the file closed before the path is returned. Binary mode keeps line endings such as "\r\n"
  // byte for byte.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_{"quarn-repl"};
};

// Counts how often a file is opened while it is watched. Close events are watched too, so
// that successive opens are not merged into one event by the kernel.
class OpenCounter {
 public:
  // Only opens made after construction are seen, so a test writes the file first and creates the
  // counter afterwards; the write's own open is then not counted.
  explicit OpenCounter(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  }
  ~OpenCounter() { ::close(fd_); }
  // Drains the event queue, so the result is the number of opens since the previous call (or since
  // construction), not a running total.
  int Count() {
    int n = 0;
    // The bytes are read back as inotify_event structures, which need that type's alignment; a
    // plain char array does not promise it.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t r = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so an empty queue makes read return -1 rather than wait,
      // and that ends the count.
      if (r <= 0) break;
      for (char* p = buf; p < buf + r;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_OPEN) ++n;
        // Events vary in size: a name of len bytes may follow the fixed part, so the step must
        // include it to land on the next event.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

// A value made text in place holds that text alone, whatever it held before.
TEST(AnyValue, AssignTextReplacesAnyKind) {
  struct Case {
    const char* name;
    AnyValue before;
    std::string_view text;
  };
  // Rows that start as text take the branch that reuses the string; "none" and "number" take the
  // one that replaces the variant's alternative. Going from 40 characters to "/a.php" shows that
  // no old tail survives in the reused string.
  const Case cases[] = {
      {"none", AnyValue(), "/index.php"},
      {"longer text", AnyValue(std::string(40, 'x')), "/a.php"},
      {"shorter text", AnyValue(std::string("/a")), std::string_view("/a/much/longer/path/than/before.php")},
      {"number", AnyValue(int64_t{7}), "file"},
      {"empty", AnyValue(std::string("x")), ""},
  };
  for (const Case& c : cases) {
    // The table is const and AssignText changes its object, so each case works on a copy.
    AnyValue v = c.before;
    v.AssignText(c.text);
    const std::string* s = v.As<std::string>();
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(*s, c.text) << c.name;
    EXPECT_EQ(ToString(v), c.text) << c.name;
  }
}

// The columns differ only where a key is unrecognised. For "{x{k}}" the first closing brace ends
// the key "x{k", which nobody knows: ReplaceAll writes "-" for it and the last brace remains,
// giving "-}". ReplaceKnown keeps just the opening brace and scans on, so the inner {k} still
// expands, giving "{xv}". A backslash before anything but a brace is ordinary text.
TEST(Replacer, EscapesAndUnclosedBraces) {
  auto r = NewReplacer();
  r->Set("k", "v");
  struct Case {
    std::string in, known, all;
  } cases[] = {
      {"\\{env.HOME\\}", "{env.HOME}", "{env.HOME}"},
      {"a\\{b", "a{b", "a{b"},
      {"a\\}", "a}", "a}"},
      {"a\\b {k}", "a\\b v", "a\\b v"},
      {"{a", "{a", "{a"},
      {"a}", "a}", "a}"},
      {"\\{k}", "{k}", "{k}"},
      {"{k}{k}x{k", "vvx{k", "vvx{k"},
      {"{nope}", "{nope}", "-"},
      {"{x{k}}", "{xv}", "-}"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r->ReplaceKnown(c.in, ""), c.known) << c.in;
    // The substitute "-" occurs in no input, so a "-" in the output can only stand for a
    // placeholder without a value.
    EXPECT_EQ(r->ReplaceAll(c.in, "-"), c.all) << c.in;
  }
}

// Separates two conditions that look alike: a key no provider recognises, and a recognised key
// whose value is empty. The last two arguments of ReplaceOrErr are the empty flag, then the
// unknown flag, and each reacts to its own condition only.
TEST(Replacer, UnknownAndEmptyValues) {
  auto r = NewReplacer();
  ::unsetenv("QUARN_TEST_NOT_SET");
  EXPECT_EQ(r->ReplaceKnown("a{nope}b", ""), "a{nope}b");
  EXPECT_EQ(r->ReplaceAll("a{nope}b", "-"), "a-b");
  auto res = r->ReplaceOrErr("a{nope}b", false, true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "unrecognized placeholder {nope}");
  // With only the empty flag set, an unrecognised key is not an error and stays as written.
  res = r->ReplaceOrErr("a{nope}b", true, false);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, "a{nope}b");

  // A variable that is not set is recognised and empty.
  EXPECT_EQ(r->ReplaceKnown("[{env.QUARN_TEST_NOT_SET}]", ""), "[]");
  EXPECT_EQ(r->ReplaceKnown("[{env.QUARN_TEST_NOT_SET}]", "?"), "[?]");
  EXPECT_EQ(r->ReplaceAll("[{env.QUARN_TEST_NOT_SET}]", "-"), "[-]");
  // The reverse case: the unset variable counts as recognised, so the unknown flag lets it pass
  // and it expands to nothing.
  res = r->ReplaceOrErr("[{env.QUARN_TEST_NOT_SET}]", false, true);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, "[]");
  res = r->ReplaceOrErr("[{env.QUARN_TEST_NOT_SET}]", true, false);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "evaluated placeholder {env.QUARN_TEST_NOT_SET} is empty");

  ::setenv("QUARN_TEST_SET", "value", 1);
  EXPECT_EQ(r->ReplaceAll("x={env.QUARN_TEST_SET}", ""), "x=value");
  ::unsetenv("QUARN_TEST_SET");
}

// Pins the boundary from both sides: 101 opening braces with no closing one come back unchanged,
// and one more is an error.
TEST(Replacer, UnclosedLimit) {
  auto r = NewReplacer();
  std::string ok(101, '{');
  auto res = r->ReplaceOrErr(ok, false, false);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*res, ok);
  std::string bad(102, '{');
  res = r->ReplaceOrErr(bad, false, false);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "too many unclosed placeholders");
  // The methods without an error result give the empty text.
  EXPECT_EQ(r->ReplaceAll(bad, "-"), "");
  EXPECT_EQ(r->ReplaceKnown(bad, "-"), "");
}

TEST(Replacer, KeysKeepEscapesAndValuesAreNotExpandedAgain) {
  // An empty replacer has no global or file provider, so the mapped function is asked about these
  // keys and its record shows exactly how they were cut out of the input.
  auto r = NewEmptyReplacer();
  std::vector<std::string> asked;
  r->Map([&](std::string_view key, AnyValue& out) {
    asked.emplace_back(key);
    if (key == "a\\}b") {
      out = "AB";
      return true;
    }
    if (key == "nested") {
      out = "{system.os}";
      return true;
    }
    return false;
  });
  // The escaped brace does not end the key, and the backslash stays in it: the provider is asked
  // for the four characters a, backslash, closing brace, b.
  EXPECT_EQ(r->ReplaceKnown("{a\\}b}", ""), "AB");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], "a\\}b");
  // The braces in the output show that a value is not scanned again. This replacer does not know
  // system.os, so a second pass would have put the empty substitute there and left "<>".
  EXPECT_EQ(r->ReplaceAll("<{nested}>", ""), "<{system.os}>");
  // A "}" preceded by a backslash at the very end closes the placeholder.
  asked.clear();
  // No later brace can close this placeholder, so the escaped one does and the key ends in a
  // backslash. The key is unknown, so the text is then written out as ordinary input, where the
  // backslash is dropped as an escape.
  EXPECT_EQ(r->ReplaceKnown("{x\\}", ""), "{x}");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "x\\");
}

// The first key tried is "x{system.os", up to the first closing brace. As it is unknown, only the
// outer brace is copied and scanning resumes right after it, which lets the inner placeholder
// expand.
TEST(Replacer, NestedUnknownKeepsOuterBraces) {
  auto r = NewReplacer();
  EXPECT_EQ(r->ReplaceKnown("{x{system.os}}", ""), "{xlinux}");
  EXPECT_EQ(r->ReplaceKnown("{{system.slash}}", ""), "{/}");
}

// The first provider that recognises a key wins, so own values cannot replace env. or system. keys
// that the global provider answers, yet they do hide a provider added with Map. Deleting the own
// value uncovers that provider again.
TEST(Replacer, ProviderOrderAndOwnValues) {
  ::setenv("QUARN_TEST_HOME", "/real", 1);
  auto r = NewReplacer();
  r->Set("env.QUARN_TEST_HOME", "/fake");
  r->Set("system.os", "plan9");
  EXPECT_EQ(r->ReplaceAll("{env.QUARN_TEST_HOME} {system.os}", ""), "/real linux");
  // Keys of a provider added later are shadowed by own values.
  r->Map([](std::string_view key, AnyValue& out) {
    if (key == "http.request.host") {
      out = "from-provider";
      return true;
    }
    return false;
  });
  EXPECT_EQ(r->ReplaceAll("{http.request.host}", ""), "from-provider");
  r->Set("http.request.host", "own");
  EXPECT_EQ(r->ReplaceAll("{http.request.host}", ""), "own");
  r->Delete("http.request.host");
  EXPECT_EQ(r->ReplaceAll("{http.request.host}", ""), "from-provider");
  // Keys that no provider knows but that look global stay unknown.
  EXPECT_EQ(r->ReplaceKnown("{system.nope}{time.later}", ""), "{system.nope}{time.later}");
  // The global provider declines this key despite its system. prefix, so the search goes on and
  // reaches the own value.
  r->Set("system.nope", 1);
  EXPECT_EQ(r->ReplaceKnown("{system.nope}", ""), "1");
  ::unsetenv("QUARN_TEST_HOME");
}

// The trailing dot in the prefix is what spares "http.auth" and "http.authz": neither starts with
// "http.auth.".
TEST(Replacer, DeleteByPrefix) {
  auto r = NewEmptyReplacer();
  r->Set("http.auth.user.id", "u");
  r->Set("http.auth.user.x", "x");
  r->Set("http.auth", "keep");
  r->Set("http.authz", "keep2");
  r->Set("other", "o");
  r->DeleteByPrefix("http.auth.");
  EXPECT_FALSE(r->Get("http.auth.user.id"));
  EXPECT_FALSE(r->Get("http.auth.user.x"));
  EXPECT_EQ(r->GetString("http.auth"), "keep");
  EXPECT_EQ(r->GetString("http.authz"), "keep2");
  EXPECT_EQ(r->GetString("other"), "o");
}

TEST(Replacer, GetAndGetString) {
  auto r = NewEmptyReplacer();
  r->Set("n", 42);
  auto v = r->Get("n");
  ASSERT_TRUE(v);
  // Signed integers of any width are stored as int64_t, so the int given above must be asked for
  // under that type.
  ASSERT_NE(v->As<int64_t>(), nullptr);
  EXPECT_EQ(*v->As<int64_t>(), 42);
  EXPECT_EQ(r->GetString("n"), "42");
  // A missing key gives no string at all, which callers can tell from a key whose value is the
  // empty string.
  EXPECT_EQ(r->GetString("missing"), std::nullopt);
}

// The function sees unrecognised keys too, with a none value. So {b} is passed on rather than kept
// as written, and since none has the text "", it becomes "<>".
TEST(Replacer, ReplaceFunc) {
  auto r = NewEmptyReplacer();
  r->Set("a", "x");
  std::vector<std::pair<std::string, bool>> seen;
  auto res = r->ReplaceFunc("{a}-{b}", [&](std::string_view key, const AnyValue& val) -> Result<AnyValue> {
    seen.emplace_back(std::string(key), !val.IsNone());
    return AnyValue("<" + ToString(val) + ">");
  });
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, "<x>-<>");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("a"), true));
  EXPECT_EQ(seen[1], std::make_pair(std::string("b"), false));

  Error mine = errors::New("mine");
  // An error from the function ends the expansion and reaches the caller as it is, without
  // wrapping.
  res = r->ReplaceFunc("{a}", [&](std::string_view, const AnyValue&) -> Result<AnyValue> { return mine; });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), mine);
}

TEST(Replacer, TextWithoutBracesIsNotCopied) {
  auto r = NewReplacer();
  std::string buf;
  std::string_view in = "a plain text long enough to need the heap for a copy of it";
  std::string_view out = r->ReplaceAll(in, "-", buf);
  // Comparing addresses proves that the view is the input itself; equal text would also hold for a
  // copy.
  EXPECT_EQ(out.data(), in.data());
  out = r->ReplaceKnown(in, "-", buf);
  EXPECT_EQ(out.data(), in.data());
  // The capacity is still that of a new string, so neither call above allocated in buf.
  EXPECT_EQ(buf.capacity(), std::string().capacity());
  // Here there is something to expand, so the result lives in buf and is valid only until buf is
  // changed or destroyed.
  out = r->ReplaceAll("x{system.slash}", "", buf);
  EXPECT_EQ(out, "x/");
}

// The C++ type picks the form: int8_t is a signed integer and gives "65", while unsigned char is a
// byte and gives "A". Byte 200 is code point U+00C8, which takes two bytes in UTF-8, C3 88. A
// float is written with the digits that suffice for a float, so 0.1f is "0.1" and not the longer
// expansion of the same number as a double.
TEST(Replacer, ToStringKinds) {
  struct Case {
    AnyValue v;
    std::string want;
  } cases[] = {
      {AnyValue(), ""},
      {true, "true"},
      {false, "false"},
      {int32_t{65}, "65"},
      {int64_t{-9}, "-9"},
      {uint32_t{7}, "7"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {int16_t{-300}, "-300"},
      {int8_t{65}, "65"},
      {static_cast<unsigned char>(65), "A"},
      {static_cast<unsigned char>(200), "\xc3\x88"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-2.5e-7, "-0.00000025"},
      {0.1f, "0.1"},
      {std::string("text"), "text"},
      {std::vector<uint8_t>{'h', 'i'}, "hi"},
      {std::u32string(U"h\u00e9"), "h\xc3\xa9"},
      {std::vector<std::string>{"a", "b"}, "[a b]"},
      {errors::New("boom"), "boom"},
      {timeutil::Duration(1500000000), "1.5s"},
      {timeutil::Time::Date(2006, 1, 2, 15, 4, 5, 0), "2006-01-02 15:04:05 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.v), c.want);
}

TEST(Replacer, GlobalPlaceholders) {
  auto r = NewReplacer();
  // The array starts zeroed and the call is given one byte less than its size, so the name is
  // terminated even when it fills the space.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(r->GetString("system.hostname"), std::string(host));
  EXPECT_EQ(r->GetString("system.slash"), "/");
  EXPECT_EQ(r->GetString("system.os"), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(r->GetString("system.arch"), "amd64");
#endif
  EXPECT_EQ(r->GetString("system.wd"), fs::current_path().string());

  auto now = r->Get("time.now");
  ASSERT_TRUE(now);
  const timeutil::Time* t = now->As<timeutil::Time>();
  ASSERT_NE(t, nullptr);
  // The value and the reference clock are read at different moments, so a difference of two
  // seconds is allowed here and in the comparisons below.
  EXPECT_LE(std::abs(t->Unix() - std::time(nullptr)), 2);
  EXPECT_NE(ToString(*now).find(" m=+"), std::string::npos);

  int64_t unix = std::stoll(*r->GetString("time.now.unix"));
  EXPECT_LE(std::abs(unix - std::time(nullptr)), 2);
  int64_t ms = std::stoll(*r->GetString("time.now.unix_ms"));
  EXPECT_LE(std::abs(ms / 1000 - unix), 2);
  EXPECT_EQ(*r->GetString("time.now.year"), std::to_string(timeutil::Time::Now().Year()));

  struct Layout {
    const char* key;
    std::string_view layout;
  } layouts[] = {
      {"time.now.http", timeutil::HTTPDate},
      {"time.now.common_log", timeutil::CommonLog},
      {"time.now.rfc3339", timeutil::RFC3339},
  };
  for (const auto& l : layouts) {
    std::string s = *r->GetString(l.key);
    // Parsing the text with its layout and formatting it again must give the same text, which
    // checks the form without knowing the time in advance.
    auto parsed = timeutil::Parse(l.layout, s);
    ASSERT_TRUE(parsed.ok()) << l.key << ": " << s << ": " << parsed.error().Message();
    EXPECT_LE(std::abs(parsed->Unix() - std::time(nullptr)), 2) << s;
    EXPECT_EQ(parsed->Format(l.layout), s);
  }
  EXPECT_TRUE(std::string(*r->GetString("time.now.http")).ends_with(" GMT"));
}

// At most one line ending is dropped from the end of a file: "\r\n" goes as a pair, "\n\n" loses
// one newline and "\r\r" loses one return. Secrets kept in files can thus end in a newline without
// it reaching the output.
TEST(Replacer, FilePlaceholders) {
  TempDir dir;
  std::string crlf = dir.Write("crlf", "secret\r\n");
  std::string lf = dir.Write("lf", "line1\nline2\n\n");
  std::string cr = dir.Write("cr", "x\r\r");
  std::string big_content(2 * 1024 * 1024, 'a');
  // Marks the last byte of the first mebibyte. A result of 1048576 bytes ending in 'z' means the
  // file was cut at that size and that its beginning was kept.
  big_content[1024 * 1024 - 1] = 'z';
  std::string big = dir.Write("big", big_content);

  auto r = NewReplacer();
  EXPECT_EQ(r->ReplaceAll("[{file." + crlf + "}]", ""), "[secret]");
  EXPECT_EQ(r->ReplaceAll("[{file." + lf + "}]", ""), "[line1\nline2\n]");
  EXPECT_EQ(r->ReplaceAll("[{file." + cr + "}]", ""), "[x\r]");
  std::string got = r->ReplaceAll("{file." + big + "}", "");
  EXPECT_EQ(got.size(), 1024u * 1024u);
  EXPECT_EQ(got.back(), 'z');

  // A file's own value cannot be overridden, and a replacer without the file provider
  // does not know the key.
  r->Set("file." + crlf, "own");
  EXPECT_EQ(r->ReplaceAll("{file." + crlf + "}", ""), "secret");
  // The new replacer shares the own values but skips the file provider, so the key stored above
  // now gives "own", while the other path is unknown and stays as written.
  auto nofile = r->WithoutFile();
  EXPECT_EQ(nofile->ReplaceKnown("{file." + lf + "}", ""), "{file." + lf + "}");
  EXPECT_EQ(nofile->ReplaceKnown("{file." + crlf + "}", ""), "own");
}

TEST(Replacer, FileReadOncePerExpansion) {
  TempDir dir;
  std::string p = dir.Write("f", "data\n");
  auto r = NewReplacer();
  // Must come after the file is written and before the first expansion, so that it counts reads
  // alone.
  OpenCounter opens(p);
  std::string ph = "{file." + p + "}";
  EXPECT_EQ(r->ReplaceAll(ph + ph + "-" + ph, ""), "datadata-data");
  EXPECT_EQ(opens.Count(), 1);
  // Each expansion has its own cache.
  EXPECT_EQ(r->ReplaceAll(ph + ph, ""), "datadata");
  // The previous Count emptied the queue, so this 1 is the second expansion's own open. A cache
  // kept between expansions would give 0.
  EXPECT_EQ(opens.Count(), 1);
  // Get goes to the file every time.
  r->Get("file." + p);
  r->Get("file." + p);
  EXPECT_EQ(opens.Count(), 2);
}

// The logger source is called when a failure is reported, so counting its calls counts the
// reports.
TEST(Replacer, MissingFileLoggedOncePerExpansion) {
  std::atomic<int> logged{0};
  SetPlaceholderLogger([&] {
    logged.fetch_add(1);
    return logger::Logger();
  });
  auto r = NewReplacer();
  std::string ph = "{file./nonexistent/quarn/file}";
  // Three uses of the missing file in one expansion give three substitutes but a single report, as
  // the failure is remembered for the rest of that expansion.
  EXPECT_EQ(r->ReplaceAll("[" + ph + ph + ph + "]", "-"), "[---]");
  EXPECT_EQ(logged.load(), 1);
  auto res = r->ReplaceOrErr(ph, true, true);
  ASSERT_FALSE(res.ok());
  // Both error flags are set, and the message says "empty" rather than "unrecognized": a file that
  // cannot be read still counts as a recognised key.
  EXPECT_EQ(res.error().Message(), "evaluated placeholder " + ph + " is empty");
  EXPECT_EQ(logged.load(), 2);
  // The source is held process-wide and refers to the local counter, so it must be removed before
  // the counter goes out of scope.
  SetPlaceholderLogger(nullptr);
}

// Captures published with SetCaptures read as if each name had been Set in turn.
TEST(Replacer, CapturesReadAsSetValues) {
  auto names = std::make_shared<CaptureNames>();
  // One prefix is the start of the other, so a name such as "re.n.0" fits both, and a look-up must
  // not stop at "re." with the rest "n.0".
  names->prefixes = {"re.n.", "re."};
  names->groups = {{"word", 2}};
  // The whole match is included, so valid indexes are 0 to 2 and "re.3" is not known.
  names->count = 3;
  const std::string text = "ab-cd";
  // Group 1 took no part; group 2 is "cd".
  const std::string_view groups[] = {std::string_view(text), std::string_view(), std::string_view(text).substr(3)};
  auto r = NewEmptyReplacer();
  r->SetCaptures(names, groups);
  const struct {
    const char* key;
    const char* want;  // nullptr: not known
  } cases[] = {
      {"re.0", "ab-cd"}, {"re.n.0", "ab-cd"}, {"re.1", ""},     {"re.n.1", ""},       {"re.2", "cd"},
      {"re.word", "cd"}, {"re.n.word", "cd"}, {"re.3", nullptr}, {"re.02", nullptr}, {"re.", nullptr},
      {"re.n", nullptr}, {"re.x.0", nullptr}, {"re.n.3", nullptr}, {"other.0", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = r->GetString(c.key);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.key;
    } else {
      EXPECT_EQ(got.value_or("<unset>"), c.want) << c.key;
    }
  }
  EXPECT_EQ(r->ReplaceAll("[{re.n.word}|{re.1}|{re.0}]", "-"), "[cd|-|ab-cd]");
}

TEST(Replacer, CapturesAndSetValuesTakeTurns) {
  auto names = std::make_shared<CaptureNames>();
  names->prefixes = {"re."};
  names->count = 2;
  // Group 0 is the whole text and group 1 the text without its first character: "xone" gives
  // "xone" and "one". The views may point into a temporary string, since SetCaptures keeps its own
  // copy.
  auto publish = [&](Replacer& r, const std::string& text) {
    const std::string_view groups[] = {text, std::string_view(text).substr(1)};
    r.SetCaptures(names, groups);
  };
  auto r = NewEmptyReplacer();
  r->Set("re.1", "set first");
  publish(*r, "xone");
  EXPECT_EQ(r->GetString("re.1"), "one");  // the later capture wins
  publish(*r, "ytwo");
  EXPECT_EQ(r->GetString("re.1"), "two");  // and a later capture over an earlier one
  r->Set("re.1", "set last");
  EXPECT_EQ(r->GetString("re.1"), "set last");
  EXPECT_EQ(r->GetString("re.0"), "ytwo");  // the other names of the capture stay
  r->Delete("re.0");
  EXPECT_FALSE(r->GetString("re.0").has_value());
  publish(*r, "zthree");
  // The names under this prefix exist only in the capture just published, so this shows that
  // deleting by prefix reaches captures as well as set values.
  r->DeleteByPrefix("re.");
  EXPECT_FALSE(r->GetString("re.0").has_value());
  EXPECT_FALSE(r->GetString("re.1").has_value());
}

TEST(Replacer, ManyCapturesKeepTheirValues) {
  // The same expression matching again replaces its earlier capture; many expressions
  // keep every value of the latest match of each.
  std::vector<std::shared_ptr<CaptureNames>> exprs;
  for (int e = 0; e < 40; e++) {
    auto n = std::make_shared<CaptureNames>();
    // Each expression has a prefix of its own and shares "re." with the rest, so "re.7.0" belongs
    // to one expression while "re.0" follows whichever matched last.
    n->prefixes = {"re." + std::to_string(e) + ".", "re."};
    n->count = 1;
    exprs.push_back(n);
  }
  auto r = NewEmptyReplacer();
  for (int round = 0; round < 3; round++) {
    for (int e = 0; e < 40; e++) {
      const std::string text = "m" + std::to_string(round) + "-" + std::to_string(e);
      const std::string_view groups[] = {text};
      r->SetCaptures(exprs[e], groups);
    }
  }
  for (int e = 0; e < 40; e++) EXPECT_EQ(r->GetString("re." + std::to_string(e) + ".0"), "m2-" + std::to_string(e));
  EXPECT_EQ(r->GetString("re.0"), "m2-39");  // the shared name from the latest match
  const std::string_view again[] = {"again"};
  // Expression 5 was not the last to match, yet its new match must take over the shared name. The
  // value under another expression's own prefix stays as it was.
  r->SetCaptures(exprs[5], again);
  EXPECT_EQ(r->GetString("re.0"), "again");
  EXPECT_EQ(r->GetString("re.6.0"), "m2-6");
}

TEST(Replacer, ResetForReuseForgetsValuesCapturesAndLaterProviders) {
  auto r = NewReplacer();
  // Taken before Map, so resetting to this count drops the provider added below and keeps the
  // built-in ones.
  const size_t base = r->ProviderCount();
  r->Set("a", "1");
  auto names = std::make_shared<CaptureNames>();
  names->prefixes = {"re."};
  names->count = 1;
  const std::string_view groups[] = {"whole"};
  r->SetCaptures(names, groups);
  r->Map([](std::string_view key, AnyValue& out) {
    if (key != "late") return false;
    out = "provider";
    return true;
  });
  EXPECT_EQ(r->ReplaceAll("{a}{re.0}{late}", ""), "1wholeprovider");
  r->ResetForReuse(base);
  EXPECT_EQ(r->ReplaceAll("{a}{re.0}{late}", "-"), "---");
  EXPECT_EQ(r->ProviderCount(), base);
  // ReplaceKnown leaves unrecognised keys as written, so getting the substitute proves that the
  // env. key is still recognised.
  EXPECT_EQ(r->ReplaceKnown("{env.QUARN_REPLACER_UNSET_VAR}", "empty"), "empty");  // the global provider stays
  r->Set("a", "2");  // a kept node takes the new value
  r->Set("b", "3");
  EXPECT_EQ(r->ReplaceAll("{a}{b}", ""), "23");
  // A kept capture slot serves the same expression again with the new text (shorter
  // and longer than before), and another expression after it.
  for (std::string_view text : {"w", "a longer whole match"}) {
    const std::string_view again[] = {text};
    r->SetCaptures(names, again);
    EXPECT_EQ(r->ReplaceAll("{re.0}", "-"), text);
    r->ResetForReuse(base);
    EXPECT_EQ(r->ReplaceAll("{re.0}", "-"), "-");
  }
  auto other = std::make_shared<CaptureNames>();
  other->prefixes = {"other."};
  other->count = 1;
  r->SetCaptures(other, groups);
  // The slot now serves another expression, and the name from its earlier use must not answer any
  // more.
  EXPECT_EQ(r->ReplaceAll("{re.0}|{other.0}", "-"), "-|whole");
}

namespace {

// Gives "src.a" and "src.b" while recorded; counts what it is told to forget.
class TestSource final : public ValueSource {
 public:
  bool Lookup(std::string_view key, AnyValue& out) const override {
    if (key == "src.a" && a) {
      out = std::string("from-source");
      return true;
    }
    if (key == "src.b" && b) {
      out = int64_t{7};
      return true;
    }
    return false;
  }
  void Forget(std::string_view key, bool prefix) override {
    // With prefix set, key is the deleted prefix and the test is whether the name starts with it:
    // "sr" clears both flags, "src.b" only the second. Otherwise the name must match exactly.
    if (prefix ? std::string_view("src.a").starts_with(key) : key == "src.a") a = false;
    if (prefix ? std::string_view("src.b").starts_with(key) : key == "src.b") b = false;
  }
  void Clear() override { a = b = false; }
  bool a = false, b = false;
};

}  // namespace

TEST(Replacer, ValueSourceAnswersUnderItsPrefixAndNewerValuesWin) {
  auto r = NewReplacer();
  r->Set("src.a", "older");  // set before the source recorded it
  {
    // The handle holds the replacer's spin lock while it lives. The inner block ends it before the
    // next call on the replacer, which takes the same lock and would otherwise spin for ever.
    auto s = r->Source<TestSource>("src.");
    s->a = true;
    s->b = true;
  }
  EXPECT_EQ(r->ReplaceAll("{src.a} {src.b} {src.c}", "-"), "from-source 7 -");
  AnyValue v;
  ASSERT_TRUE(r->Get("src.b", v));
  ASSERT_NE(v.As<int64_t>(), nullptr);
  EXPECT_EQ(*v.As<int64_t>(), 7);
  // The same source again, not another.
  EXPECT_TRUE(r->Source<TestSource>("src.")->a);

  // Set after the source recorded it: the set value wins, the other name stays.
  r->Set("src.a", "newer");
  EXPECT_EQ(r->ReplaceAll("{src.a} {src.b}", "-"), "newer 7");
  // Deleting a name takes it from the source too.
  r->Delete("src.b");
  EXPECT_FALSE(r->Get("src.b"));
  // Recorded again, it wins over the set value.
  r->Source<TestSource>("src.")->a = true;
  EXPECT_EQ(r->GetString("src.a"), "from-source");
  // A deleted prefix, shorter or longer than the source's, reaches it.
  r->Source<TestSource>("src.")->b = true;
  r->DeleteByPrefix("src.b");
  EXPECT_EQ(r->ReplaceAll("{src.a} {src.b}", "-"), "from-source -");
  r->DeleteByPrefix("sr");
  EXPECT_FALSE(r->Get("src.a"));

  // Shared with a replacer made from this one; cleared when the replacer is reused.
  r->Source<TestSource>("src.")->a = true;
  EXPECT_EQ(r->WithoutFile()->GetString("src.a"), "from-source");
  r->ResetForReuse(r->ProviderCount());
  EXPECT_FALSE(r->Get("src.a"));
  EXPECT_FALSE(r->Source<TestSource>("src.")->a);
}

// The own value's text is what expansion writes for it, from wherever the value
// comes (a set value, a capture, a source), and nothing for a name not held.
TEST(Replacer, LookupOwnTextIsTheExpandedText) {
  auto r = NewReplacer();
  r->Set("own.text", "abc");
  r->Set("own.num", int64_t{-12});
  r->Set("own.empty", "");
  r->Set("src.a", "older");
  r->Source<TestSource>("src.")->a = true;
  r->Source<TestSource>("src.")->b = true;
  auto names = std::make_shared<CaptureNames>();
  names->prefixes = {"re."};
  names->count = 2;
  const std::string text = "xy";
  const std::string_view groups[] = {std::string_view(text), std::string_view(text).substr(1)};
  r->SetCaptures(names, groups);
  // system.os is not held although expansion would give it a value: this look-up skips the
  // providers and sees own values, captures and sources alone.
  const struct {
    const char* key;
    bool held;
  } cases[] = {{"own.text", true}, {"own.num", true},  {"own.empty", true}, {"src.a", true},
               {"src.b", true},    {"src.c", false},   {"re.0", true},      {"re.1", true},
               {"re.2", false},    {"missing", false}, {"system.os", false}};
  for (const auto& c : cases) {
    // Starting with old text shows that out is emptied, also when the key is not found.
    std::string out = "left over";
    EXPECT_EQ(r->LookupOwnText(c.key, PlaceholderHash(c.key), out), c.held) << c.key;
    const std::string want = c.held ? r->ReplaceAll(std::string("{") + c.key + "}", "") : "";
    EXPECT_EQ(out, want) << c.key;
    AnyValue v;
    EXPECT_EQ(r->LookupOwn(c.key, v), c.held) << c.key;
  }
}

TEST(Replacer, WithoutFileSharesOwnValues) {
  auto r = NewReplacer();
  // Made before any value is set, so seeing "a" below means both use one table and not a copy
  // taken at this point.
  auto w = r->WithoutFile();
  r->Set("a", "1");
  EXPECT_EQ(w->GetString("a"), "1");
  w->Set("b", "2");
  EXPECT_EQ(r->GetString("b"), "2");
  EXPECT_EQ(w->GetString("system.os"), "linux");
  // The table outlives the original handle.
  r.reset();
  EXPECT_EQ(w->GetString("b"), "2");
  // A replacer made from a derived one joins the same table, so values pass along the whole chain.
  auto ww = w->WithoutFile();
  ww->Set("c", "3");
  EXPECT_EQ(w->GetString("c"), "3");
}

TEST(Replacer, ConcurrentSetAndExpand) {
  auto r = NewReplacer();
  // Set before the writer starts, so {v} has a value from the first read on.
  r->Set("v", "x");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      r->Set("v", std::to_string(i % 10));
      // Adding and removing other entries changes the table around "v" while the main thread reads
      // it.
      r->Set("tmp.a" + std::to_string(i % 5), i);
      r->DeleteByPrefix("tmp.");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string s = r->ReplaceAll("{v}", "");
    // Each value ever stored under "v" is one character, "x" or a digit from i % 10. A missing
    // value would give size 0, so another size means the reader saw the table in the middle of a
    // change.
    ASSERT_EQ(s.size(), 1u);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace quarn
