#pragma once
// For tests only: Quarnfile text through the registered "quarnfile" adapter, and checks
// of directive lines inside one ":80" site against the routes they must give.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile::testing {

inline quarnconfig::AdaptResult Adapt(const std::string& text) {
  quarnconfig::AdaptResult r;
  std::shared_ptr<quarnconfig::Adapter> a = quarnconfig::GetAdapter("quarnfile");
  if (!a) {
    r.err = errors::New("no quarnfile adapter");
    return r;
  }
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  return a->Adapt(text, &opts);
}

// The lines of a ":80" site block give a server whose routes are the JSON routes.
inline void ExpectSiteRoutes(const std::string& lines, const std::string& routes) {
  quarnconfig::AdaptResult r = Adapt(":80 {\n\t" + lines + "\n}\n");
  ASSERT_FALSE(r.err) << r.err.Message();
  json::Value got, want;
  ASSERT_FALSE(json::Unmarshal(r.json, got)) << r.json;
  std::string site = R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":)" + routes + "}}}}}";
  ASSERT_FALSE(json::Unmarshal(site, want)) << "bad expectation: " << routes;
  EXPECT_EQ(got, want) << "got:  " << r.json;
}

// The lines of a ":80" site block fail with an error that begins with message.
inline void ExpectSiteError(const std::string& lines, const std::string& message) {
  quarnconfig::AdaptResult r = Adapt(":80 {\n\t" + lines + "\n}\n");
  ASSERT_TRUE(r.err) << r.json;
  EXPECT_TRUE(r.err.Message().starts_with(message)) << r.err.Message();
}

}  // namespace httpquarnfile::testing
