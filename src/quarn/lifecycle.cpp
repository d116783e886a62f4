/*
 * Applies, replaces and stops the running configuration. A change edits the raw JSON tree, is
 * serialized and indexed, then decoded into a Config that is provisioned and started; only then
 * does it become the active context, and the former one is stopped. One process-wide state holds
 * the tree, the last applied document, the ID index and the active context. changeConfig and Stop
 * hold its main lock for their whole run, so changes happen one at a time, and the functions named
 * "unsynced" take no such lock themselves. A failed indexing or start puts back the tree, and a
 * failed start also the default logger and storage.
 */
#include "quarn/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/task/pool.h"
#include "platform/text/format.h"
#include "modules/quarnevents/event.h"
#include "quarn/admin.h"
#include "quarn/config_tree.h"
#include "quarn/dirs.h"
#include "quarn/fatal.h"
#include "quarn/logging.h"
#include "quarn/notify/notify.h"
#include "vantle/default_storage.h"
#include "vantle/file_storage.h"

namespace quarn {

namespace {

// Each mutex guards the fields declared with it. A change holds mu while it takes active_mu and
// dirs_mu for short spells, so code that holds either of those must not then ask for mu.
struct ConfigState {
  // Guards the raw tree, the current document and the index.
  std::shared_mutex mu;
  // The root is an object whose "config" member holds the document; RawConfigMember relies on that
  // shape.
  json::Value raw = json::Value(json::Object{{"config", json::Value()}});
  std::string current;  // the last document applied with success
  ConfigIndex index;

  // Taken inside mu when both are needed.
  std::shared_mutex active_mu;
  Context active;
  std::shared_ptr<vantle::Storage> active_storage;

  std::shared_mutex last_mu;
  std::string last_file, last_adapter;
  ReloadFunc last_reload;

