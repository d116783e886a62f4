/*
 * Runs the server process in the foreground and registers the lifecycle commands. cmdRun loads
 * environment files, gets a configuration from the autosave file or through LoadConfig, applies
 * it, confirms the start to a given address if asked, and then sleeps without end. The steps build
 * on each other: the environment is ready before the configuration is read, and the confirmation
 * goes out only after the load succeeded. RegisterLifecycleCommands declares the flags that cmdRun
 * looks up by name.
 */
#include "cmd/run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "cmd/client.h"
#include "cmd/envfile.h"
#include "cmd/watcher.h"
#include "platform/errors/errorf.h"
#include "platform/net/conn.h"
#include "platform/task/pool.h"
#include "quarn/exit.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"
#include "quarn/pidfile.h"

namespace quarncmd {

namespace {

// An empty value counts as unset.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

// Returns only on failure, with exit code 1; once the server is up, the function stays in its
// closing sleep loop. A PID file that can't be written is logged and does not stop the start.
std::pair<int, Error> cmdRun(Flags flags) {
  quarn::trapSignalsCrossPlatform();
  quarn::BufferedLogResult buffered = quarn::BufferedLog();
  logger::Logger run_log = buffered.buffered;
  // Whatever ends run, the held entries are replayed into the logger run started with.
  struct Restore {
    logger::Logger prev;
    ~Restore() { quarn::UnbufferDefaultLogger(prev); }
  } restore{buffered.previous};

  const std::string config_flag = flags.String("config");
  const std::string adapter_flag = flags.String("adapter");
  const bool resume = flags.Bool("resume");
  const bool watch = flags.Bool("watch");
  const std::string pidfile = flags.String("pidfile");
  const std::string pingback = flags.String("pingback");

  // Comes before LoadConfig so that the variables are in place when the configuration is read, and
  // before the printout so that it includes them.
  if (Error err = handleEnvFileFlag(flags); err) return {1, err};
  if (flags.Bool("environ")) printEnvironment();

  std::string config_json;
  std::string config_file;
  std::string adapter;
  bool resumed = false;
  // An autosave file that can be opened beats --config. A missing one falls through to the normal
  // load, while another open error, such as denied permission, ends the command instead of
  // starting with a different configuration.
  if (resume) {
    const std::string path = quarn::ConfigAutosavePath();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      if (errno != ENOENT) return {1, Errorf("open %s: %s", path, std::strerror(errno))};
      run_log.Info("no autosave file exists", logger::String("autosave_file", path));
    } else {
      config_json.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      // config_file and adapter stay empty on this path, so SetLastConfig below is not called.
      resumed = true;
      if (!config_flag.empty()) {
        run_log.Warn("--config and --resume flags were used together; ignoring --config and resuming from last configuration",
                     logger::String("autosave_file", path));
      } else {
        run_log.Info("resuming from last configuration", logger::String("autosave_file", path));
      }
    }
  }
  if (!resumed) {
    auto loaded = LoadConfig(config_flag, adapter_flag);
    if (!loaded.ok()) return {1, loaded.error()};
    config_json = loaded->json;
    config_file = loaded->file;
    adapter = loaded->adapter;
  }

  if (!pidfile.empty()) {
    if (Error err = quarn::PIDFile(pidfile); err) {
      run_log.Error("unable to write PID file", logger::String("pidfile", pidfile), logger::Err(err));
    }
  }

  if (!config_file.empty()) {
    // Records where the configuration came from, together with a function that reads it again
    // through LoadConfig and Load. That function gets file and adapter as arguments and captures
    // nothing, so it does not depend on the locals here.
    quarn::SetLastConfig(config_file, adapter, [](const std::string& file, const std::string& adp) -> Error {
      auto loaded = LoadConfig(file, adp);
      if (!loaded.ok()) return loaded.error();
      return quarn::Load(loaded->json, true);
    });
  }

  if (Error err = quarn::Load(config_json, true); err) return {1, Errorf("loading initial config: %v", err)};

  // From here on, messages go through quarn::Log() instead of run_log, which was taken from the
  // buffering set-up at the start.
  quarn::Log().Info("serving initial configuration");

