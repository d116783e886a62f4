/*
 * Drives the module context with small modules defined here: loading them from raw JSON fields,
 * exact error texts, cancellation, app lookup and fatal tag mistakes. The leaf, parent and app
 * types go into the module registry once, and tests then load them by ID, through a parent's
 * fields or through a configuration's app map. Leaf hooks append to a trace shared by the whole
 * process, so the fixture clears it before each test, and some tests clear it again to drop
 * provisioning entries. Tests that make a context with a cancel function call it near the end,
 * since that runs the clean-up of the modules loaded.
 */
#include "quarn/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace quarn {
namespace {

// What the test modules did, in order.
std::vector<std::string>& Trace() {
  static std::vector<std::string> t;
  return t;
}

// A leaf module whose hooks can be told to fail.
class CtxTestLeaf : public Module, public Provisioner, public Validator, public CleanerUpper {
 public:
  // Tags this leaf's trace entries, so a test can tell instances of the same module ID apart.
  std::string text;
  int64_t big = 0;
  // The three failure flags come from the module's own JSON, so a test chooses the failing hook by
  // configuration alone.
  bool fail_provision = false;
  bool fail_validate = false;
  bool fail_cleanup = false;
  QUARN_JSON_FIELDS(CtxTestLeaf, QUARN_FIELD(text, "text", json::OmitEmpty), QUARN_FIELD(big, "big", json::OmitEmpty),
                    QUARN_FIELD(fail_provision, "fail_provision", json::OmitEmpty),
                    QUARN_FIELD(fail_validate, "fail_validate", json::OmitEmpty),
                    QUARN_FIELD(fail_cleanup, "fail_cleanup", json::OmitEmpty))

  ModuleInfo QuarnModule() const override {
    // The factory makes a fresh leaf with default fields; nothing carries over from the object
    // that was registered.
    return {"ctxtest.leaves.leaf", [] { return std::make_shared<CtxTestLeaf>(); }};
  }
  // The trace entry is written before the failure check, so a failed provisioning still shows up
  // as "provision:" plus the text.
  Error Provision(Context ctx) override {
    Trace().push_back("provision:" + text);
    // Keeps the module chain as seen from inside this call. It includes the leaf itself, which
    // makes a strong reference cycle until Cleanup clears it.
    ancestry = ctx.Modules();
    current = ctx.Module();
    if (fail_provision) return errors::New("provision failed");
    return {};
  }
  // Leaves no trace entry, so a validation failure gives the same trace as a provisioning failure:
  // "provision:" and then "cleanup:".
  Error Validate() override {
    if (fail_validate) return errors::New("invalid");
    return {};
  }
  Error Cleanup() override {
    ++cleanups;
    // The ancestry holds this module and its parent; drop it so nothing keeps itself alive.
    ancestry.clear();
    current.reset();
    // Recorded before the failure return, so a clean-up that fails is still visible in the order
    // of calls, and its references are already dropped.
    Trace().push_back("cleanup:" + text);
    if (fail_cleanup) return errors::New("cleanup failed");
    return {};
  }

