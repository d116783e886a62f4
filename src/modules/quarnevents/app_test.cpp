/*
 * Checks subscribing, delivery, placeholders, logging and provisioning of the events app against
 * handlers that write down what they saw. The fixture gives each test a new App and Recorder and
 * points the globals at them, because modules built by a registered factory have no other way to
 * reach them. Most tests subscribe, call Start, emit and then compare the recorded calls. Events
 * that need an origin are emitted from inside a module's Provision, the others straight from the
 * test.
 */
#include "modules/quarnevents/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"
#include "quarn/replacer.h"

namespace quarnevents {
namespace {

// Records what it saw and answers with a configured error.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(s));
  }
};

// Records "label:name|module|k" as resolved by the replacer in the handler's context, with "-" for
// a part that is empty or unknown. It then returns the configured error, which lets a test choose
// between success, a plain failure and an abort.
class LabelHandler final : public Handler {
 public:
  LabelHandler(Recorder* r, std::string label, Error ret = {}) : r_(r), label_(std::move(label)), ret_(std::move(ret)) {}
  Error Handle(const context::Context& ctx, quarn::Event e) override {
    std::string seen;
    if (const std::any* v = ctx.Value(quarn::ReplacerCtxKey())) {
      if (auto* p = std::any_cast<std::shared_ptr<quarn::Replacer>>(v)) {
        seen = (*p)->ReplaceAll("{event.name}|{event.module}|{event.data.k}", "-");
      }
    }
    r_->Add(label_ + ":" + seen);
    // Event is passed by value but the map is shared, so this write reaches later handlers and the
    // emitter.
    if (e.Data) (*e.Data)["touched"] = std::string(label_);
    return ret_;
  }

 private:
  Recorder* r_;
  std::string label_;
  Error ret_;
};

// Modules of the test: an origin that emits while it is provisioned, and a handler
// module for configured subscriptions.
App* g_app = nullptr;
quarn::Event g_last;
std::map<std::string, std::any> g_data;
Recorder* g_rec = nullptr;

class EmitterModule final : public quarn::Module, public quarn::Provisioner {
 public:
  std::string name;
  QUARN_JSON_FIELDS(EmitterModule, QUARN_FIELD(name, "name"))
  quarn::ModuleInfo QuarnModule() const override {
    return {"evtest.issuance.acme", [] { return std::make_shared<EmitterModule>(); }};
  }
  Error Provision(quarn::Context ctx) override {
    // Emitting with the context given to Provision is what makes this module the event's origin.
    // The result goes to g_last because Provision can return only an error.
    g_last = g_app->Emit(ctx, name, g_data);
    return {};
  }
};

// Is created from JSON by the module loader, so it records through g_rec instead of a constructor
// argument.
class RecordHandlerModule final : public quarn::Module, public Handler {
 public:
  std::string label;
  QUARN_JSON_FIELDS(RecordHandlerModule, QUARN_FIELD(label, "label"))
  quarn::ModuleInfo QuarnModule() const override {
    return {"events.handlers.evtest_record", [] { return std::make_shared<RecordHandlerModule>(); }};
  }
  Error Handle(const context::Context&, quarn::Event e) override {
    g_rec->Add(label + ":" + e.Name());
    return {};
  }
};

class MemWriter final : public logger::Writer {
 public:
  errors::Error Write(std::string_view p) override {
    std::lock_guard<std::mutex> l(mu);
    out.append(p);
    return {};
  }
  std::mutex mu;
  std::string out;
};

// Builds a logger that writes JSON to memory and drops entries below min, so a test can both read
// the output and control what ShouldEmit sees as enabled.
logger::Logger TestLogger(std::shared_ptr<MemWriter> w, logger::Level min) {
  return logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()), w, min));
}

class EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // The registry outlives the suite, and gtest can run this setup again when tests are repeated,
    // so the guard keeps the modules from being registered twice.
    std::call_once(once, [] {
      quarn::RegisterModule(EmitterModule{});
      quarn::RegisterModule(RecordHandlerModule{});
    });
  }
  void SetUp() override {
    g_rec = &rec;
    g_app = &app;
    // Gives {event.data.k} the value "v" for events sent through EmitterModule.
    g_data = {{"k", std::string("v")}};
    // This app is used without Provision, which is where the logger is otherwise set.
    app.SetLogger(logger::Logger());
  }
  // Emits name as the module evtest.issuance.acme.
  quarn::Event EmitFromModule(const std::string& name) {
    auto [ctx, cancel] = quarn::NewContext(quarn::Context());
    auto r = ctx.LoadModuleByID("evtest.issuance.acme", json::Raw(R"({"name":")" + name + R"("})"));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    cancel();
    return g_last;
  }
  std::shared_ptr<Handler> H(std::string label, Error ret = {}) {
    return std::make_shared<LabelHandler>(&rec, std::move(label), std::move(ret));
  }
  Recorder rec;
  App app;
};

