/*
 * Checks which archive entry names and kinds refuseArchiveEntry lets through.
 */
#include "cmd/storage.h"

#include <gtest/gtest.h>

namespace quarncmd {
namespace {

TEST(StorageImport, RefusesEntriesOutsideTheRootAndNonFiles) {
  struct Case {
    std::string name;
    bool regular, link;
    bool ok;
  };
  // The "link" case is marked regular too, so the link flag alone must refuse it; "a/.." covers a
  // ".." in the last segment.
  const std::vector<Case> cases = {
      {"certificates/a/a.crt", true, false, true},
      {"a..b/c..", true, false, true},  // dots inside names are fine
      {"../x", true, false, false},
      {"a/../../x", true, false, false},
      {"a/..", true, false, false},
      {"/etc/passwd", true, false, false},
      {"", true, false, false},
      {"link", true, true, false},
      {"dev", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refuseArchiveEntry(c.name, c.regular, c.link).empty(), c.ok);
  }
}

}  // namespace
}  // namespace quarncmd
