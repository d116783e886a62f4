/*
 * Loads a configuration and, when watching, reloads it after changes. The text comes from a file
 * or standard input, then goes through an adapter if one is named or the file name implies it;
 * otherwise it must be valid JSON or empty. watchConfigFile repeats the same load every second
 * without a logger and hands changed JSON to quarn::Load. ReadFailure travels inside the error so
 * that the poller can tell a missing file from other failures.
 */
#include "cmd/watcher.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/text/format.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"
#include "quarnconfig/quarnconfig.h"

namespace quarncmd {

namespace {

// How long a vanished file is waited for before the watcher gives up.
constexpr int kMissingGraceTicks = 5;

struct ReadFailure : errors::Detail {
  bool not_exist = false;
};

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // Saved at once, since later calls may change errno.
    const int e = errno;
    ReadFailure d;
    d.not_exist = e == ENOENT;
    return errors::WithDetail(text::Sprintf("open %s: %s", path, std::strerror(e)), d);
  }
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

logger::Logger WatcherLog(const std::string& file) {
  return quarn::Log().Named("watcher").With(logger::String("config_file", file));
}

bool IsNotExist(const Error& err) {
  auto* d = errors::As<ReadFailure>(err);
  return d && d->not_exist;
}

}  // namespace

// Decides whether the quarnfile adapter applies. "conf/Quarnfile.dev" is cut to "quarnfile.dev"
// and matches by its start; "quarnfile.json" does not, because of its extension. Naming the
// adapter outright wins even over .json, and naming a different one turns the name test off.
bool isQuarnfile(const std::string& file, const std::string& adapter) {
  if (adapter == "quarnfile") return true;
  std::string base = file;
  if (auto p = base.find_last_of("/\\"); p != std::string::npos) base = base.substr(p + 1);
  base = Lower(base);
  std::string ext;
  if (auto d = base.rfind('.'); d != std::string::npos) ext = base.substr(d);
  if (ext == ".json") return false;
  if (adapter.empty() && (base.starts_with("quarnfile") || base.ends_with(".quarnfile"))) return true;
  return false;
}

Result<LoadedConfig> loadConfigWithLogger(const logger::Logger* log, const std::string& file,
                                          const std::string& adapter_in) {
  LoadedConfig out;
  std::string adapter = adapter_in;
  // Without a file and an adapter the call succeeds with empty JSON; an adapter alone has nothing
  // to work on.
  if (!adapter.empty() && file.empty()) return errors::New("cannot adapt config without config file (use --config)");
  if (!file.empty()) {
    if (file == "-") {
      out.json.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      if (std::cin.bad()) return Errorf("reading config from stdin: %v", errors::New("read error"));
      if (log) log->Info("using config from stdin");
    } else {
      auto body = ReadWhole(file);
      // The cause is wrapped with %w because IsNotExist has to find the ReadFailure inside this
      // error.
      if (!body.ok()) return Errorf("reading config from file: %w", body.error());
      out.json = *std::move(body);
      if (log) log->Info("using config from file", logger::String("file", file));
    }
  }
  // From here on adapter holds the one really used, which is also what the result reports.
  if (isQuarnfile(file, adapter)) adapter = "quarnfile";
  if (!adapter.empty()) {
    std::shared_ptr<quarnconfig::Adapter> a = quarnconfig::GetAdapter(adapter);
    if (!a) return Errorf("unrecognized config adapter: %s", adapter);
    quarnconfig::Options opts{{"filename", file}};
    quarnconfig::AdaptResult adapted = a->Adapt(out.json, &opts);
    if (adapted.err) return Errorf("adapting config using %s: %w", adapter, adapted.err);
    // The poller passes no logger, so adapter warnings are not repeated every second.
    if (log) {
      for (const warning::Warning& w : adapted.warnings) {
        std::string msg = w.Directive.empty() ? w.Message : w.Directive + ": " + w.Message;
        log->Named(adapter).Warn(msg, logger::String("file", w.File), logger::Int("line", w.Line));
      }
    }
    out.json = std::move(adapted.json);
  } else if (!out.json.empty()) {
    // Parsed just to check it: the text itself is kept as it was read.
    auto parsed = json::Parse(out.json);
    if (!parsed.ok()) {
      if (auto* se = errors::As<json::SyntaxError>(parsed.error())) {
        return Errorf(
            "config is not valid JSON: %w, at offset %d; did you mean to use a config adapter (the --adapter flag)?",
            parsed.error(), se->offset);
      }
      return Errorf("config is not valid JSON: %w; did you mean to use a config adapter (the --adapter flag)?",
                    parsed.error());
    }
  }
  out.file = file;
  out.adapter = adapter;
  return out;
}

Result<LoadedConfig> LoadConfig(const std::string& file, const std::string& adapter) {
  logger::Logger log = quarn::Log();
  return loadConfigWithLogger(&log, file, adapter);
}

void watchConfigFile(std::string file, std::string adapter) {
  try {
    // The first load sets the state to compare with. There is no grace period here, so a file
    // missing at this point ends the watching.
    auto first = loadConfigWithLogger(nullptr, file, adapter);
    if (!first.ok()) {
      WatcherLog(file).Error("unable to load latest config", logger::Err(first.error()));
      return;
    }
    std::string last = first->json;
    WatcherLog(file).Info("watching config file for changes");
    int missing = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Adding to a fixed schedule keeps the pace at one second however long a load takes. If a
      // load runs three seconds over, the overdue ticks follow without sleeping.
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      auto got = loadConfigWithLogger(nullptr, file, adapter);
      // Up to five misses in a row are tolerated and the sixth ends the watching. Other errors,
      // including text that does not adapt or parse, end it at once.
      if (!got.ok()) {
        // Editors save by writing a new file and renaming it over the old one; the name
        // is briefly absent. Keep watching for a few ticks before giving up.
        if (IsNotExist(got.error()) && ++missing <= kMissingGraceTicks) continue;
        WatcherLog(file).Error("unable to load latest config", logger::Err(got.error()));
        return;
      }
      // A successful load resets the count, so separate short absences do not add up.
      missing = 0;
      // Compares the adapted JSON, so an edit that adapts to the same JSON causes no reload.
      if (got->json == last) continue;
      WatcherLog(file).Info("config file changed; reloading");
      // Set before the load, so a configuration that is refused is not tried again each second but
      // waits for the next change.
      last = got->json;
      if (Error err = quarn::Load(last, false); err) {
        WatcherLog(file).Error("applying latest config", logger::Err(err));
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "[PANIC] watching config file: " << e.what() << "\n";
  }
}

}  // namespace quarncmd
