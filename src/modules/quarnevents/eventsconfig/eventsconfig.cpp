/*
 * Turns each line of the block into a subscription with one event and one handler, then marshals
 * them together as the app's JSON. The handler's module reads its own arguments from the same
 * dispenser, so the tokens must be taken in order. The first error ends the parse, and the
 * subscriptions gathered before it are dropped.
 */
#include "modules/quarnevents/eventsconfig/eventsconfig.h"

#include "modules/quarnevents/app.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace eventsconfig {

Result<AppValue> parseOptEvents(quarnfile::Dispenser& d) {
  quarnevents::App app;
  d.Next();  // the option name
  while (d.NextBlock(0)) {
    if (d.Val() != "on") return d.ArgErr();
    if (!d.NextArg()) return d.ArgErr();
    std::string event_name = d.Val();
    // The app's form of "*" is an empty name: "on * evcfg_exec" gives "events":[""].
    if (event_name == "*") event_name.clear();
    if (!d.NextArg()) return d.ArgErr();
    const std::string handler_name = d.Val();
    auto mod = quarnfile::UnmarshalModule(d, "events.handlers." + handler_name);
    if (!mod.ok()) return mod.error();
    auto body = json::Marshal(static_cast<const json::Dynamic&>(**mod));
    if (!body.ok()) return body.error();
    // The handler's JSON with its inline key.
    std::string obj = quarnconfig::JSONModuleObjectFromJSON(*body, "handler", handler_name, nullptr);
    quarnevents::Subscription sub;
    sub.Events.push_back(event_name);
    sub.HandlersRaw = std::vector<json::Raw>{json::Raw(std::move(obj))};
    app.Subscriptions.push_back(std::move(sub));
  }
  auto js = json::Marshal(app);
  if (!js.ok()) return js.error();
  return AppValue{"events", json::Raw(*std::move(js))};
}

}  // namespace eventsconfig