  std::vector<ModulePtr> ancestry;
  ModulePtr current;
  int cleanups = 0;
};

// Holds every raw field shape.
class CtxTestParent : public Module, public Provisioner {
 public:
  // Empty means the field was absent or has already been loaded, because a successful load
  // releases the raw JSON.
  json::Raw one;
  std::vector<json::Raw> list;
  std::vector<std::vector<json::Raw>> lists;
  // The map key is itself the module name, so this field's tag needs no inline_key.
  ModuleMap by_name;
  // Here the key is a free label, such as "k1", and the module name comes from "kind" inside each
  // value.
  std::map<std::string, json::Raw> keyed;
  std::vector<ModuleMap> sets;
  // The next two fields carry valid module tags on types that hold no raw JSON, so only their
  // types decide how a load ends.
  std::vector<std::string> strings;
  std::string not_a_module;
  // The tag's namespace and the module name together form the ID: "ctxtest.leaves" and "leaf" give
  // "ctxtest.leaves.leaf".
  QUARN_JSON_FIELDS(CtxTestParent,
                    QUARN_MODULE_FIELD(one, "one", "namespace=ctxtest.leaves inline_key=kind"),
                    QUARN_MODULE_FIELD(list, "list", "namespace=ctxtest.leaves inline_key=kind"),
                    QUARN_MODULE_FIELD(lists, "lists", "namespace=ctxtest.leaves inline_key=kind"),
                    QUARN_MODULE_FIELD(by_name, "by_name", "namespace=ctxtest.leaves"),
                    QUARN_MODULE_FIELD(keyed, "keyed", "namespace=ctxtest.leaves inline_key=kind"),
                    QUARN_MODULE_FIELD(sets, "sets", "namespace=ctxtest.leaves"),
                    QUARN_MODULE_FIELD(strings, "strings", "namespace=ctxtest.leaves inline_key=kind"),
                    QUARN_MODULE_FIELD(not_a_module, "not_a_module", "namespace=ctxtest.leaves inline_key=kind"))

  ModuleInfo QuarnModule() const override {
    return {"ctxtest.parent", [] { return std::make_shared<CtxTestParent>(); }};
  }
  // Loads just the two fields that tests reach through a provisioned parent. Each is checked for
  // being empty first, since loading an absent single field is an error.
  Error Provision(Context ctx) override {
    if (!one.empty()) {
      auto r = ctx.LoadModule(*this, &CtxTestParent::one);
      if (!r.ok()) return r.error();
      // The raw JSON is gone after a successful load, so the module has to be kept here to stay
      // reachable from the parent.
      one_mod = *r;
    }
    if (!list.empty()) {
      auto r = ctx.LoadModule(*this, &CtxTestParent::list);
      if (!r.ok()) return r.error();
      list_mods = *r;
    }
    return {};
  }

  // A strong reference to the child, whose ancestry points back at this parent. The leaf's Cleanup
  // breaks that loop.
  ModulePtr one_mod;
  std::vector<ModulePtr> list_mods;
};

// Apps that look each other up while they are provisioned.
class CtxTestApp : public Module, public App, public Provisioner {
 public:
  // ID of another app to look up during Provision; empty means none.
  std::string peer;
  bool fail = false;
  // One class serves several app IDs, so the ID is a field of the instance and not a constant. It
  // is left out of the JSON fields.
  std::string id = "ctxtest.app_a";
  QUARN_JSON_FIELDS(CtxTestApp, QUARN_FIELD(peer, "peer", json::OmitEmpty), QUARN_FIELD(fail, "fail", json::OmitEmpty))
  CtxTestApp() = default;
  explicit CtxTestApp(std::string i) : id(std::move(i)) {}
  ModuleInfo QuarnModule() const override {
    // The ID is copied so the factory captures a string and not this object. The registered object
    // is a temporary, and the factory must work after it is gone.
    std::string i = id;
    return {i, [i] { return std::make_shared<CtxTestApp>(i); }};
  }
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  // Counts before it can fail, so failed attempts are included. With a peer set, the lookup may
  // provision that peer inside this call, and the peer may in turn ask for this app.
  Error Provision(Context ctx) override {
    ++provisions;
    if (fail) return errors::New("app broke");
    if (!peer.empty()) {
      auto r = ctx.App(peer);
      if (!r.ok()) return r.error();
      peer_mod = *r;
    }
    return {};
  }
  int provisions = 0;
  // Weak: two apps holding each other strongly would never be freed.
  std::weak_ptr<Module> peer_mod;
};

// Every test's SetUp calls this, but the once flag lets the registrations run a single time per
// process.
void RegisterTestModules() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule(CtxTestLeaf());
    RegisterModule(CtxTestParent());
    // The same class goes in under four IDs, and each registered factory hands its own ID to the
    // instances it makes.
    for (const char* id : {"ctxtest.app_a", "ctxtest.app_b", "ctxtest.app_fail", "ctxtest.app_unnamed"}) {
      RegisterModule(CtxTestApp(id));
    }
  });
}

class ContextTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterTestModules();
    Trace().clear();
  }
  // Gives null if the module is of another type. The result shares ownership with the argument.
  template <class T>
  static std::shared_ptr<T> As(const ModulePtr& m) {
    return std::dynamic_pointer_cast<T>(m);
  }
};

// Loads each field of one parent in turn and checks that the result mirrors the field's shape: one
// pointer for a raw value, a vector for a list, a map for a map.
TEST_F(ContextTest, LoadsEveryFieldShape) {
  // Declared before the context, which is given its address, so the configuration outlives it.
  Config cfg;
  auto [ctx, cancel] = NewContextWithCause(Context(context::Background(), &cfg));
  CtxTestParent p;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success. The second list
  // entry puts "kind" last, because the inline key may stand anywhere in the object.
  ASSERT_FALSE(json::Unmarshal(R"({
    "one": {"kind":"leaf","text":"one"},
    "list": [{"kind":"leaf","text":"l0"},{"text":"l1","kind":"leaf"}],
    "lists": [[{"kind":"leaf","text":"a0"}],[],[{"kind":"leaf","text":"c0"},{"kind":"leaf","text":"c1"}]],
    "by_name": {"leaf":{"text":"m"}},
    "keyed": {"k1":{"kind":"leaf","text":"k1"},"k2":{"kind":"leaf","text":"k2"}},
    "sets": [{"leaf":{"text":"s0"}},{"leaf":{"text":"s1"}}],
    "strings": ["x"]
  })", p, {.disallow_unknown_fields = true}));

  auto one = ctx.LoadModule(p, &CtxTestParent::one);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(As<CtxTestLeaf>(*one)->text, "one");
  EXPECT_TRUE(p.one.empty());  // raw released

  auto list = ctx.LoadModule(p, &CtxTestParent::list);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(As<CtxTestLeaf>((*list)[0])->text, "l0");
  EXPECT_EQ(As<CtxTestLeaf>((*list)[1])->text, "l1");
  EXPECT_TRUE(p.list.empty());

  auto lists = ctx.LoadModule(p, &CtxTestParent::lists);
  ASSERT_TRUE(lists.ok()) << lists.error().Message();
  ASSERT_EQ(lists->size(), 3u);
  // An empty inner list keeps its place, so indexes match the JSON: index 1 is empty and index 2
  // holds "c0" and "c1".
  EXPECT_EQ((*lists)[1].size(), 0u);
  ASSERT_EQ((*lists)[2].size(), 2u);
  EXPECT_EQ(As<CtxTestLeaf>((*lists)[2][1])->text, "c1");

  auto by_name = ctx.LoadModule(p, &CtxTestParent::by_name);
  ASSERT_TRUE(by_name.ok()) << by_name.error().Message();
  // The result is keyed by the name as written in the JSON, without the namespace.
  EXPECT_EQ(As<CtxTestLeaf>(by_name->at("leaf"))->text, "m");
  EXPECT_TRUE(p.by_name.empty());

  auto keyed = ctx.LoadModule(p, &CtxTestParent::keyed);
  ASSERT_TRUE(keyed.ok()) << keyed.error().Message();
  EXPECT_EQ(As<CtxTestLeaf>(keyed->at("k2"))->text, "k2");

  auto sets = ctx.LoadModule(p, &CtxTestParent::sets);
  ASSERT_TRUE(sets.ok()) << sets.error().Message();
  ASSERT_EQ(sets->size(), 2u);
  // Each list element becomes its own map, so the same name "leaf" can occur in both.
  EXPECT_EQ(As<CtxTestLeaf>((*sets)[1].at("leaf"))->text, "s1");

  // A list of anything else holds no modules; any other type is refused.
  auto strings = ctx.LoadModule(p, &CtxTestParent::strings);
  ASSERT_TRUE(strings.ok());
  EXPECT_TRUE(strings->empty());
  auto other = ctx.LoadModule(p, &CtxTestParent::not_a_module);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "unrecognized type for module: string");

  // Every loaded instance is recorded under its ID, in load order.
  auto table = ctx.ModuleInstances();
  // All the modules share one ID, hence one table entry. It holds 1 from one, 2 from list, 3 from
  // lists, 1 from by_name, 2 from keyed and 2 from sets, which makes 11.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["ctxtest.leaves.leaf"].size(), 11u);
  EXPECT_EQ(As<CtxTestLeaf>(table["ctxtest.leaves.leaf"][0])->text, "one");
  cancel(Error());
}

