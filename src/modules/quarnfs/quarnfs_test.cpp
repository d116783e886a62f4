/*
 * Loads the app from JSON and watches its effect through the configuration's table, both while it
 * is provisioned and after the context is cancelled. A stub file system whose errors carry its tag
 * shows which instance a name leads to.
 */
#include "modules/quarnfs/quarnfs.h"

#include <gtest/gtest.h>

#include <mutex>

namespace quarnfs {
namespace {

class TestFS final : public quarn::Module, public fs::FS {
 public:
  std::string tag;
  QUARN_JSON_FIELDS(TestFS, QUARN_FIELD(tag, "tag"))
  quarn::ModuleInfo QuarnModule() const override {
    return {"quarn.fs.fstest", [] { return std::make_shared<TestFS>(); }};
  }
  // Opening fails by design, and the message identifies the instance: tag "A" and name "x" give
  // "A:x".
  Result<std::shared_ptr<fs::File>> Open(std::string_view name) override { return Errorf("%s:%s", tag, name); }
};

TEST(FilesystemsApp, RegistersWhileProvisionedAndUnregistersOnUnload) {
  static std::once_flag once;
  std::call_once(once, [] { quarn::RegisterModule(TestFS{}); });
  quarn::Config cfg;
  auto [ctx, cancel] = quarn::NewContext(quarn::Context(context::Background(), &cfg));
  // Taken before the app loads: the table is keyed by &cfg, so Provision fills this same one.
  // Holding it here keeps it readable after cancel drops it from the map.
  auto table = ConfigFileSystems(ctx);
  // Gives the third entry, which has no file_system, a name to remove.
  table->Register("gone", std::make_shared<TestFS>());
  auto mod = ctx.LoadModuleByID("quarn.filesystems", json::Raw(R"({"filesystems":[
      {"name":"assets","file_system":{"backend":"fstest","tag":"A"}},
      {"name":"default","file_system":{"backend":"fstest","tag":"D"}},
      {"name":"gone"}]})"));
  ASSERT_TRUE(mod.ok()) << mod.error().Message();
  EXPECT_EQ(ConfigFileSystems(ctx), table);

  auto [assets, ok] = table->Get("assets");
  ASSERT_TRUE(ok);
  EXPECT_EQ(assets->Open("x").error().Message(), "A:x");
  EXPECT_EQ(table->Default()->Open("y").error().Message(), "D:y");
  EXPECT_FALSE(table->Get("gone").second);  // an entry without file_system unregisters

  cancel();  // unloads: every name is unregistered, "default" is the OS again
  EXPECT_FALSE(table->Get("assets").second);
  EXPECT_EQ(table->Default(), fs::DefaultFS());
}

TEST(FilesystemsApp, BadModuleFails) {
  // With no configuration this uses the shared table, but loading fails before Register is
  // reached, so "a" is not left behind in it.
  auto [ctx, cancel] = quarn::NewContext(quarn::Context());
  auto mod = ctx.LoadModuleByID("quarn.filesystems",
                                json::Raw(R"({"filesystems":[{"name":"a","file_system":{"backend":"nope"}}]})"));
  ASSERT_FALSE(mod.ok());
  EXPECT_NE(mod.error().Message().find("loading file system module: "), std::string::npos) << mod.error().Message();
  cancel();
}

}  // namespace
}  // namespace quarnfs