  // Guards the directory defaults, which are worked out at first use and kept until
  // RecomputeDirectoryDefaults.
  std::mutex dirs_mu;
  std::string autosave_path;
  std::shared_ptr<vantle::Storage> default_storage;
  bool dirs_computed = false;
};

ConfigState& S() {
  static ConfigState* s = new ConfigState();  // read by tasks until the process ends
  return *s;
}

json::Value& RawConfigMember(ConfigState& s) { return s.raw.AsObject()["config"]; }

// Puts the last applied document back into the raw tree after a failed change.
Error RestoreRawTree(ConfigState& s, Error err) {
  // Empty means that no document is in force, either before the first load or after Stop, so the
  // tree goes back to null.
  if (s.current.empty()) {
    RawConfigMember(s) = json::Value();
    return err;
  }
  auto old = json::Parse(s.current);
  if (!old.ok()) {
    RawConfigMember(s) = json::Value();
    return Errorf("%v; additionally, restoring old config: %v", err, old.error());
  }
  RawConfigMember(s) = *std::move(old);
  return err;
}

// Appends one path step: "/config" and "0" give "/config/0". An empty step adds nothing.
std::string JoinPath(const std::string& base, std::string_view elem) {
  std::string p = base;
  if (!elem.empty()) {
    if (p.empty() || p.back() != '/') p += '/';
    p += elem;
  }
  return std::filesystem::path(p).lexically_normal().generic_string();
}

// Gives the ID text of a number, so the number 42 and the string "42" are the same ID. Integers
// that do not fit int64 and fractions go through the float form; the literal is used if that
// cannot be written.
std::string NumberText(const json::Number& n) {
  if (n.IsInteger()) {
    if (auto i = n.Int64()) return std::to_string(*i);
  }
  std::string out;
  if (json::AppendFloat(out, n.Float64())) return n.literal;
  return out;
}

std::shared_ptr<vantle::Storage> CurrentActiveStorage(ConfigState& s) {
  std::shared_lock lock(s.active_mu);
  return s.active_storage;
}

// The certificate manager's default storage goes back to the configuration that stays.
void RestoreDefaultStorage(ConfigState& s) {
  // With no active configuration there is nothing to go back to, and the default stays as it is.
  if (auto st = CurrentActiveStorage(s)) vantle::SetDefaultStorage(st);
}

// The caller holds dirs_mu. An empty autosave path records that there is no configuration
// directory.
void ComputeDirsLocked(ConfigState& s) {
  auto cfg_dir = AppConfigDir();
  s.autosave_path = cfg_dir.ok() ? (std::filesystem::path(*cfg_dir) / "autosave.json").string() : "";
  auto data_dir = AppDataDir();
  // Without a data directory the file storage picks its own fallback; never the
  // working directory.
  s.default_storage = std::make_shared<vantle::FileStorage>(data_dir.ok() ? *data_dir : "");
  s.dirs_computed = true;
}

// Failures are logged and not returned: the configuration already runs, and a missing copy must
// not undo it.
void Autosave(std::string_view cfg_json) {
  const std::string path = ConfigAutosavePath();
  if (path.empty()) {
    Log().Error("unable to create folder for config autosave", logger::String("dir", ""),
                logger::Err(errors::New("no configuration directory")));
    return;
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The mode that create_directories gives depends on the umask, so it is set explicitly.
  if (!ec) ::chmod(dir.c_str(), 0700);
  if (ec) {
    Log().Error("unable to create folder for config autosave", logger::String("dir", dir),
                logger::Err(errors::New(ec.message())));
    return;
  }
  // Written beside the target and renamed over it, so a crash never leaves half a file;
  // created 0600 so the document (which may hold secrets) is never readable by others.
  const std::string tmp = path + ".tmp";
  Error err;
  FILE* f = nullptr;
  // The mode given here counts only when the file is created; the fchmod below also narrows a
  // temporary file left by an earlier run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errors::New(text::Sprintf("open %s: %s", tmp, std::strerror(errno)));
  } else {
    ::fchmod(fd, 0600);
    f = ::fdopen(fd, "wb");
    if (!f) {
      ::close(fd);
      err = errors::New(std::strerror(errno));
    } else {
      if (std::fwrite(cfg_json.data(), 1, cfg_json.size(), f) != cfg_json.size())
        err = errors::New(text::Sprintf("write %s: %s", tmp, std::strerror(errno)));
      // Buffered data may reach the disk only here, so a full disk can first show as a failed
      // close. It must be checked before the rename puts the file in place.
      if (std::fclose(f) != 0 && !err) err = errors::New(std::strerror(errno));
      if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errors::New(text::Sprintf("rename %s: %s", path, std::strerror(errno)));
    }
  }
  if (err) {
    ::unlink(tmp.c_str());
    Log().Error("unable to autosave config", logger::String("file", path), logger::Err(err));
    return;
  }
  Log().Info("autosaved config (load with --resume flag)", logger::String("file", path));
}

Error applyPulledConfig(const std::string& bytes) {
  Log().Info("applying dynamically-loaded config");
  Error err = changeConfig("POST", "/config", bytes, "", false);
  // Returned without an error entry, so the polling loop can tell an unchanged document from a
  // refused one.
  if (errors::Is(err, ErrConfigUnchanged())) return err;
  if (err) {
    Log().Error("failed to run dynamically-loaded config", logger::Err(err));
    return err;
  }
  Log().Info("successfully applied dynamically-loaded config");
  return {};
}

}  // namespace

// One shared value that callers recognize with errors::Is; Load turns it into success.
const Error& ErrConfigUnchanged() {
  static const Error e = errors::New("config is unchanged");
  return e;
}

std::string ConfigAutosavePath() {
  ConfigState& s = S();
  std::lock_guard lock(s.dirs_mu);
  if (!s.dirs_computed) ComputeDirsLocked(s);
  return s.autosave_path;
}

std::shared_ptr<vantle::Storage> DefaultStorage() {
  ConfigState& s = S();
  std::lock_guard lock(s.dirs_mu);
  if (!s.dirs_computed) ComputeDirsLocked(s);
  return s.default_storage;
}

// Affects later users of the defaults only; a configuration already provisioned keeps the storage
// pointer it was given.
void RecomputeDirectoryDefaults() {
  ConfigState& s = S();
  std::lock_guard lock(s.dirs_mu);
  ComputeDirsLocked(s);
}

std::string CurrentConfigJSON() {
  ConfigState& s = S();
  std::shared_lock lock(s.mu);
  return s.current;
}

Error Run(const Config& cfg) {
  auto bytes = json::Marshal(cfg);
  if (!bytes.ok()) return bytes.error();
  return Load(*bytes, true);
}

// An unchanged document counts as success. Ready is sent after a failure too, because it closes
// the reloading state announced at the start.
Error Load(std::string_view cfg_json, bool force_reload) {
  notify::Reloading();
  Error err = changeConfig("POST", "/config", cfg_json, "", force_reload);
  if (errors::Is(err, ErrConfigUnchanged())) err = Error();
  if (err) notify::Error(err, 0);
  notify::Ready();
  return err;
}

// Holds mu from the If-Match check to the final commit, so no other change can slip in between.
// Anything called from here on the same thread must not lock mu again, since it is not recursive.
Error changeConfig(std::string_view method, std::string_view path, std::string_view body,
                   std::string_view if_match, bool force_reload) {
  if (method == "GET" || method == "HEAD" || method == "TRACE" || method == "CONNECT" ||
      method == "OPTIONS") {
    return errors::New("method not allowed");
  }
  ConfigState& s = S();
  std::unique_lock lock(s.mu);

  if (!if_match.empty()) {
    if (if_match.size() < 2 || if_match.front() != '"' || if_match.back() != '"') {
      return NewAPIError(400, errors::New("malformed If-Match header; expect quoted string"));
    }
    // Inside the quotes stand a path and a hash of 16 or more hex digits with leading zeros, split
    // at white space: "/config 00000000000000ff" gives two fields. Any other number of fields is a
    // 400.
    std::string_view inner = if_match.substr(1, if_match.size() - 2);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < inner.size()) {
      while (i < inner.size() && std::isspace(static_cast<unsigned char>(inner[i]))) ++i;
      std::size_t b = i;
      while (i < inner.size() && !std::isspace(static_cast<unsigned char>(inner[i]))) ++i;
      if (i > b) fields.push_back(inner.substr(b, i - b));
    }
    if (fields.size() != 2) {
      return NewAPIError(400, errors::New("malformed If-Match header; expect format \"<path> <hash>\""));
    }
    std::string current;
    QUARN_RETURN_IF_ERROR(unsyncedConfigAccess("GET", fields[0], "", s.raw, &current));
    // Compares with the hash of what a GET of that path gives now. A mismatch is a 412, and the
    // tree has not been touched yet.
    if (text::Sprintf("%016x", configHash(current)) != fields[1]) {
      return NewAPIError(412, errors::New("If-Match header did not match current config hash"));
    }
  }

