/*
 * Runs whole configuration documents through Load, changeConfig and Validate, using fake apps that
 * append each successful start, stop and cleanup to one global event list. The tests compare that
 * list, the stored document, the active Context and the autosave file with what they expect. The
 * fixture points the configuration and data directories at a temporary directory, stops whatever
 * still runs and empties the list before a test body begins. A test that loads a first document as
 * background calls TakeEvents again, so that it compares just the events of the step it is about.
 */
#include "quarn/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "quarn/admin.h"
#include "quarn/config_tree.h"
#include "platform/testsupport/temp_dir.h"

namespace quarn {
namespace {

std::mutex g_mu;
// Global because the apps are created by a factory inside the code under test, so a test holds no
// instance to ask. Guarded by g_mu.
std::vector<std::string> g_events;

void Record(std::string e) {
  std::lock_guard lock(g_mu);
  g_events.push_back(std::move(e));
}

std::vector<std::string> TakeEvents() {
  std::lock_guard lock(g_mu);
  auto out = std::move(g_events);
  // A moved-from vector has an unspecified content, so the clear is what guarantees an empty list
  // for the next step.
  g_events.clear();
  return out;
}

// An app that records its lifecycle and fails where told.
class LcTestApp : public Module, public App, public CleanerUpper {
 public:
  bool fail_start = false;
  int tag = 0;
  // Not a JSON field: the factory sets it through the constructor, so events carry the name the
  // app was registered under.
  std::string id;
  QUARN_JSON_FIELDS(LcTestApp, QUARN_FIELD(fail_start, "fail_start", json::OmitEmpty),
                    QUARN_FIELD(tag, "tag", json::OmitEmpty))
  LcTestApp() = default;
  explicit LcTestApp(std::string i) : id(std::move(i)) {}
  ModuleInfo QuarnModule() const override {
    // The lambda captures this copy and not the object, which is a temporary at registration and
    // gone by the time the factory runs.
    std::string i = id;
    return {i, [i] { return std::make_shared<LcTestApp>(i); }};
  }
  Error Start() override {
    // Fails before recording, so a refused start leaves no "start" event.
    if (fail_start) return errors::New("refused");
    Record("start " + id);
    return {};
  }
  Error Stop() override {
    Record("stop " + id);
    return {};
  }
  Error Cleanup() override {
    Record("cleanup " + id);
    return {};
  }
};

// Atomic because the pulls are counted while the test thread sleeps and later reads the number.
std::atomic<int> g_pulls{0};

// A loader that fails its first two pulls, then gives a document.
class LcTestLoader : public Module, public ConfigLoader {
 public:
  std::string doc;
  QUARN_JSON_FIELDS(LcTestLoader, QUARN_FIELD(doc, "doc", json::OmitEmpty))
  ModuleInfo QuarnModule() const override {
    return {"quarn.config_loaders.lctest", [] { return std::make_shared<LcTestLoader>(); }};
  }
  Result<std::string> LoadConfig(Context) override {
    // Pulls 1 and 2 fail and pull 3 returns the document.
    if (++g_pulls <= 2) return errors::New("not yet");
    return doc;
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Module registration is global to the process, so it is done once even when the suite is set
    // up again in a repeated run.
    static std::once_flag once;
    std::call_once(once, [] {
      for (const char* id : {"lctest_a", "lctest_b", "lctest_c"}) RegisterModule(LcTestApp(id));
      RegisterModule(LcTestLoader());
    });
  }
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // Both variables must be set before RecomputeDirectoryDefaults, or the autosave path would
    // still point outside the temporary directory.
    setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    RecomputeDirectoryDefaults();
    (void)Stop();
    TakeEvents();
  }
  void TearDown() override {
    (void)Stop();
  }
  static std::string Doc(const std::string& apps, const std::string& extra = "") {
    // extra is spliced into the admin object right after "disabled":true, so it must begin with a
    // comma. With apps "{}" and extra ,"config":{"persist":false} the result is
    // {"admin":{"disabled":true,"config":{"persist":false}},"apps":{}}.
    return R"({"admin":{"disabled":true)" + extra + R"(},"apps":)" + apps + "}";
  }
  testsupport::TempDir tmp_{"quarn-lifecycle"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(LifecycleTest, FailedStartStopsStartedAppsAndKeepsPrevious) {
  ASSERT_FALSE(Load(Doc(R"({"lctest_a":{"tag":1}})"), false));
  const std::string before = CurrentConfigJSON();
  TakeEvents();

  // lctest_a and lctest_b start (map order), lctest_c refuses.
  Error err = Load(Doc(R"({"lctest_a":{"tag":2},"lctest_b":{},"lctest_c":{"fail_start":true}})"), false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("lctest_c app module: start: refused"), std::string::npos) << err.Message();
  auto ev = TakeEvents();
  std::vector<std::string> want = {"start lctest_a", "start lctest_b", "stop lctest_a", "stop lctest_b"};
  // Cleanup events may follow the stops, so the size is a lower bound and just the first four
  // events are compared.
  ASSERT_GE(ev.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(ev.begin(), ev.begin() + 4), want);
  // The failed configuration's modules are cleaned up; the running one is untouched.
  EXPECT_EQ(CurrentConfigJSON(), before);
  std::string tree;
  // The raw tree must be rolled back too: the failed document had tag 2, and the read gives 1 with
  // the final line feed.
  ASSERT_FALSE(readConfig("/config/apps/lctest_a/tag", tree));
  EXPECT_EQ(tree, "1\n");
  EXPECT_EQ(ActiveContext().cfg()->apps.count("lctest_a"), 1u);
}

TEST_F(LifecycleTest, FailedFinishStopsStartedApps) {
  // The unregistered loader module fails after the apps have started, which is why a start comes
  // before the stop and the cleanup.
  Error err = Load(Doc(R"({"lctest_a":{}})", R"(,"config":{"load":{"module":"not_registered"}})"), false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("loading config loader module"), std::string::npos) << err.Message();
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start lctest_a", "stop lctest_a", "cleanup lctest_a"}));
  // No configuration ran before this one, so the failure leaves a zero Context.
  EXPECT_EQ(ActiveContext().cfg(), nullptr);
}

TEST_F(LifecycleTest, LoaderRetriesAfterFailedPulls) {
  g_pulls = 0;
  const std::string pulled = Doc(R"({"lctest_b":{}})");
  std::string loader = R"(,"config":{"load_delay":"20ms","load":{"module":"lctest","doc":)";
  std::string quoted;
  // The pulled document travels as a string inside the outer document, so its quotes must be
  // escaped.
  json::AppendString(quoted, pulled);
  loader += quoted + "}}";
  ASSERT_FALSE(Load(Doc(R"({"lctest_a":{}})", loader), false));
  bool applied = false;
  // Polls for at most about 200 * 10 ms = 2 s, well above a few load delays of 20 ms.
  for (int i = 0; i < 200 && !applied; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    applied = CurrentConfigJSON() == pulled;
  }
  EXPECT_TRUE(applied) << "the loader keeps pulling after failures";
  EXPECT_GE(g_pulls.load(), 3);
}

TEST_F(LifecycleTest, UnchangedForcedAndReplaced) {
  const std::string doc = Doc(R"({"lctest_a":{}})");
  ASSERT_FALSE(Load(doc, false));
  TakeEvents();
  // Other member order and spacing: the same document.
  EXPECT_TRUE(errors::Is(changeConfig("POST", "/config", R"({ "apps":{"lctest_a":{}}, "admin":{"disabled":true}})", "", false),
                         ErrConfigUnchanged()));
  // An unchanged document is refused before any app is started or stopped.
  EXPECT_TRUE(TakeEvents().empty());
  ASSERT_FALSE(Load(doc, true));
  // The new configuration starts before the previous one stops.
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start lctest_a", "stop lctest_a", "cleanup lctest_a"}));
}

TEST_F(LifecycleTest, IndexAndIfMatch) {
  ASSERT_FALSE(Load(Doc(R"({"lctest_a":{"@id":"x"},"lctest_b":{"@id":7}})"), false));
  std::string path;
  ASSERT_TRUE(LookupConfigID("x", path));
  EXPECT_EQ(path, "/config/apps/lctest_a");
  // A numeric "@id" is indexed under its text form, so 7 is found as "7".
  ASSERT_TRUE(LookupConfigID("7", path));

  struct Case {
    std::string doc, err;
  };
  std::vector<Case> bad = {
      {Doc(R"({"lctest_a":{"@id":"x"},"lctest_b":{"@id":"x"}})"), "duplicate ID 'x' found at"},
      {Doc(R"({"lctest_a":{"@id":{}}})"), "/config/apps/lctest_a: @id field must be a string or number"},
      {Doc(R"({"lctest_a":{"@id":null}})"), "@id field must be a string or number"},
  };
  // Each rejected document must leave the tree byte for byte as it was.
  const std::string before = CurrentConfigJSON();
  for (const auto& c : bad) {
    Error err = changeConfig("POST", "/config", c.doc, "", false);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    ASSERT_NE(AsAPIError(err), nullptr);
    EXPECT_EQ(AsAPIError(err)->HTTPStatus, 400);
    std::string tree;
    ASSERT_FALSE(readConfig("/config", tree));
    EXPECT_EQ(tree, before + "\n");
  }

  std::string cur;
  ASSERT_FALSE(readConfig("/config/apps", cur));
  // The hash covers the bytes as readConfig wrote them, with the final line feed.
  const std::string tag = makeEtag("/config/apps", configHash(cur));
  // Takes the 16 hash characters after the first space, which leaves out the path and the closing
  // quote.
  const std::string inner = tag.substr(tag.find(' ') + 1, 16);
  // A well-formed tag with another hash gives 412, while the tag without its quotes gives 400.
  Error stale = changeConfig("PATCH", "/config/apps/lctest_a/tag", "3", "\"/config/apps 0000000000000000\"", false);
  ASSERT_NE(AsAPIError(stale), nullptr);
  EXPECT_EQ(AsAPIError(stale)->HTTPStatus, 412);
  Error unquoted = changeConfig("POST", "/config/apps/lctest_a/tag", "3", "/config/apps " + inner, false);
  ASSERT_NE(AsAPIError(unquoted), nullptr);
  EXPECT_EQ(AsAPIError(unquoted)->HTTPStatus, 400);
  // The tag names a parent of the changed path. It still matches here because the two rejected
  // attempts changed nothing.
  EXPECT_FALSE(changeConfig("POST", "/config/apps/lctest_a/tag", "3", "\"/config/apps " + inner + "\"", false));
  EXPECT_EQ(changeConfig("GET", "/config", "", "", false).Message(), "method not allowed");
}

TEST_F(LifecycleTest, AutosaveModeNullAndPersistFalse) {
  const std::string path = ConfigAutosavePath();
  ASSERT_FALSE(path.empty());
  ASSERT_FALSE(Load(Doc(R"({"lctest_a":{"@id":"keep"}})"), false));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(path);
  std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("\"@id\":\"keep\""), std::string::npos) << "autosave keeps the IDs";

  // Removed first, so that a file found after the next loads could come only from them.
  std::filesystem::remove(path);
  ASSERT_FALSE(Load("null", false));
  EXPECT_FALSE(std::filesystem::exists(path)) << "null is not autosaved";
  ASSERT_FALSE(Load(Doc("{}", R"(,"config":{"persist":false})"), false));
  EXPECT_FALSE(std::filesystem::exists(path)) << "persist false";
}

TEST_F(LifecycleTest, ValidateDoesNotStart) {
  auto cfg = std::make_shared<Config>();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"apps":{"lctest_a":{}}})", *cfg));
  EXPECT_FALSE(Validate(cfg));
  // A lone cleanup shows that the app was provisioned and unloaded without being started.
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"cleanup lctest_a"}));
  auto bad = std::make_shared<Config>();
  // Decoding accepts the unknown app name, so the failure has to come from Validate.
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"apps":{"nope_not_registered":{}}})", *bad));
  EXPECT_TRUE(Validate(bad));
}

TEST_F(LifecycleTest, LastConfigMatches) {
  SetLastConfig("/etc/quarn/site.json", "", nullptr);
  EXPECT_TRUE(lastConfigMatches("/etc/quarn/site.json", ""));
  EXPECT_TRUE(lastConfigMatches("/other/dir/site.json", ""));  // same file name
  EXPECT_FALSE(lastConfigMatches("/etc/quarn/other.json", ""));
  EXPECT_FALSE(lastConfigMatches("/etc/quarn/site.json", "quarnfile"));
  ClearLastConfigIfDifferent("/etc/quarn/site.json", "");
  EXPECT_EQ(std::get<0>(getLastConfig()), "/etc/quarn/site.json");
  // Empty arguments differ from the remembered file, so the entry is cleared.
  ClearLastConfigIfDifferent("", "");
  EXPECT_EQ(std::get<0>(getLastConfig()), "");
}

}  // namespace
}  // namespace quarn
