#pragma once
// The events app: keeps the subscriptions of one configuration and delivers emitted
// events to the subscribed handlers, which may abort the emitting action.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnevents/event.h"
#include "platform/context/context.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"

namespace quarnevents {

// "event aborted": a handler returns it (or an error wrapping it) to abort the event.
const Error& ErrEventAborted();

// An event handler module (namespace events.handlers) or a handler subscribed in code.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Error Handle(const context::Context& ctx, quarn::Event e) = 0;
};

struct Subscription {
  // Empty: every event.
  std::vector<std::string> Events;
  // Module IDs or namespaces; empty: any module.
  std::vector<std::string> Modules;
  // Absent and present-but-empty differ: an empty list fails provisioning.
  std::optional<std::vector<json::Raw>> HandlersRaw;

  QUARN_JSON_FIELDS(Subscription, QUARN_FIELD(Events, "events", json::OmitEmpty),
                    QUARN_FIELD(Modules, "modules", json::OmitEmpty),
                    QUARN_MODULE_FIELD(HandlersRaw, "handlers",
                                       "namespace=events.handlers inline_key=handler"))

  // The loaded handlers (not in JSON).
  std::vector<std::shared_ptr<Handler>> Handlers;
};

class App final : public quarn::Module,
                  public quarn::App,
                  public quarn::Provisioner,
                  public quarn::EventEmitter {
 public:
  std::vector<Subscription> Subscriptions;

  QUARN_JSON_FIELDS(App, QUARN_FIELD(Subscriptions, "subscriptions", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  Error Provision(quarn::Context ctx) override;
  Error Start() override;
  Error Stop() override { return {}; }

  Error Subscribe(const Subscription& s);
  Error On(std::string_view event_name, std::shared_ptr<Handler> handler);
  bool ShouldEmit(std::string_view event_name) const;

  quarn::Event Emit(const quarn::Context& ctx, std::string_view event_name,
                    const std::map<std::string, std::any>& data) override;

  // For tests: the app's logger.
  void SetLogger(logger::Logger l) { logger_ = std::move(l); }

 private:
  // event name ("" = every event) -> module ID ("" = any module) -> handlers
  using Table = std::map<std::string, std::map<std::string, std::vector<std::shared_ptr<Handler>>, std::less<>>,
                         std::less<>>;
  Table subscriptions_;
  logger::Logger logger_;
  std::atomic<bool> started_{false};
};

// Registers the events app.
void RegisterModules();

}  // namespace quarnevents