// With seven matching subscriptions, the expected order is the exact name first, from the full
// module ID up to any module, and then the same climb for every-event handlers. The decoys cover a
// module name that is a mere string prefix ("evtes"), another event name and a different letter
// case.
TEST_F(EventsTest, DeliveryOrderFollowsNameThenEveryEventAndModuleAncestry) {
  struct Sub {
    std::vector<std::string> events, modules;
    std::string label;
  };
  // Subscribed in an order unlike the delivery order, and with decoys that must not match.
  const std::vector<Sub> subs = {
      {{}, {}, "any/any"},
      {{"cert_obtained"}, {}, "name/any"},
      {{}, {"evtest"}, "any/evtest"},
      {{"cert_obtained"}, {"evtest.issuance"}, "name/evtest.issuance"},
      {{"cert_obtained"}, {"evtest"}, "name/evtest"},
      {{"cert_obtained"}, {"evtest.issuance.acme"}, "name/evtest.issuance.acme"},
      {{}, {"evtest.issuance.acme"}, "any/evtest.issuance.acme"},
      {{"cert_obtained"}, {"evtes"}, "decoy-prefix"},
      {{"cert_failed"}, {}, "decoy-name"},
      {{"Cert_Obtained"}, {}, "decoy-case"},
  };
  for (const Sub& s : subs) {
    Subscription sub;
    sub.Events = s.events;
    sub.Modules = s.modules;
    sub.Handlers = {H(s.label)};
    ASSERT_FALSE(app.Subscribe(sub));
  }
  ASSERT_FALSE(app.Start());

  quarn::Event e = EmitFromModule("cert_obtained");
  const std::vector<std::string> want = {
      "name/evtest.issuance.acme:cert_obtained|evtest.issuance.acme|v",
      "name/evtest.issuance:cert_obtained|evtest.issuance.acme|v",
      "name/evtest:cert_obtained|evtest.issuance.acme|v",
      "name/any:cert_obtained|evtest.issuance.acme|v",
      "any/evtest.issuance.acme:cert_obtained|evtest.issuance.acme|v",
      "any/evtest:cert_obtained|evtest.issuance.acme|v",
      "any/any:cert_obtained|evtest.issuance.acme|v",
  };
  EXPECT_EQ(rec.calls, want);
  EXPECT_FALSE(e.Aborted);
  EXPECT_EQ(e.Name(), "cert_obtained");
  EXPECT_EQ(e.OriginID(), "evtest.issuance.acme");
  // The data map is shared: the last handler's change is seen by the emitter.
  ASSERT_TRUE(e.Data);
  EXPECT_EQ(std::any_cast<std::string>(e.Data->at("touched")), "any/any");
}

// The table is searched for "MixedCase", so only "exact" runs, although the event it receives is
// already named "mixedcase". The two dashes stand for the missing origin and the missing data key.
TEST_F(EventsTest, EventRecordLowerCasesNameButMatchesAsPassed) {
  ASSERT_FALSE(app.On("MixedCase", H("exact")));
  ASSERT_FALSE(app.On("mixedcase", H("lower")));
  ASSERT_FALSE(app.Start());
  quarn::Event e = app.Emit(quarn::Context(), "MixedCase", {});
  EXPECT_EQ(e.Name(), "mixedcase");
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], "exact:mixedcase|-|-");
}

TEST_F(EventsTest, AbortStopsDeliveryIncludingEveryEventHandlers) {
  // Wrapping with %w checks that the abort is found through errors::Is and that the wrapper's own
  // message is kept in Aborted.
  Error wrapped = Errorf("refusing: %w", ErrEventAborted());
  ASSERT_FALSE(app.On("stopping", H("first", errors::New("plain failure"))));
  ASSERT_FALSE(app.On("stopping", H("second", wrapped)));
  ASSERT_FALSE(app.On("stopping", H("third")));
  ASSERT_FALSE(app.On("", H("every")));
  ASSERT_FALSE(app.Start());
  quarn::Event e = app.Emit(quarn::Context(), "stopping", {});
  ASSERT_EQ(rec.calls.size(), 2u);  // a plain error does not stop delivery; the abort does
  EXPECT_TRUE(rec.calls[0].starts_with("first:"));
  EXPECT_TRUE(rec.calls[1].starts_with("second:"));
  EXPECT_TRUE(errors::Is(e.Aborted, ErrEventAborted()));
  EXPECT_EQ(e.Aborted.Message(), "refusing: event aborted");
}

