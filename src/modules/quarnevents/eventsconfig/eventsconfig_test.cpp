/*
 * Runs Quarnfile text through the tokenizer and parseOptEvents, then compares the exact JSON or
 * looks for the expected text in the error. JSON that matches is also loaded as the app in a fresh
 * context. The stub handler must be registered before the first case, because parsing finds
 * handlers by module ID.
 */
#include "modules/quarnevents/eventsconfig/eventsconfig.h"

#include <gtest/gtest.h>

#include <mutex>

#include "modules/quarnevents/app.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/parse.h"

namespace eventsconfig {
namespace {

class ExecHandler final : public quarn::Module, public quarnevents::Handler, public quarnfile::Unmarshaler {
 public:
  std::vector<std::string> Command;
  // An empty command leaves its key out, so the "*" line in the first case gives a handler object
  // with only "handler" in it.
  QUARN_JSON_FIELDS(ExecHandler, QUARN_FIELD(Command, "command", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override {
    return {"events.handlers.evcfg_exec", [] { return std::make_shared<ExecHandler>(); }};
  }
  Error Handle(const context::Context&, quarn::Event) override { return {}; }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override {
    // Steps onto the handler's name, so that RemainingArgs takes only what follows it: "evcfg_exec
    // echo hi" gives ["echo","hi"].
    d.Next();
    Command = d.RemainingArgs();
    return {};
  }
};

TEST(EventsOption, Parse) {
  static std::once_flag once;
  // Registration is process-wide, so a repeated run of this test must not add the same ID again.
  std::call_once(once, [] { quarn::RegisterModule(ExecHandler{}); });
  struct Case {
    std::string input;
    std::string want;  // JSON of the app, or the error's beginning after "!"
  };
  const std::vector<Case> cases = {
      {"events {\n\ton cert_obtained evcfg_exec echo hi\n\ton * evcfg_exec\n}",
       R"({"subscriptions":[{"events":["cert_obtained"],"handlers":[{"command":["echo","hi"],"handler":"evcfg_exec"}]},)"
       R"({"events":[""],"handlers":[{"handler":"evcfg_exec"}]}]})"},
      {"events {\n\tbefore x evcfg_exec\n}", "!wrong argument count"},
      {"events {\n\ton x\n}", "!wrong argument count"},
      {"events {\n\ton\n}", "!wrong argument count"},
      {"events {\n\ton x nosuch\n}", "!getting module named 'events.handlers.nosuch'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto toks = quarnfile::allTokens("Quarnfile", c.input);
    ASSERT_TRUE(toks.ok());
    quarnfile::Dispenser d(*toks);
    auto got = parseOptEvents(d);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.ok());
      // The text after "!" may stand anywhere in the message, so context put in front of it does
      // not fail the case.
      EXPECT_NE(got.error().Message().find(c.want.substr(1)), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Name, "events");
    EXPECT_EQ(got->Value.bytes(), c.want);
    // The written app provisions.
    auto [ctx, cancel] = quarn::NewContext(quarn::Context());
    auto app = ctx.LoadModuleByID("events", got->Value);
    EXPECT_TRUE(app.ok()) << app.error().Message();
    cancel();
  }
}

}  // namespace
}  // namespace eventsconfig
