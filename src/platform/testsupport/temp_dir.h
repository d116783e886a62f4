#pragma once
// For tests only: a fresh directory of this run's own, so that copies of a
// test binary running side by side never share files.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A new directory under the test temp dir whose name starts with prefix.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = ::testing::TempDir() + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* made = ::mkdtemp(buf.data());
  return made != nullptr ? std::string(made) : std::string();
}

}  // namespace testsupport