TEST_F(EventsTest, CancelledContextStopsDelivery) {
  ASSERT_FALSE(app.On("x", H("never")));
  ASSERT_FALSE(app.Start());
  auto [std_ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before Emit, so the check ahead of the first handler already stops delivery.
  // Cancellation is not an abort, and Aborted stays empty.
  cancel();
  quarn::Event e = app.Emit(quarn::Context(std_ctx, nullptr), "x", {});
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(e.Aborted);
}

TEST_F(EventsTest, SubscribeAfterStartIsRefused) {
  ASSERT_FALSE(app.Start());
  Error err = app.On("x", H("late"));
  EXPECT_EQ(err.Message(), "events already started; new subscriptions closed");
}

// Without subscriptions the log level alone decides. At info level Emit returns early with a
// usable event and writes nothing; at debug level it logs the event. Both apps share one writer,
// and the emptiness check between them shows that the later matches come from the second app.
TEST_F(EventsTest, ShouldEmitAndLogging) {
  auto w = std::make_shared<MemWriter>();
  app.SetLogger(TestLogger(w, logger::Level::kInfo));
  ASSERT_FALSE(app.Start());
  EXPECT_FALSE(app.ShouldEmit("anything"));
  auto repl = quarn::NewEmptyReplacer();
  quarn::Context ctx = quarn::Context().WithValue(quarn::ReplacerCtxKey(), repl);
  quarn::Event e = app.Emit(ctx, "quiet", {});
  EXPECT_EQ(e.Name(), "quiet");
  EXPECT_FALSE(e.ID().IsNil());
  EXPECT_TRUE(w->out.empty());

  App dbg;
  dbg.SetLogger(TestLogger(w, logger::Level::kDebug));
  ASSERT_FALSE(dbg.Start());
  EXPECT_TRUE(dbg.ShouldEmit("anything"));
  quarn::Event e2 = dbg.Emit(quarn::Context(), "loud", {{"k", std::string("v")}});
  EXPECT_NE(w->out.find(R"("msg":"event")"), std::string::npos) << w->out;
  EXPECT_NE(w->out.find(R"("name":"loud")"), std::string::npos) << w->out;
  EXPECT_NE(w->out.find(R"("id":")" + e2.ID().String() + "\""), std::string::npos) << w->out;
  // A default context has no module, so the origin is logged as an empty string.
  EXPECT_NE(w->out.find(R"("origin":"")"), std::string::npos) << w->out;
  EXPECT_NE(w->out.find(R"("data":{"k":"v"})"), std::string::npos) << w->out;
}

