/*
 * Builds event records and turns them into JSON and the CloudEvents form. NewEvent fills the
 * identity fields and copies the data, ToCloudEvent maps them to their text forms, and
 * MarshalEventData writes the data map. MarshalEventData and MarshalAny call each other to handle
 * nested maps, and both append to the caller's string.
 */
#include "modules/quarnevents/event.h"

#include <cctype>
#include <cstdint>

#include "platform/errors/errorf.h"
#include "platform/timeutil/duration.h"
#include "quarn/context.h"

namespace quarn {

std::string Event::OriginID() const { return origin_ ? origin_->QuarnModule().ID.String() : std::string(); }

Result<Event> NewEvent(const Context& ctx, std::string_view name, const EventData* data) {
  auto id = uuid::NewRandom();
  if (!id.ok()) return Errorf("generating new event ID: %v", id.error());
  Event e;
  e.id_ = *id;
  e.name_.reserve(name.size());
  // tolower is undefined for negative values, so the cast protects bytes above 127 where char is
  // signed.
  for (char c : name) e.name_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  e.ts_ = timeutil::Time::Now();
  e.origin_ = ctx.Module();
  // The map is copied, so changes made by handlers show in the event's Data and not in the map the
  // emitter passed in.
  if (data) e.Data = std::make_shared<EventData>(*data);
  return e;
}

Event MakeEventForTest(uuid::UUID id, timeutil::Time ts, std::string name, std::shared_ptr<Module> origin,
                       std::shared_ptr<EventData> data) {
  Event e;
  e.id_ = id;
  e.ts_ = ts;
  e.name_ = std::move(name);
  e.origin_ = std::move(origin);
  e.Data = std::move(data);
  return e;
}

namespace {

// Matches the exact stored type, so a type without a branch is an error even if it would convert
// to a listed one. A duration is written as a whole number of nanoseconds.
Error MarshalAny(const std::any& v, std::string& out) {
  if (!v.has_value()) {
    out += "null";
  } else if (auto* s = std::any_cast<std::string>(&v)) {
    json::AppendString(out, *s);
  } else if (auto* cs = std::any_cast<const char*>(&v)) {
    json::AppendString(out, *cs);
  } else if (auto* sv = std::any_cast<std::string_view>(&v)) {
    json::AppendString(out, *sv);
  } else if (auto* b = std::any_cast<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (auto* i = std::any_cast<int>(&v)) {
    out += std::to_string(*i);
  } else if (auto* l = std::any_cast<int64_t>(&v)) {
    out += std::to_string(*l);
  } else if (auto* u = std::any_cast<uint64_t>(&v)) {
    out += std::to_string(*u);
  } else if (auto* d = std::any_cast<double>(&v)) {
    return json::AppendFloat(out, *d);
  } else if (auto* e = std::any_cast<Error>(&v)) {
    json::AppendString(out, e->Message());
  } else if (auto* dur = std::any_cast<timeutil::Duration>(&v)) {
    out += std::to_string(dur->ns);
  } else if (auto* list = std::any_cast<std::vector<std::string>>(&v)) {
    out += '[';
    for (std::size_t k = 0; k < list->size(); ++k) {
      if (k) out += ',';
      json::AppendString(out, (*list)[k]);
    }
    out += ']';
  } else if (auto* m = std::any_cast<EventData>(&v)) {
    return MarshalEventData(m, out);
  } else {
    return Errorf("json: unsupported type in event data");
  }
  return {};
}

}  // namespace

// On an error the text written so far stays in out, so the caller must discard it.
Error MarshalEventData(const EventData* data, std::string& out) {
  if (!data) {
    out += "null";
    return {};
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : *data) {  // std::map: sorted, as the encoder writes maps
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    if (Error err = MarshalAny(v, out); err) return err;
  }
  out += '}';
  return {};
}

CloudEvent Event::ToCloudEvent() const {
  CloudEvent ce;
  ce.ID = id_.String();
  ce.Source = origin_ ? OriginID() : "quarn";
  ce.SpecVersion = "1.0";
  ce.Type = name_;
  ce.Time = ts_.Format(timeutil::RFC3339Nano);
  std::string data;
  // If the data cannot be marshalled, the event is still returned, without Data and
  // DataContentType. A null map succeeds and gives "null".
  if (!MarshalEventData(Data.get(), data)) {
    ce.Data = json::Raw(data);
    ce.DataContentType = "application/json";
  }
  return ce;
}

}  // namespace quarn