  // Edits the raw tree in place, before the new document is known to work; the indexing and
  // loading failures below therefore go through RestoreRawTree.
  QUARN_RETURN_IF_ERROR(unsyncedConfigAccess(method, path, body, s.raw, nullptr));

  std::string new_json;
  if (Error err = json::Marshal(RawConfigMember(s), new_json); err) {
    return NewAPIError(400, Errorf("encoding new config: %v", err));
  }

  // Both sides are serialized from the tree, so a body that differs only in white space counts as
  // unchanged.
  if (!force_reload && new_json == s.current) {
    Log().Info("config is unchanged");
    return ErrConfigUnchanged();
  }

  // Built apart from s.index, so ID lookups keep their old paths if the new document fails.
  ConfigIndex idx;
  if (Error err = indexConfigObjects(RawConfigMember(s), "/config", idx); err) {
    return NewAPIError(400, RestoreRawTree(s, Errorf("indexing config: %v", err)));
  }

  if (Error err = unsyncedDecodeAndRun(new_json); err) {
    // The document is the client's: refusing it is a client error.
    return NewAPIError(400, RestoreRawTree(s, Errorf("loading new config: %v", err)));
  }

  s.current = std::move(new_json);
  s.index = std::move(idx);
  return {};
}

Error readConfig(std::string_view path, std::string& out) {
  ConfigState& s = S();
  std::shared_lock lock(s.mu);
  return unsyncedConfigAccess("GET", path, "", s.raw, &out);
}

