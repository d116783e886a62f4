#pragma once
// Config adapters: the registry by name, the bridge for the Quarnfile adapter, and the
// helpers module parsers use to write JSON.

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/json.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/warning/warning.h"

namespace quarnconfig {

using Options = std::map<std::string, std::any>;

struct AdaptResult {
  std::string json;
  std::vector<warning::Warning> warnings;
  Error err;
};

// Turns configuration text of some format into the JSON configuration document.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // options may be null (absent).
  virtual AdaptResult Adapt(std::string_view body, const Options* options) const = 0;
};

// The Quarnfile adapter as a registry entry.
class QuarnfileAdapter final : public Adapter {
 public:
  explicit QuarnfileAdapter(std::shared_ptr<quarnfile::ServerType> server_type) {
    inner_.ServerType = std::move(server_type);
  }
  AdaptResult Adapt(std::string_view body, const Options* options) const override;

 private:
  quarnfile::Adapter inner_;
};

// Enters the adapter and its listing module "quarn.adapters.<name>"; a name already
// registered ends the program ("%s: already registered").
void RegisterAdapter(const std::string& name, std::shared_ptr<Adapter> adapter);
// Like RegisterAdapter, but gives the duplicate-name error instead of ending the program.
Error TryRegisterAdapter(const std::string& name, std::shared_ptr<Adapter> adapter);
// The registered adapter, or null.
std::shared_ptr<Adapter> GetAdapter(std::string_view name);

// Appends a warning carrying only msg when warnings is not null.
void AddWarning(std::vector<warning::Warning>* warnings, std::string msg);

// v encoded as JSON; on failure the result is empty and, when warnings is given, a
// warning with the failure's text is appended.
template <class T>
std::string JSON(const T& v, std::vector<warning::Warning>* warnings = nullptr) {
  Result<std::string> out = json::Marshal(v);
  if (!out.ok()) {
    AddWarning(warnings, out.error().Message());
    return {};
  }
  return *std::move(out);
}

// Adds (or replaces) member name = value (a JSON string) to the JSON object encoded from
// encoded_value. Members come out sorted by name.
std::string JSONModuleObjectFromJSON(std::string_view encoded_value, std::string_view name,
                                     std::string_view value, std::vector<warning::Warning>* warnings);

template <class T>
std::string JSONModuleObject(const T& v, std::string_view name, std::string_view value,
                             std::vector<warning::Warning>* warnings = nullptr) {
  Result<std::string> out = json::Marshal(v);
  if (!out.ok()) {
    AddWarning(warnings, out.error().Message());
    return {};
  }
  return JSONModuleObjectFromJSON(*out, name, value, warnings);
}

// Registers the package's modules (the admin.api.load routes).
void RegisterModules();

}  // namespace quarnconfig
