#pragma once
// For tests only: adapts a Quarnfile through the registered "quarnfile" adapter, and
// compares what a directive builds with the JSON it must produce.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile::testing {

inline quarnconfig::AdaptResult Adapt(const std::string& text) {
  std::shared_ptr<quarnconfig::Adapter> a = quarnconfig::GetAdapter("quarnfile");
  if (!a) {
    quarnconfig::AdaptResult r;
    r.err = errors::New("no quarnfile adapter");
    return r;
  }
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  return a->Adapt(text, &opts);
}

// The routes of ":8080 { <site> }" equal routes_json (compared as JSON values).
inline ::testing::AssertionResult SiteRoutesAre(const std::string& site, std::string_view routes_json) {
  quarnconfig::AdaptResult r = Adapt(":8080 {\n" + site + "\n}\n");
  if (r.err) return ::testing::AssertionFailure() << "adapt failed: " << r.err.Message();
  std::string want_text = R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8080"],"routes":)" +
                          std::string(routes_json) + "}}}}}";
  json::Value got, want;
  if (Error e = json::Unmarshal(r.json, got)) return ::testing::AssertionFailure() << "bad output: " << r.json;
  if (Error e = json::Unmarshal(want_text, want)) return ::testing::AssertionFailure() << "bad expectation";
  if (!(got == want)) return ::testing::AssertionFailure() << "got:  " << r.json << "\nwant: " << want_text;
  return ::testing::AssertionSuccess();
}

// Adapting ":8080 { <site> }" fails with an error that holds want.
inline ::testing::AssertionResult SiteFails(const std::string& site, std::string_view want) {
  quarnconfig::AdaptResult r = Adapt(":8080 {\n" + site + "\n}\n");
  if (!r.err) return ::testing::AssertionFailure() << "no error; got " << r.json;
  if (r.err.Message().find(want) == std::string::npos) {
    return ::testing::AssertionFailure() << "error \"" << r.err.Message() << "\" does not hold \"" << want << "\"";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace httpquarnfile::testing
