/*
 * Checks the environment-file parser and its loader. A table feeds text through parseEnvFile and
 * compares either the whole map or the exact error message. The loader then runs on a real
 * temporary file against variables of the process itself. That last test changes the process
 * environment and does not restore it.
 */
#include "cmd/envfile.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/testsupport/temp_dir.h"

namespace quarncmd {
namespace {

TEST(EnvFileTest, ParseTable) {
  struct Case {
    std::string name, input;
    std::map<std::string, std::string> want;
    // Empty means the parse must succeed; otherwise the full message, line number included, is
    // compared and want is ignored.
    std::string err;
  };
  std::vector<Case> cases = {
      {"export", "export FOO=bar\n", {{"FOO", "bar"}}, ""},
      {"export empty key", "export =x\n", {}, "missing or empty key on line 1"},
      {"space before equals", "FOO =bar\n", {}, "invalid key on line 1: contains whitespace: FOO "},
      {"space after equals", "FOO= bar\n", {}, "invalid value on line 1: whitespace before value: ' bar'"},
      {"no equals", "# c\nFOO\n", {}, "can't parse line 2; line should be in KEY=VALUE format"},
      {"comment", "FOO=bar # note\n", {{"FOO", "bar"}}, ""},
      // A "#" inside quotes belongs to the value.
      {"quoted hash", "FOO=\"a#b\"\n", {{"FOO", "a#b"}}, ""},
      {"quoted hash single", "FOO='a # b'\n", {{"FOO", "a # b"}}, ""},
      {"quoted then comment", "FOO=\"x\" # c\nBAR=y\n", {{"FOO", "x"}, {"BAR", "y"}}, ""},
      {"multi-line", "FOO=\"one\nt\\\"wo\nthree\"\nBAR=1\n", {{"FOO", "one\nt\"wo\nthree"}, {"BAR", "1"}}, ""},
      {"escaped quote on one line", "FOO=\"a\\\"b\"\n", {{"FOO", "a\\\"b"}}, ""},
      {"crlf and later wins", "FOO=1\r\nFOO=2\r\n", {{"FOO", "2"}}, ""},
      {"only comments", "# a\n\n   # b\n", {}, ""},
      {"line counts continuation", "FOO=\"a\nb\"\nX\n", {}, "can't parse line 3; line should be in KEY=VALUE format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    auto got = parseEnvFile(in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EnvFileTest, LongLineFails) {
  // One line of 70004 characters before the newline must be refused, not cut short.
  std::istringstream in("FOO=" + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(parseEnvFile(in).ok());
}

TEST(EnvFileTest, EnvironmentWinsAndMissingFile) {
  testsupport::TempFile file("quarn-envfile");
  const std::string& path = file.path();
  ASSERT_GE(file.fd(), 0);
  std::string body = "QUARN_ENVTEST_SET=file\nQUARN_ENVTEST_NEW=file\n";
  ASSERT_EQ(write(file.fd(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
  file.Close();
  // Set but empty is the case that matters: the file's value must not replace it, so presence
  // counts and not content.
  setenv("QUARN_ENVTEST_SET", "", 1);
  // Removed first, since a value inherited from the calling shell would win over the file and fail
  // the check below.
  unsetenv("QUARN_ENVTEST_NEW");
  ASSERT_FALSE(loadEnvFromFile(path));
  EXPECT_STREQ(getenv("QUARN_ENVTEST_SET"), "");
  EXPECT_STREQ(getenv("QUARN_ENVTEST_NEW"), "file");
  // With the file gone, the same path must give an open error rather than count as an empty file.
  unlink(path.c_str());
  Error err = loadEnvFromFile(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("reading environment file: open"), std::string::npos);
}

}  // namespace
}  // namespace quarncmd