// Each case loads one field and compares the whole message. Lists put "position N" in front, keyed
// maps "key K", and module maps "module name 'N'"; a list of module maps gives the name without a
// list position.
TEST_F(ContextTest, LoadErrorsNameThePath) {
  struct Case {
    std::string json;
    // The fields differ in type, and so do their member pointers. Wrapping each load in a function
    // gives every row the same signature.
    std::function<Error(Context&, CtxTestParent&)> load;
    std::string err;
  } cases[] = {
      {R"({"list":[{"kind":"leaf"},{"kind":"leaf"},{"kind":"nope"}]})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::list).error(); },
       "position 2: loading module 'nope': unknown module: ctxtest.leaves.nope"},
      {R"({"list":[{"text":"x"}]})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::list).error(); },
       "position 0: module name not specified with key 'kind' in map[text:x]"},
      {R"({"list":[{"kind":"leaf","bogus":1}]})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::list).error(); },
       "position 0: loading module 'leaf': decoding module config: ctxtest.leaves.leaf: json: unknown field \"bogus\""},
      {R"({"lists":[[{"kind":"leaf"}],[{"kind":"leaf"},{"kind":"nope"}]]})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::lists).error(); },
       "position 1: loading module 'nope': unknown module: ctxtest.leaves.nope"},
      {R"({"by_name":{"nope":{}}})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::by_name).error(); },
       "module name 'nope': unknown module: ctxtest.leaves.nope"},
      {R"({"keyed":{"k1":{"kind":"nope"}}})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::keyed).error(); },
       "key k1: loading module 'nope': unknown module: ctxtest.leaves.nope"},
      {R"({"sets":[{"leaf":{}},{"nope":{}}]})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::sets).error(); },
       "module name 'nope': unknown module: ctxtest.leaves.nope"},
      {R"({"one":{"kind":"leaf","fail_provision":true}})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::one).error(); },
       "loading module 'leaf': provision ctxtest.leaves.leaf: provision failed"},
      {R"({"one":{"kind":"leaf","fail_validate":true}})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::one).error(); },
       "loading module 'leaf': ctxtest.leaves.leaf: invalid configuration: invalid"},
      {R"({"one":{"kind":"leaf","big":"1"}})",
       [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::one).error(); },
       "loading module 'leaf': decoding module config: ctxtest.leaves.leaf: json: cannot unmarshal string into "
       "Go struct field CtxTestLeaf.big of type int64"},
      // An absent single field fails as the decoder does on no input.
      {R"({})", [](Context& c, CtxTestParent& p) { return c.LoadModule(p, &CtxTestParent::one).error(); },
       "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A new context for each case keeps leaves that loaded before the failing entry out of the
    // next case.
    auto [ctx, cancel] = NewContext(Context());
    CtxTestParent p;
    // This succeeds even for rows with bad modules, because raw fields keep their JSON undecoded
    // until LoadModule runs.
    ASSERT_FALSE(json::Unmarshal(c.json, p));
    // A copy taken before the load, to show afterwards that a failure released nothing.
    CtxTestParent before = p;
    Error err = c.load(ctx, p);
    EXPECT_EQ(err.Message(), c.err) << c.json;
    // On failure the raw field keeps its JSON.
    EXPECT_TRUE(json::Equal(p, before)) << c.json;
    cancel();
  }
}

