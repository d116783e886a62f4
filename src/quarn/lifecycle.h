#pragma once
// The running configuration of the process: the raw JSON tree the administration API
// edits, its "@id" index, the active root Context, and the one road (changeConfig) by
// which any configuration is applied, with rollback on failure.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/json/value.h"
#include "quarn/config.h"
#include "quarn/context.h"

namespace quarn {

// "config is unchanged" (tested by identity, also when wrapped).
const Error& ErrConfigUnchanged();

// Encodes cfg and applies it in forced mode.
Error Run(const Config& cfg);
// Applies a whole document; "config is unchanged" counts as success.
Error Load(std::string_view cfg_json, bool force_reload);

// One change of the raw tree and its application. path begins with "/config".
Error changeConfig(std::string_view method, std::string_view path, std::string_view body,
                   std::string_view if_match, bool force_reload);
// Writes the JSON at path (with a final line feed) under the read lock.
Error readConfig(std::string_view path, std::string& out);

using ConfigIndex = std::map<std::string, std::string>;
Error indexConfigObjects(const json::Value& v, const std::string& path, ConfigIndex& index);

// The path indexed for an "@id", if any (read lock).
bool LookupConfigID(const std::string& id, std::string& path);

// Decodes, runs, switches the active Context, stops the previous configuration and
// autosaves. The caller holds the configuration lock.
Error unsyncedDecodeAndRun(std::string_view cfg_json);

// cfg may be null (an empty configuration). Gives the new root Context.
Result<Context> run(std::shared_ptr<Config> cfg, bool start);
Result<Context> provisionContext(std::shared_ptr<Config>& cfg, bool replace_admin_server);
Error finishSettingUp(const Context& ctx, Config& cfg);

// Stops the running configuration and forgets the document; gives the apps' stop
// failures (it stops everything regardless).
Error Stop();
// Stops the apps of ctx's configuration and cancels it; the apps' stop failures joined.
Error unsyncedStop(const Context& ctx);

// Provisions cfg without starting it, then unloads it.
Error Validate(std::shared_ptr<Config> cfg);

// A copy of the active root Context (a zero Context when none runs).
Context ActiveContext();

// The last configuration file the command line started with.
using ReloadFunc = std::function<Error(const std::string& file, const std::string& adapter)>;
void SetLastConfig(std::string file, std::string adapter, ReloadFunc fn);
void ClearLastConfigIfDifferent(std::string_view file, std::string_view adapter);
std::tuple<std::string, std::string, ReloadFunc> getLastConfig();
bool lastConfigMatches(std::string_view file, std::string_view adapter);

// "autosave.json" in the configuration directory ("" when there is none).
std::string ConfigAutosavePath();
// The storage used when a configuration names none.
std::shared_ptr<vantle::Storage> DefaultStorage();
// Computes the autosave path and default storage again (after environment files).
void RecomputeDirectoryDefaults();

// The current document's bytes (empty when none), for tests and the file watcher.
std::string CurrentConfigJSON();

}  // namespace quarn
