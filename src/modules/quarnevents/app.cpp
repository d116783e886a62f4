/*
 * Turns subscriptions into a lookup table and delivers emitted events from it, on the thread that
 * calls Emit. Provision loads the configured handler modules, Start files them through Subscribe
 * into subscriptions_, and started_ then closes the table to Subscribe and On. Emit builds the
 * event, looks up its name and its origin module in the table and runs the handlers it finds until
 * one aborts or the context is done. Emit and ShouldEmit read the table without a lock, so
 * subscribing must be over before other threads emit.
 */
#include "modules/quarnevents/app.h"

#include <cctype>
#include <cstdio>

#include "platform/errors/errorf.h"
#include "quarn/replacer.h"

namespace quarnevents {

const Error& ErrEventAborted() {
  static const Error err = errors::New("event aborted");
  return err;
}

quarn::ModuleInfo App::QuarnModule() const {
  return {"events", [] { return std::make_shared<App>(); }};
}

// Only loads handlers; the table is emptied here and filled from Subscriptions in Start. A handler
// added with On before this call is therefore dropped. The first module that fails to load ends
// provisioning with its error.
Error App::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  subscriptions_.clear();
  for (Subscription& sub : Subscriptions) {
    if (!sub.HandlersRaw.has_value()) continue;
    for (const json::Raw& raw : *sub.HandlersRaw) {
      auto inl = quarn::getModuleNameInline("handler", raw);
      if (!inl.ok()) return Errorf("loading event subscriber modules: %v", inl.error());
      // The inline name becomes the last part of the module ID: "evtest_record" loads
      // "events.handlers.evtest_record", with the remaining JSON as its configuration.
      auto mod = ctx.LoadModuleByID("events.handlers." + inl->name, inl->rest);
      if (!mod.ok()) return Errorf("loading event subscriber modules: %v", mod.error());
      auto h = std::dynamic_pointer_cast<Handler>(*mod);
      if (!h) {
        quarn::Fatal(text::Sprintf("module %s is not an event handler", (*mod)->QuarnModule().ID.String()));
      }
      sub.Handlers.push_back(std::move(h));
    }
    sub.HandlersRaw.reset();
    // Reached only when the list was present in the configuration, so "handlers": [] fails here,
    // while an absent list was skipped above and is accepted.
    if (sub.Handlers.empty()) return errors::New("no handlers defined");
  }
  return {};
}

Error App::Start() {
  for (const Subscription& sub : Subscriptions) {
    if (Error err = Subscribe(sub); err) return err;
  }
  // Must follow the loop, because Subscribe refuses once the flag is set. If a subscription fails,
  // the flag stays false.
  started_.store(true, std::memory_order_release);
  return {};
}

Error App::Subscribe(const Subscription& s) {
  if (started_.load(std::memory_order_acquire)) {
    return errors::New("events already started; new subscriptions closed");
  }
  // The empty string is the wildcard key at both levels of the table, so an empty list is filed as
  // one entry named "".
  static const std::vector<std::string> kAny{""};
  const std::vector<std::string>& events = s.Events.empty() ? kAny : s.Events;
  const std::vector<std::string>& modules = s.Modules.empty() ? kAny : s.Modules;
  for (const std::string& ev : events) {
    auto& by_module = subscriptions_[ev];
    for (const std::string& mod : modules) {
      auto& list = by_module[mod];
      // Handlers are appended, so they run in subscription order within one event and module pair.
      // Nothing is merged: a handler filed twice under a pair is called twice. With no handlers
      // the entry still exists, and ShouldEmit reports true for it.
      list.insert(list.end(), s.Handlers.begin(), s.Handlers.end());
    }
  }
  return {};
}

// An empty event_name is stored under "", the same key an empty Events list gets, so the handler
// receives every event.
Error App::On(std::string_view event_name, std::shared_ptr<Handler> handler) {
  Subscription s;
  s.Events.emplace_back(event_name);
  s.Handlers.push_back(std::move(handler));
  return Subscribe(s);
}

// Looks at event names only, not at modules, so true does not promise that a handler will run. An
// enabled debug level also counts, since Emit then has the event to log.
bool App::ShouldEmit(std::string_view event_name) const {
  if (subscriptions_.find(event_name) != subscriptions_.end()) return true;
  if (subscriptions_.find(std::string_view()) != subscriptions_.end()) return true;
  return logger_.Enabled(logger::Level::kDebug);
}