TEST_F(EventsTest, Placeholders) {
  auto data = std::make_shared<quarn::EventData>(quarn::EventData{{"n", 7}});
  auto id = uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(id.ok());
  // This event has a fixed ID and time for the CloudEvent checks. It is separate from the one
  // emitted below, whose ID is random and whose time is the current one.
  quarn::Event e = quarn::MakeEventForTest(*id, timeutil::Time::UnixMilli(1500), "tick", nullptr, data);
  App a;
  a.SetLogger(logger::Logger());
  std::string seen;
  class Capture final : public Handler {
   public:
    explicit Capture(std::string* out) : out_(out) {}
    Error Handle(const context::Context& ctx, quarn::Event) override {
      // The context value is used without a null check because Emit puts a replacer into the
      // context before it calls a handler.
      auto r = std::any_cast<std::shared_ptr<quarn::Replacer>>(*ctx.Value(quarn::ReplacerCtxKey()));
      *out_ = r->ReplaceAll("{event.time_unix} {event.data.n} {event.data.missing} {event.data} {event.nope}", "?");
      return {};
    }
    std::string* out_;
  };
  ASSERT_FALSE(a.On("tick", std::make_shared<Capture>(&seen)));
  ASSERT_FALSE(a.Start());
  a.Emit(quarn::Context(), "tick", {{"n", 7}});
  // time_unix of a fresh event is now; the record form is checked below.
  EXPECT_TRUE(seen.ends_with(" 7 ? {\"n\":7} ?")) << seen;

  quarn::CloudEvent ce = e.ToCloudEvent();
  EXPECT_EQ(ce.ID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(ce.Source, "quarn");
  EXPECT_EQ(ce.SpecVersion, "1.0");
  // 1500 ms after the epoch is 1.5 seconds, and the format drops trailing zeros of the fraction.
  EXPECT_EQ(ce.Time, "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(ce.Data.bytes(), R"({"n":7})");
  EXPECT_EQ(ce.DataContentType, "application/json");
  EXPECT_EQ(e.Timestamp().UnixMilli(), 1500);
}

// Emit must not change the replacer it finds in the context: other tasks read it at
// the same time.
TEST_F(EventsTest, EmitDoesNotRaceWithReplacerReaders) {
  std::atomic<int> handled{0};
  class Count final : public Handler {
   public:
    explicit Count(std::atomic<int>* n) : n_(n) {}
    Error Handle(const context::Context& ctx, quarn::Event e) override {
      auto r = std::any_cast<std::shared_ptr<quarn::Replacer>>(*ctx.Value(quarn::ReplacerCtxKey()));
      // Matches only if the handler's replacer knows both the event, such as "e0", and the value
      // of the context's replacer, giving "e0/yes".
      if (r->ReplaceAll("{event.name}/{shared}", "") == e.Name() + "/yes") n_->fetch_add(1);
      return {};
    }
    std::atomic<int>* n_;
  };
  ASSERT_FALSE(app.On("", std::make_shared<Count>(&handled)));
  ASSERT_FALSE(app.Start());
  auto shared = quarn::NewReplacer();
  shared->Set("shared", std::string("yes"));
  quarn::Context ctx = quarn::Context().WithValue(quarn::ReplacerCtxKey(), shared);

  constexpr int kEmitters = 4, kReaders = 4, kRounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // The shared replacer must not learn event names: {event.name} has to resolve to nothing,
        // leaving just "yes".
        if (shared->ReplaceAll("{shared}{event.name}", "") != "yes") bad_reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> emitters;
  for (int i = 0; i < kEmitters; ++i) {
    emitters.emplace_back([&, i] {
      for (int k = 0; k < kRounds; ++k) app.Emit(ctx, "e" + std::to_string(i), {});
    });
  }
  // Emitters are joined before stop is set, so the readers keep running for as long as events are
  // sent.
  for (auto& t : emitters) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  // The handler is subscribed to every event, so 4 emitters with 2000 rounds must give 8000
  // matching calls.
  EXPECT_EQ(handled.load(), kEmitters * kRounds);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_FALSE(shared->Get("event.name").has_value());
}

TEST_F(EventsTest, ProvisionFromJSON) {
  struct Case {
    std::string json;
    std::string err;  // "" = success
    bool should_emit_x;
  };
  // The third case has no handlers key, which is accepted: Start still makes a table entry for
  // "x", so ShouldEmit is true although nothing will be called. The second has an empty list and
  // fails, and the fourth names a handler that is not registered.
  const std::vector<Case> cases = {
      {R"({"subscriptions":[{"events":["x"],"handlers":[{"handler":"evtest_record","label":"L"}]}]})", "", true},
      {R"({"subscriptions":[{"events":["x"],"handlers":[]}]})", "no handlers defined", false},
      {R"({"subscriptions":[{"events":["x"]}]})", "", true},
      {R"({"subscriptions":[{"handlers":[{"handler":"nope"}]}]})", "loading event subscriber modules:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto [ctx, cancel] = quarn::NewContext(quarn::Context());
    auto m = ctx.LoadModuleByID("events", json::Raw(c.json));
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.error().Message().find(c.err), std::string::npos) << m.error().Message();
      cancel();
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().Message();
    auto app_ptr = std::dynamic_pointer_cast<App>(*m);
    ASSERT_TRUE(app_ptr);
    app_ptr->SetLogger(logger::Logger());
    ASSERT_FALSE(app_ptr->Start());
    EXPECT_EQ(app_ptr->ShouldEmit("x"), c.should_emit_x);
    EXPECT_FALSE(app_ptr->ShouldEmit("y"));
    app_ptr->Emit(quarn::Context(), "x", {});
    cancel();
  }
  // Two cases get as far as Emit, but only the first has a handler, hence a single call.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"L:x"});
}

}  // namespace
}  // namespace quarnevents