// Loads by full ID, without a parent field. The text "null" is refused, whereas empty input is
// accepted and gives defaults.
TEST_F(ContextTest, LoadModuleByIDEdgeCases) {
  auto [ctx, cancel] = NewContext(Context());
  // In the second row the closing brace is the ninth byte of {"text":}, which is the offset 9 in
  // the message. The third row lacks its closing brace and so ends too early.
  struct Case {
    std::string id, raw, err;
  } cases[] = {
      {"ctxtest.leaves.leaf", "null", "module value cannot be null"},
      {"ctxtest.leaves.leaf", R"({"text":})",
       "decoding module config: ctxtest.leaves.leaf: invalid character '}' looking for beginning of value, at offset 9"},
      {"ctxtest.leaves.leaf", R"({"text":"x")", "decoding module config: ctxtest.leaves.leaf: unexpected EOF"},
      {"ctxtest.leaves.missing", "{}", "unknown module: ctxtest.leaves.missing"},
  };
  for (const auto& c : cases) {
    auto r = ctx.LoadModuleByID(c.id, json::Raw(c.raw));
    ASSERT_FALSE(r.ok()) << c.raw;
    EXPECT_EQ(r.error().Message(), c.err) << c.raw;
  }
  // Empty raw JSON makes the module with its defaults.
  auto d = ctx.LoadModuleByID("ctxtest.leaves.leaf", json::Raw());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(As<CtxTestLeaf>(*d)->text, "");
  cancel();
}

// The leaf has no "kind" field and decoding refuses unknown ones, so the inline key must be taken
// out before the rest is decoded. That step must not pass numbers through a double:
// 9007199254740993 is 2^53 + 1 and would become 9007199254740992. The other value is the largest
// int64_t.
TEST_F(ContextTest, BigIntegersSurviveTheInlineKeyPath) {
  auto [ctx, cancel] = NewContext(Context());
  CtxTestParent p;
  ASSERT_FALSE(json::Unmarshal(
      R"({"list":[{"kind":"leaf","big":9007199254740993},{"big":9223372036854775807,"kind":"leaf"}]})", p));
  auto r = ctx.LoadModule(p, &CtxTestParent::list);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(As<CtxTestLeaf>((*r)[0])->big, 9007199254740993LL);
  EXPECT_EQ(As<CtxTestLeaf>((*r)[1])->big, 9223372036854775807LL);
  cancel();
}