// Leaves path untouched when the ID is unknown.
bool LookupConfigID(const std::string& id, std::string& path) {
  ConfigState& s = S();
  std::shared_lock lock(s.mu);
  auto it = s.index.find(id);
  if (it == s.index.end()) return false;
  path = it->second;
  return true;
}

// Walks the tree depth first and maps each "@id" to the path of the object that holds it. With
// path "/config", {"apps":[{"@id":"x"}]} gives x the path "/config/apps/0". On an error the index
// is left partly filled, so callers should discard it.
Error indexConfigObjects(const json::Value& v, const std::string& path, ConfigIndex& index) {
  if (v.IsObject()) {
    for (const auto& [k, x] : v.AsObject()) {
      if (k == "@id") {
        std::string id;
        if (x.IsString()) {
          id = x.AsString();
        } else if (x.IsNumber()) {
          id = NumberText(x.AsNumber());
        } else {
          return Errorf("%s: %s field must be a string or number", path, "@id");
        }
        if (auto it = index.find(id); it != index.end()) {
          return Errorf("duplicate ID '%s' found at %s and %s", id, it->second, path);
        }
        index[id] = path;
        continue;
      }
      QUARN_RETURN_IF_ERROR(indexConfigObjects(x, JoinPath(path, k), index));
    }
  } else if (v.IsArray()) {
    const auto& arr = v.AsArray();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      QUARN_RETURN_IF_ERROR(indexConfigObjects(arr[i], JoinPath(path, std::to_string(i)), index));
    }
  }
  return {};
}

// The caller holds mu. Decoding uses the text without meta fields, but Autosave gets the text as
// passed in, so IDs survive a resume.
Error unsyncedDecodeAndRun(std::string_view cfg_json) {
  const std::string stripped = RemoveMetaFields(cfg_json);

  std::shared_ptr<Config> cfg;
  {
    // The JSON null gives no Config at all.
    auto probe = json::Parse(stripped);
    // Text that does not parse also takes this branch, so that the strict decoder reports the
    // error.
    if (!probe.ok() || !probe->IsNull()) {
      cfg = std::make_shared<Config>();
      QUARN_RETURN_IF_ERROR(StrictUnmarshalJSON(stripped, *cfg));
    }
  }
  const bool have_cfg = cfg != nullptr;
  // Saving is the default: only an explicit false for Persist turns it off, and a missing member
  // at any level means true.
  const bool persist = !(cfg && cfg->Admin && cfg->Admin->Config && cfg->Admin->Config->Persist &&
                         !*cfg->Admin->Config->Persist);

  // The new configuration starts while the old one still serves; the old one is stopped only after
  // this succeeds, so both overlap for a moment.
  auto ctx = run(cfg, true);
  // Called for either outcome, before the early return, since run may have replaced the admin
  // server already.
  settleAdminServerChange(ctx.ok());
  if (!ctx.ok()) return ctx.error();

  ConfigState& s = S();
  Context old_ctx;
  {
    std::unique_lock lock(s.active_mu);
    // Only the swap happens under active_mu. The old apps are stopped after it is released, so
    // ActiveContext does not wait for them.
    old_ctx = s.active;
    s.active = *ctx;
    s.active_storage = ctx->cfg() ? ctx->cfg()->storage : nullptr;
  }
  (void)unsyncedStop(old_ctx);

  if (have_cfg && persist) Autosave(cfg_json);
  return {};
}

