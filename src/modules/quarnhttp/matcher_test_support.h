#pragma once
// For matcher tests only: matchers decoded from JSON and provisioned, requests made from
// a request target, and the placeholders a request's replacer holds.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/json/json.h"
#include "quarn/context.h"

namespace quarnhttp::testing {

// A matcher decoded from json and provisioned (and validated, when it can be) in ctx.
template <class M>
std::shared_ptr<M> ProvisionedMatcher(std::string_view js, quarn::Context ctx = quarn::Context()) {
  auto m = std::make_shared<M>();
  Error err = json::Unmarshal(js, *m);
  EXPECT_FALSE(err) << js << ": " << err.Message();
  if constexpr (std::is_base_of_v<quarn::Provisioner, M>) {
    err = m->Provision(ctx);
    EXPECT_FALSE(err) << js << ": " << err.Message();
  }
  return m;
}

// The provisioning error of a matcher decoded from json ("" when none).
template <class M>
std::string ProvisionError(std::string_view js) {
  M m;
  if (Error err = json::Unmarshal(js, m)) return "decoding: " + err.Message();
  Error err = m.Provision(quarn::Context());
  return err ? err.Message() : std::string();
}

// A request with per-request state for target (origin or absolute form).
inline std::unique_ptr<StatefulRequest> RequestFor(std::string_view target, std::string_view host = "example.com") {
  auto sr = std::make_unique<StatefulRequest>();
  auto url = http::ParseRequestURI(target);
  EXPECT_TRUE(url.ok()) << target;
  if (url.ok()) sr->req.url = *url;
  sr->req.request_uri = std::string(target);
  sr->req.host = std::string(host);
  return sr;
}

// The text of a placeholder on the request's replacer; "<unset>" when nothing knows it.
inline std::string Placeholder(http::Request& r, std::string_view key) {
  auto v = GetReplacer(r).Get(key);
  return v ? quarn::ToString(*v) : std::string("<unset>");
}

}  // namespace quarnhttp::testing