// A module gets its context by value, with itself added to the chain. The parent's copy lists the
// parent, the leaf's copy lists parent and leaf, and the context used for the outer load still
// lists nothing.
TEST_F(ContextTest, AncestryIsPerCopy) {
  auto [ctx, cancel] = NewContext(Context());
  auto r = ctx.LoadModuleByID("ctxtest.parent", json::Raw(R"({"one":{"kind":"leaf","text":"child"}})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto parent = As<CtxTestParent>(*r);
  auto leaf = As<CtxTestLeaf>(parent->one_mod);
  // Checked before use, since a failed cast or a child that was not loaded would leave a null
  // pointer here.
  ASSERT_TRUE(leaf);
  ASSERT_EQ(leaf->ancestry.size(), 2u);
  EXPECT_EQ(leaf->ancestry[0], parent);
  EXPECT_EQ(leaf->ancestry[1], leaf);
  EXPECT_EQ(leaf->current, leaf);
  // The caller's copy is unchanged.
  EXPECT_TRUE(ctx.Modules().empty());
  EXPECT_EQ(ctx.Module(), nullptr);
  // Cancelling runs the leaf's Cleanup, which drops its references to itself and to the parent so
  // both can be freed.
  cancel();
}

// Checks the order at cancel: the context is marked done, callbacks run in the order registered,
// then modules are cleaned up in load order, and one failing clean-up does not stop the rest.
TEST_F(ContextTest, CancelRunsOnCancelThenCleanup) {
  auto [ctx, cancel] = NewContextWithCause(Context());
  ASSERT_TRUE(ctx.ModuleInstances().empty());
  ASSERT_TRUE(ctx.Modules().empty());
  bool saw_cancelled = false;
  // Registered through a copy: still runs on the root's cancel.
  auto register_through_copy = [&](Context copy) {
    // The context is captured by value because the parameter ends with this lambda, long before
    // the callback runs. The flag is captured by reference and outlives the cancel.
    copy.OnCancel([&, copy] {
      saw_cancelled = copy.Done();
      Trace().push_back("on_cancel:1");
    });
  };
  register_through_copy(ctx);
  for (const char* t : {"a", "b", "c"}) {
    // Builds {"text":"a"} for most leaves and {"text":"b","fail_cleanup":true} for the middle one,
    // so a clean-up follows the failing one.
    std::string raw = std::string(R"({"text":")") + t + R"(")" + (std::string(t) == "b" ? R"(,"fail_cleanup":true)" : "") + "}";
    ASSERT_TRUE(ctx.LoadModuleByID("ctxtest.leaves.leaf", json::Raw(raw)).ok());
  }
  // Registered after the modules were loaded, yet expected before their clean-up: callbacks come
  // first whatever the order of registration.
  ctx.OnCancel([] { Trace().push_back("on_cancel:2"); });
  Error cause = errors::New("shutting down");
  // Drops the three provisioning entries, so the comparison below sees only what cancel does.
  Trace().clear();
  // Static, so the hook can use it without a capture. It is cleared because a static keeps its
  // content if the test runs again in the same process.
  static std::string log;
  log.clear();
  StdLogHook previous = SetStdLogHook([](std::string_view line) { log.append(line).append("\n"); });
  cancel(cause);
  // Put back right after the cancel, so later log lines go to the earlier hook.
  SetStdLogHook(previous);
  EXPECT_TRUE(saw_cancelled);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Cause(), cause);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"on_cancel:1", "on_cancel:2", "cleanup:a", "cleanup:b", "cleanup:c"}));
  // One line for the failed clean-up; the others still ran.
  EXPECT_TRUE(log.starts_with("[ERROR] ctxtest.leaves.leaf (0x")) << log;
  // The digits after "0x" are not checked, so the line is matched by its start and its end.
  EXPECT_TRUE(log.ends_with("): cleanup: cleanup failed\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  // The plain form takes no cause, and the context then reports the standard cancellation error.
  auto [plain, plain_cancel] = NewContext(Context());
  plain_cancel();
  EXPECT_EQ(plain.Cause(), context::Canceled());
}

// Two contexts made separately each track their own modules, so cancelling one must leave the
// other's running.
TEST_F(ContextTest, ContextsDoNotShareTables) {
  auto [a, cancel_a] = NewContext(Context());
  auto [b, cancel_b] = NewContext(Context());
  ASSERT_TRUE(a.LoadModuleByID("ctxtest.leaves.leaf", json::Raw(R"({"text":"in-a"})")).ok());
  EXPECT_EQ(a.ModuleInstances().size(), 1u);
  EXPECT_TRUE(b.ModuleInstances().empty());
  Trace().clear();
  cancel_b();
  EXPECT_TRUE(Trace().empty());  // b's cancel does not clean up a's modules
  cancel_a();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"cleanup:in-a"}));
}

