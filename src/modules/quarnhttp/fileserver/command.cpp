// The file-server command: serves a folder from the command line by building a whole
// configuration (encode, templates, file_server) and running it.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "cmd/command.h"
#include "modules/quarnhttp/encode/encoding.h"
#include "modules/quarnhttp/fileserver/browse.h"
#include "modules/quarnhttp/fileserver/fileserver.h"
#include "platform/errors/errorf.h"
#include "quarn/config.h"
#include "quarn/exit.h"
#include "quarn/lifecycle.h"
#include "quarnconfig/quarnconfig.h"

namespace fileserver {

namespace {

// Turns command-line flags into a running file server. FileServerConfig translates the flags into
// a JSON document, and cmdFileServer encodes that document, decodes it into a quarn::Config, runs
// it and then blocks. Errors on the way come back with exit code 1. The registration at the end
// ties the flag set, the run function and the export-template sub-command together. Flag names are
// plain strings shared by fileServerFlags and the code that reads them, so both sides must change
// together.
constexpr const char* kLong = R"(
A simple but production-ready file server. Useful for quick deployments,
demos, and development.

The listener's socket address can be customized with the --listen flag.

If a domain name is specified with --domain, the default listener address
will be changed to the HTTPS port and the server will use HTTPS. If using
a public domain, ensure A/AAAA records are properly configured before
using this option.

By default, Zstandard and Gzip compression are enabled. Use --no-compress
to disable compression.

If --browse is enabled, requests for folders without an index file will
respond with a file listing.)";

// The module's own settings as a JSON value. Text that does not parse becomes an empty object, so
// the caller sees no error from here.
json::Value Parsed(const quarn::Module& m) {
  Result<json::Value> v = json::Parse(quarnconfig::JSON(m));
  return v.ok() ? *std::move(v) : json::Value(json::Object{});
}

}  // namespace