// Builds everything a configuration needs without starting its apps: logs first, then storage, the
// admin server if asked for, and the apps last. Each failure goes through fail, which cancels the
// context and puts back the default storage. A null cfg is replaced by an empty one, which the
// caller sees through the reference.
Result<Context> provisionContext(std::shared_ptr<Config>& cfg, bool replace_admin_server) {
  if (!cfg) cfg = std::make_shared<Config>();
  ConfigState& s = S();

  // The context is given a plain pointer to the Config; the OnCancel capture below is what keeps
  // the object alive for it.
  auto [ctx, cancel] = NewContextWithCause(Context(context::Background(), cfg.get()));
  cfg->cancelFunc = cancel;
  // The configuration lives until its root context is cancelled and cleaned up.
  ctx.OnCancel([keep = cfg] {});

  auto fail = [&](Error err) -> Result<Context> {
    SetLastReloadSuccessful(false);
    cancel(Errorf("configuration error: %w", err));
    RestoreDefaultStorage(s);
    return err;
  };

  if (!cfg->Logging) cfg->Logging.emplace();
  if (Error err = cfg->Logging->openLogs(ctx); err) return fail(err);

  cfg->apps.clear();
  cfg->failedApps.clear();

  if (!cfg->StorageRaw.empty()) {
    auto mod = ctx.LoadModule(*cfg, &Config::StorageRaw);
    if (!mod.ok()) return fail(Errorf("loading storage module: %v", mod.error()));
    auto* conv = dynamic_cast<StorageConverter*>(mod->get());
    if (!conv) return fail(Errorf("loading storage module: %v", errors::New("module is not a storage converter")));
    auto st = conv->VantleStorage();
    if (!st.ok()) return fail(Errorf("creating storage value: %v", st.error()));
    cfg->storage = *st;
  } else {
    cfg->storage = DefaultStorage();
  }
  // Set before the admin server and the apps are set up, so that code they run finds this
  // configuration's storage as the default.
  vantle::SetDefaultStorage(cfg->storage);

  if (replace_admin_server) {
    if (Error err = replaceLocalAdminServer(*cfg, ctx); err) {
      return fail(Errorf("starting quarn administration endpoint: %v", err));
    }
  }

  // The names are copied first, so the loop does not depend on AppsRaw staying unchanged while
  // ctx.App runs.
  std::vector<std::string> names;
  for (const auto& [name, raw] : cfg->AppsRaw) names.push_back(name);
  for (const auto& name : names) {
    auto app = ctx.App(name);
    if (!app.ok()) return fail(app.error());
  }
  return ctx;
}