// A module that fails to provision or validate is cleaned up during the load and does not enter
// the instance table, so the later cancel finds nothing to clean up.
TEST_F(ContextTest, FailedProvisioningCleansUpOnce) {
  // In the second row the clean-up fails too. Its error is added after "; additionally, " and does
  // not replace the first one.
  struct Case {
    std::string raw, err;
  } cases[] = {
      {R"({"fail_provision":true})", "provision ctxtest.leaves.leaf: provision failed"},
      {R"({"fail_provision":true,"fail_cleanup":true})",
       "provision ctxtest.leaves.leaf: provision failed; additionally, cleanup: cleanup failed"},
      {R"({"fail_validate":true})", "ctxtest.leaves.leaf: invalid configuration: invalid"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = NewContext(Context());
    Trace().clear();
    auto r = ctx.LoadModuleByID("ctxtest.leaves.leaf", json::Raw(c.raw));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    // These leaves have no text, so the entries end at the colon.
    EXPECT_EQ(Trace(), (std::vector<std::string>{"provision:", "cleanup:"})) << c.raw;
    EXPECT_TRUE(ctx.ModuleInstances().empty());
    cancel();
    EXPECT_EQ(Trace().size(), 2u) << "cleaned up again at cancel: " << c.raw;
  }
}

// The first lookup provisions the app and fails. Later lookups return the stored error, whose text
// lacks the "provision ctxtest.app_fail:" part, and do not try again.
TEST_F(ContextTest, FailedAppsAreRemembered) {
  Config cfg;
  cfg.AppsRaw["ctxtest.app_fail"] = json::Raw(R"({"fail":true})");
  auto [ctx, cancel] = NewContext(Context(context::Background(), &cfg));
  auto first = ctx.App("ctxtest.app_fail");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "loading ctxtest.app_fail app module: provision ctxtest.app_fail: app broke");
  auto instance = As<CtxTestApp>(cfg.apps.at("ctxtest.app_fail"));  // it stays in the app table
  ASSERT_TRUE(instance);
  for (int i = 0; i < 2; ++i) {
    auto again = ctx.App("ctxtest.app_fail");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "loading ctxtest.app_fail app module: app broke");
    auto configured = ctx.AppIfConfigured("ctxtest.app_fail");
    EXPECT_EQ(configured.error().Message(), "loading ctxtest.app_fail app module: app broke");
  }
  // Five lookups were made, one at first and two in each of two rounds, but only the first
  // provisioned the app.
  EXPECT_EQ(instance->provisions, 1);
  cancel();
}

// Looking up a provisions it, which looks up b, which looks up a again. That inner lookup must
// return the unfinished a, or the two would call each other without end.
TEST_F(ContextTest, AppsAskingForEachOtherDoNotLoop) {
  Config cfg;
  cfg.AppsRaw["ctxtest.app_a"] = json::Raw(R"({"peer":"ctxtest.app_b"})");
  cfg.AppsRaw["ctxtest.app_b"] = json::Raw(R"({"peer":"ctxtest.app_a"})");
  auto [ctx, cancel] = NewContext(Context(context::Background(), &cfg));
  auto a = ctx.App("ctxtest.app_a");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto app_a = As<CtxTestApp>(*a);
  // The peer pointer is weak, so it must be locked. The configuration's app table is what still
  // holds the app.
  auto app_b = As<CtxTestApp>(app_a->peer_mod.lock());
  ASSERT_TRUE(app_b);
  EXPECT_EQ(app_b->peer_mod.lock(), *a);  // b got a while a was still being provisioned
  EXPECT_EQ(app_a->provisions, 1);
  EXPECT_EQ(app_b->provisions, 1);
  auto again = ctx.App("ctxtest.app_b");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, app_a->peer_mod.lock());
  // The raw members are released but stay named.
  EXPECT_TRUE(cfg.AppsRaw.at("ctxtest.app_a").empty());
  EXPECT_TRUE(cfg.AppsRaw.at("ctxtest.app_b").empty());
  EXPECT_EQ(cfg.apps.size(), 2u);
  cancel();
}

// AppIfConfigured finds only apps that are named in the configuration or already made, while App
// creates a missing one.
TEST_F(ContextTest, UnnamedAppsAndNotConfigured) {
  Config cfg;
  auto [ctx, cancel] = NewContext(Context(context::Background(), &cfg));
  auto nc = ctx.AppIfConfigured("ctxtest.app_unnamed");
  ASSERT_FALSE(nc.ok());
  // The message has a prefix with the app's ID, so the sentinel is matched through the wrapping
  // and not by comparing text.
  EXPECT_TRUE(errors::Is(nc.error(), ErrNotConfigured()));
  EXPECT_EQ(nc.error().Message(), "app module ctxtest.app_unnamed: module not configured");
  // App makes it with its defaults.
  auto made = ctx.App("ctxtest.app_unnamed");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // The same call as before now succeeds, because App has put the instance in the table although
  // the raw configuration never named it.
  auto now = ctx.AppIfConfigured("ctxtest.app_unnamed");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, *made);
  auto unknown = ctx.App("ctxtest.no_such_app");
  EXPECT_EQ(unknown.error().Message(), "loading ctxtest.no_such_app app module: unknown module: ctxtest.no_such_app");
  // Without a configuration nothing is configured.
  Context bare;
  EXPECT_TRUE(errors::Is(bare.AppIfConfigured("ctxtest.app_a").error(), ErrNotConfigured()));
  cancel();
}