namespace {

// A data value as a placeholder value; kinds the replacer has no form for print as
// their JSON.
quarn::AnyValue ToAnyValue(const std::any& v) {
  // any_cast on a pointer matches the exact stored type and converts nothing, which is why int,
  // int64_t and uint64_t each need their own line.
  if (!v.has_value()) return {};
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  if (auto* cs = std::any_cast<const char*>(&v)) return std::string(*cs);
  if (auto* b = std::any_cast<bool>(&v)) return *b;
  if (auto* i = std::any_cast<int>(&v)) return *i;
  if (auto* l = std::any_cast<int64_t>(&v)) return *l;
  if (auto* u = std::any_cast<uint64_t>(&v)) return *u;
  if (auto* d = std::any_cast<double>(&v)) return *d;
  if (auto* e = std::any_cast<Error>(&v)) return *e;
  if (auto* dur = std::any_cast<timeutil::Duration>(&v)) return *dur;
  if (auto* t = std::any_cast<timeutil::Time>(&v)) return *t;
  if (auto* list = std::any_cast<std::vector<std::string>>(&v)) return *list;
  if (auto* m = std::any_cast<quarn::EventData>(&v)) {
    std::string out;
    if (quarn::MarshalEventData(m, out)) return {};
    return out;
  }
  return {};
}

class TextOf final : public quarn::TextValue {
 public:
  explicit TextOf(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

// Returning false means the key is unknown here. The text after "event" picks the value:
// "event.data.k" leaves ".data.k", and dropping its six-character ".data." gives the map key "k".
// The remainder is one key even when it has dots, so "event.data.a.b" looks up "a.b" and does not
// descend into a nested map.
bool EventPlaceholder(const quarn::Event& e, std::string_view key, quarn::AnyValue& out) {
  if (!key.starts_with("event")) return false;
  std::string_view rest = key.substr(5);
  if (rest.empty()) {
    std::string js;
    if (json::Marshal(e.ToCloudEvent(), js)) return false;
    out = std::shared_ptr<const quarn::TextValue>(std::make_shared<TextOf>(std::move(js)));
    return true;
  }
  if (rest == ".id") {
    out = e.ID().String();
  } else if (rest == ".name") {
    out = e.Name();
  } else if (rest == ".time") {
    out = e.Timestamp();
  } else if (rest == ".time_unix") {
    out = e.Timestamp().UnixMilli();
  } else if (rest == ".module") {
    out = e.OriginID();
  } else if (rest == ".data") {
    std::string js;
    if (quarn::MarshalEventData(e.Data.get(), js)) return false;
    out = std::move(js);
  } else if (rest.starts_with(".data.")) {
    if (!e.Data) return false;
    auto it = e.Data->find(std::string(rest.substr(6)));
    if (it == e.Data->end()) return false;
    out = ToAnyValue(it->second);
  } else {
    return false;
  }
  return true;
}

// Logs the data map with each value as a string, so a number is written in quotes. The map is
// borrowed, and the event in Emit keeps it alive.
class DataField final : public logger::ObjectMarshaler {
 public:
  explicit DataField(const quarn::EventData* d) : d_(d) {}
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override {
    if (!d_) return {};
    for (const auto& [k, v] : *d_) {
      quarn::AnyValue av = ToAnyValue(v);
      enc.AddString(k, quarn::ToString(av));
    }
    return {};
  }

 private:
  const quarn::EventData* d_;
};

std::string HandlerName(const Handler& h) {
  if (auto* m = dynamic_cast<const quarn::Module*>(&h)) return m->TypeName();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(&h));
  return buf;
}

}  // namespace

quarn::Event App::Emit(const quarn::Context& ctx, std::string_view event_name,
                       const std::map<std::string, std::any>& data) {
  quarn::Event e;
  if (auto made = quarn::NewEvent(ctx, event_name, &data); made.ok()) {
    e = *std::move(made);
  } else {
    logger_.Error("failed to create event", logger::String("name", event_name), logger::Err(made.error()));
  }
  // The event is built before this check so that the caller gets an ID and a timestamp even when
  // nobody listens.
  if (!ShouldEmit(event_name)) return e;

  const std::string id = e.ID().String();
  // module_key below is a view into this string, so it has to outlive the delivery loop.
  const std::string origin = e.OriginID();
  DataField data_field(e.Data.get());
  logger::Logger log = logger_.With(logger::String("name", event_name), logger::String("id", id),
                                    logger::String("origin", origin), logger::Object("data", data_field));
  log.Debug("event");

  // The handlers see the event placeholders through a replacer of their own that asks
  // the context's replacer first. The context's replacer itself is never changed: other
  // tasks may be reading it right now, and adding a provider on every event would also
  // make it grow without end.
  std::shared_ptr<quarn::Replacer> parent = quarn::ReplacerFromContext(ctx);
  std::shared_ptr<quarn::Replacer> repl;
  if (parent) {
    repl = quarn::NewEmptyReplacer();
    repl->Map([parent](std::string_view key, quarn::AnyValue& out) { return parent->Get(key, out); });
  } else {
    repl = quarn::NewReplacer();
  }
  // The lambda holds a copy of the event, but the copy shares Data, so {event.data.k} shows
  // changes made by earlier handlers.
  repl->Map([e](std::string_view key, quarn::AnyValue& out) { return EventPlaceholder(e, key, out); });
  quarn::Context hctx = ctx.WithValue(quarn::ReplacerCtxKey(), repl);

  // Handlers for this name run before those for every event. The name is matched as passed, not in
  // the lower-cased form the event carries.
  for (std::string_view event_key : {std::string_view(event_name), std::string_view()}) {
    auto by_event = subscriptions_.find(event_key);
    if (by_event == subscriptions_.end()) continue;
    std::string_view module_key = origin;
    for (;;) {
      if (auto list = by_event->second.find(module_key); list != by_event->second.end()) {
        for (const auto& handler : list->second) {
          if (hctx.Done()) {
            log.Error("context canceled; event handling stopped");
            return e;
          }
          QUARN_LOG(log, kDebug, "invoking subscribed handler", logger::String("subscribed_to", event_key),
                    logger::String("handler", HandlerName(*handler)));
          Error err = handler->Handle(hctx.StdContext(), e);
          if (err) {
            const bool aborted = errors::Is(err, ErrEventAborted());
            log.Error("handler error", logger::Err(err), logger::Bool("aborted", aborted));
            if (aborted) {
              e.Aborted = err;
              return e;
            }
          }
        }
      }
      if (module_key.empty()) break;
      // Cuts the last dotted part, going from the specific module to its namespaces:
      // "evtest.issuance.acme", "evtest.issuance", "evtest", then "" for any module. Cutting at
      // dots keeps "evtes" from matching "evtest".
      std::size_t dot = module_key.rfind('.');
      module_key = dot == std::string_view::npos ? std::string_view() : module_key.substr(0, dot);
    }
  }
  return e;
}

void RegisterModules() { quarn::RegisterModule<App>(); }

}  // namespace quarnevents
