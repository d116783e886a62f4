#pragma once
// The module vocabulary and the process-wide module registry.
//
// A module is a record whose public fields come from JSON (its field table, see
// platform/json/json.h) and whose private fields hold run-time state:
//
//   class FileServer final : public quarn::Module, public quarn::Provisioner {
//    public:
//     std::string root;
//     QUARN_JSON_FIELDS(FileServer, QUARN_FIELD(root, "root", json::OmitEmpty))
//     quarn::ModuleInfo QuarnModule() const override {
//       return {"http.handlers.file_server", [] { return std::make_shared<FileServer>(); }};
//     }
//     Error Provision(quarn::Context ctx) override;
//   };
//
// Every module type must carry QUARN_JSON_FIELDS (possibly with no fields): it is how the
// loader decodes a module it knows only by its base class.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/errors/result.h"
#include "platform/json/json.h"

namespace vantle {
class Storage;
}

namespace quarn {

class Context;
class Module;
struct Event;  // defined with the events app

// A dotted module ID: namespace labels, then the module's name.
class ModuleID {
 public:
  ModuleID() = default;
  ModuleID(std::string id) : id_(std::move(id)) {}  // NOLINT: implicit by design
  ModuleID(std::string_view id) : id_(id) {}        // NOLINT
  ModuleID(const char* id) : id_(id) {}             // NOLINT

  // The text before the last dot ("" without a dot).
  std::string_view Namespace() const;
  // The text after the last dot (the whole ID without a dot; "" for "").
  std::string_view Name() const;
  const std::string& String() const { return id_; }
  bool empty() const { return id_.empty(); }
  operator std::string_view() const { return id_; }  // NOLINT

  auto operator<=>(const ModuleID&) const = default;
  bool operator==(const ModuleID&) const = default;

 private:
  std::string id_;
};

// A module's registration record.
struct ModuleInfo {
  ModuleID ID;
  // Makes a new, empty instance.
  std::function<std::shared_ptr<Module>()> New;

  const std::string& String() const { return ID.String(); }
};

// Module name -> that module's raw JSON.
using ModuleMap = std::map<std::string, json::Raw>;

template <class T>
inline constexpr bool IsModuleMapType = false;
template <class V, class C, class A>
inline constexpr bool IsModuleMapType<std::map<std::string, V, C, A>> = std::is_same_v<V, json::Raw>;

class Module : public json::Dynamic {
 public:
  virtual ModuleInfo QuarnModule() const = 0;
  // The type's stable name for messages (what Go's %T would print).
  virtual std::string TypeName() const { return std::string(JsonDynamicName_()); }
};

// Optional interfaces, tested with dynamic_cast when the core needs them.

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // Sets defaults, loads sub-modules, opens resources.
  virtual Error Provision(Context ctx) = 0;
};

class Validator {
 public:
  virtual ~Validator() = default;
  virtual Error Validate() = 0;
};

class CleanerUpper {
 public:
  virtual ~CleanerUpper() = default;
  virtual Error Cleanup() = 0;
};

class App {
 public:
  virtual ~App() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

class Destructor {
 public:
  virtual ~Destructor() = default;
  virtual Error Destruct() = 0;
};

class ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;
  // Gives the bytes of a configuration.
  virtual Result<std::string> LoadConfig(Context ctx) = 0;
};

// Every storage module (namespace quarn.storage).
class StorageConverter {
 public:
  virtual ~StorageConverter() = default;
  virtual Result<std::shared_ptr<vantle::Storage>> VantleStorage() = 0;
};

// A loaded module that emits events; becomes the configuration's emitter only when it is
// also an App. Event is defined by the events app.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual Event Emit(const Context& ctx, std::string_view event_name,
                     const std::map<std::string, std::any>& data) = 0;
};

// Registers the module the instance describes. Faults stop the program.
void RegisterModule(const Module& instance);
template <class T>
void RegisterModule() {
  RegisterModule(T{});
}

// The registered record, or "module not registered: %s".
Result<ModuleInfo> GetModule(std::string_view id);

// The modules directly inside a namespace scope, sorted by ID.
std::vector<ModuleInfo> GetModules(std::string_view scope);

// Every registered ID, sorted.
std::vector<std::string> Modules();

// The name of the module's ID; "" when v is no module.
template <class T>
std::string GetModuleName(const T& v) {
  if constexpr (std::is_base_of_v<Module, T>) {
    return std::string(v.QuarnModule().ID.Name());
  } else if constexpr (std::is_polymorphic_v<T>) {
    if (auto* m = dynamic_cast<const Module*>(&v)) return std::string(m->QuarnModule().ID.Name());
    return "";
  } else {
    return "";
  }
}

// The `quarn` annotation as key -> value.
Result<std::map<std::string, std::string>> ParseStructTag(std::string_view tag);

// Wraps a syntax error of the decoder as "%w, at offset %d".
Error WrapDecodeError(Error err);

// Decodes the first JSON value of data into dest, refusing members no field takes.
template <class T>
Error StrictUnmarshalJSON(std::string_view data, T& dest) {
  Error err = json::DecodeFirst(data, dest, {.disallow_unknown_fields = true});
  if (!err) return err;
  return WrapDecodeError(std::move(err));
}

struct InlineModule {
  std::string name;
  json::Raw rest;  // the object without the inline key member
};

// Takes the module name out of the member `key` of a module's raw JSON object.
// Numbers keep their exact text in the re-encoded object.
Result<InlineModule> getModuleNameInline(std::string_view key, const json::Raw& raw);

}  // namespace quarn