// With an empty namespace the map keys are used as full module IDs, with nothing put in front.
TEST_F(ContextTest, AppsMapWithEmptyNamespace) {
  Config cfg;
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"apps":{"ctxtest.app_a":{},"ctxtest.app_b":{"peer":"ctxtest.app_a"}}})", cfg));
  auto [ctx, cancel] = NewContext(Context(context::Background(), &cfg));
  auto apps = ctx.LoadModule(cfg, &Config::AppsRaw);
  ASSERT_TRUE(apps.ok()) << apps.error().Message();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ(apps->at("ctxtest.app_a")->QuarnModule().ID.String(), "ctxtest.app_a");
  // Loading through the map also fills the configuration's app table, with the same instance and
  // not a second one.
  EXPECT_EQ(cfg.apps.at("ctxtest.app_a"), apps->at("ctxtest.app_a"));
  // Loading the field as a whole empties the map, unlike a lookup by App, which keeps the names
  // with empty values.
  EXPECT_TRUE(cfg.AppsRaw.empty());
  cancel();
}

// A plain struct is enough for LoadModule, which works from the field list. Each field here breaks
// one rule, and unlisted breaks it by being absent from that list.
struct BadTags {
  json::Raw no_ns;
  json::Raw malformed;
  json::Raw single;
  std::vector<json::Raw> list;
  std::vector<std::vector<json::Raw>> lists;
  json::Raw unlisted;
  QUARN_JSON_FIELDS(BadTags, QUARN_MODULE_FIELD(no_ns, "no_ns", "inline_key=kind"),
                    QUARN_MODULE_FIELD(malformed, "malformed", "namespace=x oops"),
                    QUARN_MODULE_FIELD(single, "single", "namespace=ctxtest.leaves"),
                    QUARN_MODULE_FIELD(list, "list", "namespace=ctxtest.leaves"),
                    QUARN_MODULE_FIELD(lists, "lists", "namespace=ctxtest.leaves"))
};

// Mistakes in tags end the process with exit code 1 and do not return an error. The fields hold no
// JSON, so the tag must be judged before the content.
TEST_F(ContextTest, ProgrammingErrorsAreFatal) {
  // This style starts the test binary afresh for each death check, which avoids trouble from
  // forking while other threads run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::function<void()> fn;
    // A regular expression matched against the child's error output, hence the escaped parentheses
    // around "pair 1". Pairs count from zero, so "oops" after "namespace=x" is pair 1.
    std::string want;
  } cases[] = {
      {[] { BadTags b; (void)Context().LoadModule(b, &BadTags::no_ns); },
       "missing 'namespace' key in struct tag on field no_ns"},
      {[] { BadTags b; (void)Context().LoadModule(b, &BadTags::malformed); },
       "malformed tag on field malformed: missing key in 'oops' \\(pair 1\\)"},
      {[] { BadTags b; (void)Context().LoadModule(b, &BadTags::single); },
       "unable to determine module name without inline_key when type is not a ModuleMap"},
      {[] { BadTags b; (void)Context().LoadModule(b, &BadTags::list); },
       "unable to determine module name without inline_key because type is not a ModuleMap"},
      {[] { BadTags b; (void)Context().LoadModule(b, &BadTags::lists); },
       "unable to determine module name without inline_key because type is not a ModuleMap"},
      {[] { BadTags b; (void)Context().LoadModule(b, &BadTags::unlisted); },
       "field .* does not exist in BadTags"},
  };
  // The function runs in a child process, so its exit does not end the test run.
  for (const auto& c : cases) EXPECT_EXIT(c.fn(), testing::ExitedWithCode(1), c.want);
}

}  // namespace
}  // namespace quarn