// The configuration the flags describe, as JSON.
Result<json::Value> FileServerConfig(quarncmd::Flags flags) {
  auto list = flags.FlagSet().GetStringList("precompressed");
  if (!list.ok()) return errors::Errorf("invalid precompressed flag: %v", list.error());
  std::vector<std::string> precompressed;
  for (const std::string& v : *list) {
    size_t start = 0;
    // Each list item may itself hold several names separated by commas. For "br,,gzip" start goes
    // 0, 3, 4: "br" is kept, the empty piece is dropped, "gzip" ends the loop. The test is <=
    // because after a trailing comma start equals the size, which substr still accepts.
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string f = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!f.empty()) precompressed.push_back(f);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  const std::string root = flags.String("root");
  const std::string domain = flags.String("domain");
  std::string listen = flags.String("listen");

  // Handlers run in array order: encode and templates come first so that they wrap file_server,
  // which produces the response and must stay last.
  json::Array handlers;
  if (!flags.Bool("no-compress")) {
    json::Object encodings;
    for (const char* name : {"zstd", "gzip"}) {
      // The name serves both as the end of the module ID ("http.encoders.zstd") and as the key in
      // encodings. An encoder that is not registered fails the whole command.
      Result<quarn::ModuleInfo> info = quarn::GetModule(std::string("http.encoders.") + name);
      if (!info.ok()) return info.error();
      encodings[name] = Parsed(*info->New());
    }
    handlers.push_back(json::Value(json::Object{{"handler", json::Value("encode")},
                                                {"encodings", json::Value(std::move(encodings))},
                                                {"prefer", json::Array{json::Value("zstd"), json::Value("gzip")}}}));
  }
  if (flags.Bool("templates")) {
    handlers.push_back(json::Value(json::Object{{"handler", json::Value("templates")}, {"file_root", json::Value(root)}}));
  }
  json::Object fsrv{{"handler", json::Value("file_server")}};
  // Left out when empty: FileServer::Provision then falls back to the root variable, and ServeHTTP
  // to "." when that is unset too.
  if (!root.empty()) fsrv["root"] = json::Value(root);
  if (!precompressed.empty()) {
    json::Object pre;
    json::Array order;
    for (const std::string& f : precompressed) {
      const std::string id = "http.precompressed." + f;
      Result<quarn::ModuleInfo> info = quarn::GetModule(id);
      if (!info.ok()) return errors::Errorf("getting module named '%s': %v", id, info.error());
      quarn::ModulePtr inst = info->New();
      // A module can be registered under this prefix without having the needed interface. Checking
      // here gives an error that names the actual type before any server starts.
      if (dynamic_cast<const encode::Precompressed*>(inst.get()) == nullptr) {
        return errors::Errorf("module %s is not a precompressor; is %s", id, inst->TypeName());
      }
      pre[f] = Parsed(*inst);
      // Names are kept in flag order, beside the object keyed by name, because the order expresses
      // preference.
      order.push_back(json::Value(f));
    }
    fsrv["precompressed"] = json::Value(std::move(pre));
    fsrv["precompressed_order"] = json::Value(std::move(order));
  }
  // reveal-symlinks and file-limit have an effect only together with browse.
  if (flags.Bool("browse")) {
    fsrv["browse"] = json::Object{{"reveal_symlinks", json::Value(flags.Bool("reveal-symlinks"))},
                                  {"file_limit", json::Value(flags.Int("file-limit"))}};
  }
  handlers.push_back(json::Value(std::move(fsrv)));

  json::Object route{{"handle", json::Value(std::move(handlers))}};
  // Without a domain the route gets no host matcher.
  if (!domain.empty()) route["match"] = json::Array{json::Object{{"host", json::Array{json::Value(domain)}}}};

  // An explicit address wins. With only --domain example.com the result is ":443", with neither
  // flag ":80".
  if (listen.empty()) listen = domain.empty() ? ":80" : ":443";
  json::Object srv{{"listen", json::Array{json::Value(listen)}},
                   {"read_header_timeout", json::Value(int64_t{10'000'000'000})},
                   {"idle_timeout", json::Value(int64_t{30'000'000'000})},
                   {"max_header_bytes", json::Value(int64_t{10240})},
                   {"routes", json::Array{json::Value(std::move(route))}}};
  if (flags.Bool("access-log")) srv["logs"] = json::Object{};

  json::Object cfg;
  // Set whatever the flags say: no admin endpoint, and the generated configuration is not
  // persisted.
  cfg["admin"] = json::Object{{"disabled", json::Value(true)},
                              {"config", json::Object{{"persist", json::Value(false)}}}};
  cfg["apps"] = json::Object{{"http", json::Object{{"servers", json::Object{{"static", json::Value(std::move(srv))}}}}}};
  if (flags.Bool("debug")) {
    cfg["logging"] = json::Object{{"logs", json::Object{{"default", json::Object{{"level", json::Value("DEBUG")}}}}}};
  }
  return json::Value(std::move(cfg));
}

namespace {

// Returns only on failure; after a successful start it stays in the loop at the end.
std::pair<int, Error> cmdFileServer(quarncmd::Flags flags) {
  quarn::trapSignalsCrossPlatform();
  Result<json::Value> doc = FileServerConfig(flags);
  if (!doc.ok()) return {1, doc.error()};
  // The document goes through text because Unmarshal, which fills the typed Config, reads the
  // encoded form.
  auto encoded = json::Marshal(*doc);
  if (!encoded.ok()) return {1, encoded.error()};
  quarn::Config cfg;
  if (Error err = json::Unmarshal(*encoded, cfg)) return {1, err};
  if (Error err = quarn::Run(cfg)) return {1, err};

  // The same default rule as in FileServerConfig, worked out again for the message. Change both
  // together, or the printed address will differ from the configured one.
  std::string listen = flags.String("listen");
  if (listen.empty()) listen = flags.String("domain").empty() ? ":80" : ":443";
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s Quarn serving static files on %s\n", stamp, listen.c_str());
  std::fflush(stderr);
  // Run has returned with the server started, so this thread has nothing left to do but must not
  // return, which would end the command.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Builds a new set on each call, so the registration and the parser command each get their own.
std::shared_ptr<cli::FlagSet> fileServerFlags() {
  auto fs = std::make_shared<cli::FlagSet>("file-server");
  fs->String("domain", "d", "", "Domain name at which to serve the files");
  fs->String("root", "r", "", "The path to the root of the site");
  fs->String("listen", "l", "", "The address to which to bind the listener");
  fs->Bool("browse", "b", false, "Enable directory browsing");
  fs->Bool("reveal-symlinks", "", false, "Show symlink paths when browse is enabled.");
  fs->Bool("templates", "t", false, "Enable template rendering");
  fs->Bool("access-log", "a", false, "Enable the access log");
  fs->Bool("debug", "v", false, "Enable verbose debug logs");
  fs->Int("file-limit", "f", 10000, "Max directories to read");
  fs->Bool("no-compress", "", false, "Disable Zstandard and Gzip compression");
  // Repeated flags and comma-separated names can be mixed; FileServerConfig splits them and keeps
  // their order.
  fs->StringList("precompressed", "p", {},
                 "Specify precompression file extensions. Compression preference implied from flag order.");
  return fs;
}

// Writes the built-in directory-listing template to standard output, unchanged.
std::pair<int, Error> cmdExportTemplate(quarncmd::Flags) {
  const std::string& tpl = DefaultBrowseTemplate();
  // The flush is part of the check: stdout is buffered, so a full disk or closed pipe may show up
  // only there, after fwrite has reported every byte as written.
  if (std::fwrite(tpl.data(), 1, tpl.size(), stdout) != tpl.size() || std::fflush(stdout) != 0) {
    return {1, errors::Errorf("writing template: %s", std::strerror(errno))};
  }
  return {0, {}};
}

}  // namespace

void RegisterFileServerCommand() {
  quarncmd::RegisterCommand({
      .Name = "file-server",
      .Usage = "[--domain <example.com>] [--root <path>] [--listen <addr>] [--browse] [--reveal-symlinks] "
               "[--access-log] [--precompressed]",
      .Short = "Spins up a production-ready file server",
      .Long = kLong,
      .Flags = fileServerFlags(),
      .Func = cmdFileServer,
      // The parser entry runs the server itself and holds the export-template sub-command.
      .SetupFunc =
          [](cli::Command& cmd) {
            cmd.SetRun(quarncmd::WrapCommandFunc(cmdFileServer));
            // Adds the flags to the parser's command, since cmdFileServer looks them up by name.
            cmd.Flags().AddFlagSet(*fileServerFlags());
            auto exp = quarncmd::toParserCommand("export-template", "", "Exports the default file browser template",
                                                 "", nullptr, cmdExportTemplate, nullptr);
            exp->SetExample("quarn file-server export-template > browse.html");
            cmd.AddCommand(std::move(exp));
          },
  });
}

}  // namespace fileserver