// With start false it only provisions: no admin server is replaced and no app started, and the
// caller must cancel the returned context, as Validate does.
Result<Context> run(std::shared_ptr<Config> cfg, bool start) {
  // A configuration that fails after replacing the default logger must not leave the
  // process logging through its (now closed) logs.
  DefaultLogSnapshot prev_log = SaveDefaultLog();
  auto provisioned = provisionContext(cfg, start);
  if (!provisioned.ok()) {
    RestoreDefaultLog(prev_log);
    return provisioned.error();
  }
  Context ctx = *provisioned;
  if (!start) return ctx;

  ConfigState& s = S();
  auto fail = [&](Error err) -> Result<Context> {
    SetLastReloadSuccessful(false);
    if (cfg->cancelFunc) {
      auto cancel = cfg->cancelFunc;
      cancel(Errorf("configuration start error: %w", err));
    }
    RestoreDefaultLog(prev_log);
    RestoreDefaultStorage(s);
    return err;
  };

  std::vector<std::string> started;
  for (const auto& [name, mod] : cfg->apps) {
    auto* app = dynamic_cast<App*>(mod.get());
    // Modules that are not an App have nothing to start and are passed over.
    if (!app) continue;
    if (Error err = app->Start(); err) {
      // Stops only the apps that started before the failure. If the third app fails, the first two
      // are stopped in their start order, and errors from that are added to the message.
      for (const auto& prev : started) {
        auto* a = dynamic_cast<App*>(cfg->apps[prev].get());
        if (Error serr = a->Stop(); serr) {
          err = Errorf("%v; additionally, aborting app %s: %v", err, prev, serr);
        }
      }
      return fail(Errorf("%s app module: start: %v", name, err));
    }
    started.push_back(name);
  }

  // Provisional: if finishSettingUp fails below, fail sets it back to false.
  SetLastReloadSuccessful(true);

  if (cfg->eventEmitter) (void)cfg->eventEmitter->Emit(ctx, "started", {});

  if (Error err = finishSettingUp(ctx, *cfg); err) {
    // The apps already run: a failed finish must not leave them serving for a
    // configuration that never becomes active.
    for (const auto& name : started) {
      auto* a = dynamic_cast<App*>(cfg->apps[name].get());
      if (Error serr = a->Stop(); serr) StdLog(text::Sprintf("[ERROR] stop %s: %v", name, serr));
    }
    return fail(err);
  }
  return ctx;
}

// Does nothing without a config loader. With a positive delay it polls in the background, and load
// errors are retried; otherwise it loads once right here, and a load error fails the whole
// configuration.
Error finishSettingUp(const Context& ctx, Config& cfg) {
  if (!cfg.Admin || !cfg.Admin->Config || cfg.Admin->Config->LoadRaw.empty()) return {};
  ConfigSettings& settings = *cfg.Admin->Config;
  const timeutil::Duration delay = settings.LoadDelay;
  Context c = ctx;
  auto mod = c.LoadModule(settings, &ConfigSettings::LoadRaw);
  if (!mod.ok()) return Errorf("loading config loader module: %s", mod.error());
  ModulePtr loader_mod = *mod;
  auto* loader = dynamic_cast<ConfigLoader*>(loader_mod.get());
  if (!loader) return Errorf("loading config loader module: %s", errors::New("module is not a config loader"));
  logger::Logger log = Log().Named("config_loader").With(
      logger::String("module", std::string(loader_mod->QuarnModule().ID.Name())),
      logger::Int64("load_delay", delay.ns));

  if (delay.ns > 0) {
    // loader points into the object that loader_mod holds, so the task captures both. The first
    // load comes only after one full delay.
    task::Go([c, loader_mod, loader, delay, log] {
      for (;;) {
        if (context::Sleep(c.StdContext(), delay)) {
          log.Info("stopping dynamic config loading");
          return;
        }
        auto bytes = loader->LoadConfig(c);
        if (!bytes.ok()) {
          // A failed pull is retried at the interval; only an applied document ends it.
          log.Error("failed loading dynamic config; will retry", logger::Err(bytes.error()));
          continue;
        }
        if (bytes->empty()) {
          log.Info("dynamically-loaded config was nil; will retry");
          continue;
        }
        Error err = applyPulledConfig(*bytes);
        if (errors::Is(err, ErrConfigUnchanged())) {
          log.Info("dynamically-loaded config was unchanged; will retry");
          continue;
        }
        return;
      }
    });
    return {};
  }

  auto bytes = loader->LoadConfig(c);
  if (!bytes.ok()) return Errorf("loading dynamic config from %s: %v", loader_mod->TypeName(), bytes.error());
  // Must be a separate task: applying takes mu, which the change that led here still holds, so a
  // direct call would deadlock.
  task::Go([b = *std::move(bytes)] { (void)applyPulledConfig(b); });
  return {};
}

