#pragma once
// The configuration document and the run-time state of one loaded configuration.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/json.h"
#include "platform/timeutil/duration.h"
#include "quarn/logging.h"
#include "quarn/modules.h"

namespace quarn {

// The member "config" of "admin": autosave and pulling of the configuration.
struct ConfigSettings {
  // false turns the autosave off; absent or true keeps it on.
  std::optional<bool> Persist;
  json::Raw LoadRaw;
  // Above zero: pull again every LoadDelay; otherwise pull once.
  timeutil::Duration LoadDelay;

  QUARN_JSON_FIELDS(ConfigSettings, QUARN_FIELD(Persist, "persist", json::OmitEmpty),
                    QUARN_MODULE_FIELD(LoadRaw, "load",
                                       "namespace=quarn.config_loaders inline_key=module"),
                    QUARN_FIELD(LoadDelay, "load_delay", json::OmitEmpty))
};

// The "admin" member: the administration endpoint.
struct AdminConfig {
  bool Disabled = false;
  std::string Listen;
  bool EnforceOrigin = false;
  // Absent (nullopt) derives defaults from the listen address; present and empty adds none.
  std::optional<std::vector<std::string>> Origins;
  std::optional<ConfigSettings> Config;

  QUARN_JSON_FIELDS(AdminConfig, QUARN_FIELD(Disabled, "disabled", json::OmitEmpty),
                    QUARN_FIELD(Listen, "listen", json::OmitEmpty),
                    QUARN_FIELD(EnforceOrigin, "enforce_origin", json::OmitEmpty),
                    QUARN_FIELD(Origins, "origins", json::OmitEmpty),
                    QUARN_FIELD(Config, "config", json::OmitEmpty))
};

struct Config {
  std::optional<AdminConfig> Admin;
  std::optional<quarn::Logging> Logging;
  json::Raw StorageRaw;
  // App name -> the app's raw configuration; a member's bytes are released once the
  // app is loaded (the name stays, with empty bytes).
  ModuleMap AppsRaw;

  QUARN_JSON_FIELDS(Config, QUARN_FIELD(Admin, "admin", json::OmitEmpty),
                    QUARN_FIELD(Logging, "logging", json::OmitEmpty),
                    QUARN_MODULE_FIELD(StorageRaw, "storage", "namespace=quarn.storage inline_key=module"),
                    QUARN_MODULE_FIELD(AppsRaw, "apps", "namespace="))

  // Run-time state, filled while the configuration is provisioned.
  std::map<std::string, std::shared_ptr<Module>> apps;  // every instance is an App
  std::map<std::string, Error> failedApps;
  std::shared_ptr<vantle::Storage> storage;
  std::shared_ptr<EventEmitter> eventEmitter;
  // Cancels the root context with a cause (which runs every Cleanup).
  std::function<void(Error)> cancelFunc;
};

}  // namespace quarn
