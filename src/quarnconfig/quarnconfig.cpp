/*
 * Keeps the process-wide table of config adapters and offers helpers that encode values as JSON
 * for module parsers. Registration puts an adapter into the table and also registers a listing
 * module that shares it; GetAdapter reads the table later. The JSON helpers do not return errors:
 * a failure becomes an empty string plus an entry in the caller's warning list, if there is one.
 */
#include "quarnconfig/quarnconfig.h"

#include "platform/errors/errorf.h"
#include "platform/text/format.h"
#include "quarn/fatal.h"
#include "quarn/modules.h"

namespace quarnconfig {

namespace {

// Filled only during start-up registration and read-only afterwards, hence no lock.
std::map<std::string, std::shared_ptr<Adapter>, std::less<>>& Registry() {
  // Created on first use, so registration from static initialisers works in any order, and not
  // deleted, so it stays usable during shutdown. std::less<> allows lookups by string_view without
  // building a string.
  static auto* registry = new std::map<std::string, std::shared_ptr<Adapter>, std::less<>>();
  return *registry;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"

// Makes registered adapters show up in module listings; nothing loads it from a config.
class adapterModule final : public quarn::Module {
 public:
  QUARN_JSON_FIELDS(adapterModule)
  adapterModule() = default;
  adapterModule(std::string name, std::shared_ptr<Adapter> adapter)
      : name_(std::move(name)), adapter_(std::move(adapter)) {}

  quarn::ModuleInfo QuarnModule() const override {
    std::string name = name_;
    std::shared_ptr<Adapter> adapter = adapter_;
    // The factory captures copies, not this, because TryRegisterAdapter passes a temporary module.
    // Modules it creates share the one adapter.
    return {"quarn.adapters." + name_, [name, adapter] { return std::make_shared<adapterModule>(name, adapter); }};
  }

  AdaptResult Adapt(std::string_view body, const Options* options) const {
    // True for a default-constructed module, which has no adapter.
    if (!adapter_) {
      AdaptResult r;
      r.err = errors::New("no adapter");
      return r;
    }
    return adapter_->Adapt(body, options);
  }

 private:
  std::string name_;
  std::shared_ptr<Adapter> adapter_;
};

#pragma GCC diagnostic pop

const char* KindName(json::Value::Kind k) {
  switch (k) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return "bool";
    case json::Value::Kind::Number: return "number";
    case json::Value::Kind::String: return "string";
    case json::Value::Kind::Array: return "array";
    case json::Value::Kind::Object: return "object";
  }
  // Reached just for a value outside the enumerators. Without a default label, compilers can warn
  // when a new kind is not handled.
  return "value";
}

}  // namespace

AdaptResult QuarnfileAdapter::Adapt(std::string_view body, const Options* options) const {
  quarnfile::AdaptResult r = inner_.Adapt(body, options);
  // Fields are filled by position, so this order must follow the declaration of AdaptResult.
  return {std::move(r.json), std::move(r.warnings), std::move(r.err)};
}

Error TryRegisterAdapter(const std::string& name, std::shared_ptr<Adapter> adapter) {
  auto& reg = Registry();
  // Checked before anything is changed: on a duplicate the first adapter stays and no second
  // module is registered.
  if (reg.contains(name)) return Errorf("%s: already registered", name);
  // Copied here because the next line moves the pointer into the module.
  reg.emplace(name, adapter);
  quarn::RegisterModule(adapterModule(name, std::move(adapter)));
  return {};
}

void RegisterAdapter(const std::string& name, std::shared_ptr<Adapter> adapter) {
  if (Error err = TryRegisterAdapter(name, std::move(adapter)); err) quarn::Fatal(err.Message());
}

std::shared_ptr<Adapter> GetAdapter(std::string_view name) {
  auto& reg = Registry();
  auto it = reg.find(name);
  return it == reg.end() ? nullptr : it->second;
}

void AddWarning(std::vector<warning::Warning>* warnings, std::string msg) {
  if (!warnings) return;
  warning::Warning w;
  w.Message = std::move(msg);
  warnings->push_back(std::move(w));
}

// Decodes, sets the member and encodes again: {"weight":3,"handler":"old"} with handler set to
// file_server gives {"handler":"file_server","weight":3}.
std::string JSONModuleObjectFromJSON(std::string_view encoded_value, std::string_view name,
                                     std::string_view value, std::vector<warning::Warning>* warnings) {
  // Records the message and yields the empty result, so each failure below is a single return.
  auto warn = [warnings](std::string msg) {
    AddWarning(warnings, std::move(msg));
    return std::string();
  };
  Result<json::Value> parsed = json::Parse(encoded_value);
  if (!parsed.ok()) {
    // Syntax errors also tell the position: a lone "{" is reported with ", at offset 1".
    if (auto* se = errors::As<json::SyntaxError>(parsed.error())) {
      return warn(text::Sprintf("%v, at offset %d", parsed.error(), se->offset));
    }
    return warn(parsed.error().Message());
  }
  // For the value 42 the warning reads "json: cannot unmarshal number into a JSON object".
  if (!parsed->IsObject()) {
    return warn(text::Sprintf("json: cannot unmarshal %s into a JSON object", KindName(parsed->kind())));
  }
  // std::map keeps the members sorted by name; the new member replaces one of that name.
  parsed->AsObject()[std::string(name)] = json::Value(std::string(value));
  Result<std::string> out = json::Marshal(*parsed);
  if (!out.ok()) return warn(out.error().Message());
  return *std::move(out);
}

}  // namespace quarnconfig