// Waits for a running change to finish, then empties the state. With the current document cleared,
// loading the same one again is a real start and not "unchanged".
Error Stop() {
  ConfigState& s = S();
  std::unique_lock lock(s.mu);
  Context old;
  {
    std::unique_lock alock(s.active_mu);
    old = s.active;
    s.active = Context();
    s.active_storage.reset();
  }
  Error err = unsyncedStop(old);
  s.current.clear();
  s.index.clear();
  RawConfigMember(s) = json::Value();
  return err;
}

// Tries every app even when one fails, and joins the errors. An empty context, as before the first
// load, has no Config and stops without error.
Error unsyncedStop(const Context& ctx) {
  Config* cfg = ctx.cfg();
  if (!cfg) return {};
  if (cfg->eventEmitter) (void)cfg->eventEmitter->Emit(ctx, "stopping", {});
  std::vector<Error> errs;
  for (const auto& [name, mod] : cfg->apps) {
    auto* app = dynamic_cast<App*>(mod.get());
    if (!app) continue;
    if (Error err = app->Stop(); err) {
      StdLog(text::Sprintf("[ERROR] stop %s: %v", name, err));
      errs.push_back(errors::Errorf("stop %s: %v", name, err));
    }
  }
  // Cancelled only after the apps have stopped, so their context stays live during Stop. The
  // function is copied because cancelling may drop the last reference to the Config that owns it.
  if (cfg->cancelFunc) {
    auto cancel = cfg->cancelFunc;
    cancel(errors::New("stopping apps"));
  }
  return errors::Join(std::move(errs));
}

// Provisions without starting and then undoes the effects: logger, context and default storage. On
// failure run has already undone them.
Error Validate(std::shared_ptr<Config> cfg) {
  DefaultLogSnapshot prev_log = SaveDefaultLog();
  auto ctx = run(cfg, false);
  if (ctx.ok()) {
    Config* c = ctx->cfg();
    RestoreDefaultLog(prev_log);  // a validated configuration never becomes the running one
    if (c && c->cancelFunc) {
      auto cancel = c->cancelFunc;
      cancel(errors::New("validation complete"));
    }
    RestoreDefaultStorage(S());
    return {};
  }
  return ctx.error();
}

Context ActiveContext() {
  ConfigState& s = S();
  std::shared_lock lock(s.active_mu);
  return s.active;
}

// The three values are replaced under one lock, so getLastConfig never returns a mix of two calls.
void SetLastConfig(std::string file, std::string adapter, ReloadFunc fn) {
  ConfigState& s = S();
  std::unique_lock lock(s.last_mu);
  s.last_file = std::move(file);
  s.last_adapter = std::move(adapter);
  s.last_reload = std::move(fn);
}

std::tuple<std::string, std::string, ReloadFunc> getLastConfig() {
  ConfigState& s = S();
  std::shared_lock lock(s.last_mu);
  return {s.last_file, s.last_adapter, s.last_reload};
}

// An empty adapter matches any. Files match by text, by normalized absolute path, or at last by
// name alone, so "conf.json" matches "/srv/app/conf.json".
bool lastConfigMatches(std::string_view file, std::string_view adapter) {
  auto [last_file, last_adapter, fn] = getLastConfig();
  if (!adapter.empty() && adapter != last_adapter) return false;
  if (file == last_file) return true;
  std::error_code e1, e2;
  auto a = std::filesystem::absolute(std::filesystem::path(file), e1);
  auto b = std::filesystem::absolute(std::filesystem::path(last_file), e2);
  if (!e1 && !e2 && a.lexically_normal() == b.lexically_normal()) return true;
  return std::filesystem::path(file).filename() == std::filesystem::path(last_file).filename();
}

// Drops the remembered source, and its reload function with it, when a load names no source or a
// different one; a match keeps all three values.
void ClearLastConfigIfDifferent(std::string_view file, std::string_view adapter) {
  if ((file.empty() && adapter.empty()) || !lastConfigMatches(file, adapter)) {
    SetLastConfig("", "", nullptr);
  }
}

}  // namespace quarn