  if (!pingback.empty()) {
    // Reads standard input to its end, so this blocks until the other side closes the stream. The
    // load is done by now, so the echoed bytes tell the receiver that the configuration was
    // accepted.
    std::string confirm(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return {1, Errorf("reading confirmation bytes from stdin: %v", errors::New("read error"))};
    auto conn = net::Dial(context::Background(), "tcp", pingback);
    if (!conn.ok()) return {1, Errorf("dialing confirmation address: %v", conn.error())};
    std::size_t off = 0;
    // A write may take just part of the data: of 32 bytes, a first write of 20 moves off to 20 and
    // the next one offers the remaining 12.
    while (off < confirm.size()) {
      auto n = (*conn)->Write(confirm.data() + off, confirm.size() - off);
      if (!n.ok()) {
        (void)(*conn)->Close();
        return {1, Errorf("writing confirmation bytes to %s: %v", pingback, n.error())};
      }
      off += *n;
    }
    (void)(*conn)->Close();
  }

  if (watch) {
    // The lambda holds its own copies of both strings because it runs apart from this function.
    task::GoDedicated([config_file, adapter] { watchConfigFile(config_file, adapter); }, "watcher");
  }

  // Warns unless a home directory or all three XDG directories are given. With HOME and
  // USERPROFILE unset, XDG_DATA_HOME and XDG_CONFIG_HOME alone are not enough; XDG_CACHE_HOME must
  // be set too.
  if (!EnvSet("HOME") && !EnvSet("USERPROFILE") &&
      !(EnvSet("XDG_DATA_HOME") && EnvSet("XDG_CONFIG_HOME") && EnvSet("XDG_CACHE_HOME"))) {
    quarn::Log().Warn(
        "neither HOME nor USERPROFILE environment variables are set - please fix; some assets might be stored in ./quarn");
  }

  // The process ends only through the exit routine.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The flag names here must match the strings that the command functions read, since nothing ties
// them together at compile time. Each flag set is handed to the command registered right after it.
void RegisterLifecycleCommands() {
  auto run_flags = std::make_shared<cli::FlagSet>("run");
  run_flags->String("config", "c", "", "Configuration file");
  run_flags->String("adapter", "a", "", "Name of config adapter to apply");
  run_flags->StringList("envfile", "", {}, "Environment file(s) to load");
  run_flags->Bool("environ", "e", false, "Print environment");
  run_flags->Bool("resume", "r", false, "Use saved config, if any (and prefer over --config file)");
  run_flags->Bool("watch", "w", false, "Watch config file for changes and reload it automatically");
  run_flags->String("pidfile", "", "", "Path of file to which to write process ID");
  run_flags->String("pingback", "", "", "Echo confirmation bytes to this address on success");
  RegisterCommand({
      .Name = "run",
      .Usage = "[--config <path> [--adapter <name>]] [--envfile <path>] [--environ] [--resume] [--watch] [--pidfile <file>]",
      .Short = "Starts the Quarn process and blocks indefinitely",
      .Long = "\nStarts the Quarn process, optionally bootstrapped with an initial config file,\n"
              "and blocks indefinitely until the server is stopped; i.e. runs Quarn in\n"
              "\"daemon\" mode (foreground).",
      .Flags = run_flags,
      .Func = cmdRun,
      .SetupFunc = nullptr,
  });

  // Takes a subset of run's flags: --environ, --resume and --pingback are absent.
  auto start_flags = std::make_shared<cli::FlagSet>("start");
  start_flags->String("config", "c", "", "Configuration file");
  start_flags->String("adapter", "a", "", "Name of config adapter to apply");
  start_flags->StringList("envfile", "", {}, "Environment file(s) to load");
  start_flags->Bool("watch", "w", false, "Reload changed config file automatically");
  start_flags->String("pidfile", "", "", "Path of file to which to write process ID");
  RegisterCommand({
      .Name = "start",
      .Usage = "[--config <path> [--adapter <name>]] [--envfile <path>] [--watch] [--pidfile <file>]",
      .Short = "Starts the Quarn process in the background and then returns",
      .Long = "\nStarts the Quarn process, optionally bootstrapped with an initial config file.\n"
              "This command unblocks after the server starts running or fails to run.",
      .Flags = start_flags,
      .Func = cmdStart,
      .SetupFunc = nullptr,
  });

  auto stop_flags = std::make_shared<cli::FlagSet>("stop");
  stop_flags->String("config", "c", "", "Configuration file to use to parse the admin address, if --address is not used");
  stop_flags->String("adapter", "a", "", "Name of config adapter to apply (when --config is used)");
  stop_flags->String("address", "", "", "The address to use to reach the admin API endpoint, if not the default");
  RegisterCommand({
      .Name = "stop",
      .Usage = "[--config <path> [--adapter <name>]] [--address <interface>]",
      .Short = "Gracefully stops a started Quarn process",
      .Long = "\nStops the background Quarn process as gracefully as possible, through the\n"
              "admin API's /stop endpoint.",
      .Flags = stop_flags,
      .Func = cmdStop,
      .SetupFunc = nullptr,
  });

  auto reload_flags = std::make_shared<cli::FlagSet>("reload");
  // The default is empty, so declaring the flag does not enforce "required"; at this point that
  // word is only help text.
  reload_flags->String("config", "c", "", "Configuration file (required)");
  reload_flags->String("adapter", "a", "", "Name of config adapter to apply");
  reload_flags->String("address", "", "", "Address of the administration listener, if different from config");
  reload_flags->Bool("force", "f", false, "Force config reload, even if it is the same");
  RegisterCommand({
      .Name = "reload",
      .Usage = "--config <path> [--adapter <name>] [--address <interface>]",
      .Short = "Changes the config of the running Quarn instance",
      .Long = "\nGives the running Quarn instance a new configuration through its admin API.",
      .Flags = reload_flags,
      .Func = cmdReload,
      .SetupFunc = nullptr,
  });
}

}  // namespace quarncmd
