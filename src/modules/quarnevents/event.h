#pragma once
// The event record that modules emit through the configuration's events app, and its
// CloudEvents form.

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/timeutil/time.h"
#include "platform/uuid/uuid.h"
#include "quarn/modules.h"

namespace quarn {

class Context;

using EventData = std::map<std::string, std::any>;

// The event in the CloudEvents 1.0 form.
struct CloudEvent {
  std::string ID;
  std::string Source;
  std::string SpecVersion;
  std::string Type;
  std::string Time;
  std::string DataContentType;
  json::Raw Data;

  QUARN_JSON_FIELDS(CloudEvent, QUARN_FIELD(ID, "id"), QUARN_FIELD(Source, "source"),
                    QUARN_FIELD(SpecVersion, "specversion"), QUARN_FIELD(Type, "type"),
                    QUARN_FIELD(Time, "time"),
                    QUARN_FIELD(DataContentType, "datacontenttype", json::OmitEmpty),
                    QUARN_FIELD(Data, "data", json::OmitEmpty))
};

struct Event {
  // Set to the handler's error once a handler aborts the event.
  Error Aborted;
  // Shared between the copies handed to handlers, so that their changes reach the
  // emitter and later handlers. May be null.
  std::shared_ptr<EventData> Data;

  const uuid::UUID& ID() const { return id_; }
  const timeutil::Time& Timestamp() const { return ts_; }
  const std::string& Name() const { return name_; }
  const std::shared_ptr<Module>& Origin() const { return origin_; }
  // The origin module's ID, "" without an origin.
  std::string OriginID() const;

  CloudEvent ToCloudEvent() const;

 private:
  friend Result<Event> NewEvent(const Context& ctx, std::string_view name, const EventData* data);
  friend Event MakeEventForTest(uuid::UUID id, timeutil::Time ts, std::string name, std::shared_ptr<Module> origin,
                                std::shared_ptr<EventData> data);

  uuid::UUID id_;
  timeutil::Time ts_;
  std::string name_;
  std::shared_ptr<Module> origin_;
};

// A new event with a random ID, the lower-cased name, the current time, the module the
// context works for as origin, and (a shared copy of) data when given.
Result<Event> NewEvent(const Context& ctx, std::string_view name, const EventData* data);

// An event with chosen values, for tests.
Event MakeEventForTest(uuid::UUID id, timeutil::Time ts, std::string name, std::shared_ptr<Module> origin,
                       std::shared_ptr<EventData> data);

// JSON of an event data map: strings, booleans, numbers, errors, lists of strings and
// nested maps; another kind of value is an error. A null map is "null".
Error MarshalEventData(const EventData* data, std::string& out);

}  // namespace quarn
