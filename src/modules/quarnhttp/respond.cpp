/*
 * Turns the command line into a running HTTP server with fixed answers. cmdRespond gathers the
 * settings, lets buildServers make one JSON server record per listen address, wraps the records in
 * a config document and runs it. buildServers calls buildHTTPServer, which fills in the body
 * template for that one server. The helpers share no state and hand errors up to cmdRespond, which
 * returns exit code 1. As the whole config is built before quarn::Run, a bad flag, address or
 * template ends the command before a server starts.
 */
#include "modules/quarnhttp/respond.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <thread>

#include "modules/quarnhttp/app.h"
#include "modules/quarnhttp/weak_string.h"
#include "platform/errors/errorf.h"
#include "platform/http/header.h"
#include "platform/json/json.h"
#include "quarn/config.h"
#include "quarn/exit.h"
#include "quarn/lifecycle.h"
#include "quarn/network_address.h"

namespace quarnhttp {

namespace {

// White space alone gives an empty view. The result points into the argument's memory, so that
// text must outlive it.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// A smaller set than Trim's: \v and \f are not in it, so the trim markers of the template leave
// them in place.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int LineAt(std::string_view s, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < s.size(); i++) line += s[i] == '\n';
  return line;
}

// A pipe, or a file redirected to standard input; never a terminal or /dev/null.
bool StdinHasBody() {
  // If standard input is closed, fstat fails and the answer is no. Only the kind of file is looked
  // at, not whether it holds data, so an empty redirected file counts too and simply yields an
  // empty body.
  struct stat st {};
  return fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
}

constexpr const char* kLong = R"(
Starts a quick HTTP server for development and testing.

Without any options, it listens on a random available port and answers every request
with an empty 200 response. The listen address can be customized with --listen; it is
always printed to standard output. If the listen address has a port range, one server
is started on each port of the range.

A final, unnamed argument is the status code when it is a 3-digit number, and the body
otherwise. The --status and --body flags override it: to send a body that reads 404 with
status 200, pass --status 200 and then 404.

The body comes from the --body flag, from the final argument, or from piped standard
input (a pipe or a redirected file) when neither is set. It is a template with these
values:

  {{.N}}        The server number (useful when using a port range)
  {{.Port}}     The listener port
  {{.Address}}  The listener address

Each value is written in double braces as shown; white space inside the braces is
allowed, and {{- or -}} trims the white space before or after the value.

Access logging is enabled with --access-log, and debug-level logging with --debug.

Response header fields are set with --header, once per field.
)";

}  // namespace

// Copies the text between actions and replaces each action by its value, in one pass from left to
// right. Inserted values are not scanned again. With n = 2, "a  {{- .N -}}  b" goes as follows:
// the text "a  " is cut to "a", the action is reduced to ".N" and adds "2", and the two spaces
// after it are skipped, giving "a2b". An error discards the output built so far.
Result<std::string> executeBodyTemplate(std::string_view tpl, int64_t n, uint64_t port, std::string_view address) {
  std::string out;
  size_t i = 0;
  while (i < tpl.size()) {
    size_t open = tpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tpl.substr(i));
      break;
    }
    size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) return Errorf("template: body:%d: unclosed action", LineAt(tpl, open));
    std::string_view action = tpl.substr(open + 2, close - open - 2);
    std::string_view text = tpl.substr(i, open - i);
    // "{{- " trims the space before the action, " -}}" the space after it.
    if (action.size() >= 2 && action[0] == '-' && IsSpace(action[1])) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      // Only the dash goes here; the space behind it is removed by Trim below. The space is
      // required, so "{{-.N}}" is not a trim marker and ends as an unsupported action.
      action.remove_prefix(1);
    }
    bool trim_after = false;
    if (action.size() >= 2 && action.back() == '-' && IsSpace(action[action.size() - 2])) {
      trim_after = true;
      action.remove_suffix(1);
    }
    // Trimming touched only the literal text since the previous action, so a value already written
    // to the output is never shortened.
    out.append(text);
    action = Trim(action);
    if (action.starts_with("/*") && action.ends_with("*/")) {
      // a comment
    } else if (action == ".N") {
      out += std::to_string(n);
    } else if (action == ".Port") {
      out += std::to_string(port);
    } else if (action == ".Address") {
      // A single unknown field such as ".Nope" gets the "can't evaluate field" message. Forms with
      // spaces, pipes or parentheses, and words such as "if", fall through to the "unsupported
      // action" message.
      out.append(address);
    } else if (action.size() > 1 && action[0] == '.' && action.find_first_of(" \t|()") == std::string_view::npos) {
      return Errorf("template: body:%d: executing \"body\" at <%s>: can't evaluate field %s", LineAt(tpl, open),
                    action, action.substr(1));
    } else {
      return Errorf("template: body:%d: unsupported action %q (only {{.N}}, {{.Port}} and {{.Address}})",
                    LineAt(tpl, open), action);
    }
    i = close + 2;
    // Moving the scan position drops the space before the next round takes its text, so this also
    // works when another action follows directly.
    if (trim_after) {
      while (i < tpl.size() && IsSpace(tpl[i])) i++;
    }
  }
  return out;
}

// Flags are read first, then the final argument fills what they left open. The result's body may
// still be empty, which is the sign for cmdRespond to try standard input.
Result<RespondSettings> respondSettings(quarncmd::Flags flags) {
  RespondSettings s;
  s.status = flags.Int("status");
  s.body = flags.String("body");
  const std::vector<std::string>& args = flags.Args();
  if (args.size() > 1) return errors::New("too many unflagged arguments");
  // Every form of the status flag counts (-s, --status, --status=).
  const bool status_given = flags.FlagSet().Changed("status");
  if (!args.empty()) {
    const std::string& arg = args[0];
    // With both flags given, the argument has nothing left to settle, so it is refused rather than
    // ignored.
    if (!s.body.empty() && status_given) {
      return Errorf("unflagged argument \"%s\" is overridden by flags", arg);
    }
    int64_t v = 0;
    // Without a status flag, a number is taken as a status even when --body is set: "--body x 404"
    // gives status 404 and body "x". A number outside 100 to 999, such as 42, changes neither
    // status nor body. With a status flag, the number becomes the body if that is still empty.
    if (ParseDecimalInt(arg, v) && !status_given) {
      if (v >= 100 && v <= 999) s.status = v;
    } else if (s.body.empty()) {
      s.body = arg;
    }
  }
  auto header_flags = flags.FlagSet().GetStringList("header");
  if (!header_flags.ok()) return Errorf("invalid header flag: %v", header_flags.error());
  for (size_t i = 0; i < header_flags->size(); i++) {
    const std::string& h = (*header_flags)[i];
    size_t colon = h.find(':');
    std::string_view field = colon == std::string::npos ? std::string_view() : Trim(std::string_view(h).substr(0, colon));
    std::string_view value = colon == std::string::npos ? std::string_view() : Trim(std::string_view(h).substr(colon + 1));
    if (colon == std::string::npos || field.empty() || value.empty()) {
      // The number in the message counts from 0, in the order the header flags were given.
      return Errorf("header %d: invalid format \"%s\" (expecting \"Field: value\")", static_cast<int64_t>(i), h);
    }
    // The canonical name is the key, so "x-one: 1" followed by "X-One: again" leaves one field
    // with the value "again".
    s.headers[http::CanonicalHeaderKey(field)] = std::string(value);
  }
  return s;
}

// A template error is returned before the record is begun. The "headers", "body" and "logs" keys
// are present only when there is something to say, and access logging is switched on by an empty
// "logs" object.
Result<json::Value> buildHTTPServer(int64_t n, uint64_t port, std::string_view address,
                                    const RespondSettings& settings, bool access_log) {
  auto body = executeBodyTemplate(settings.body, n, port, address);
  if (!body.ok()) return body.error();

  json::Object handler;
  handler["handler"] = "static_response";
  // The config takes the status as a string, so 201 is written as "201".
  handler["status_code"] = std::to_string(settings.status);
  if (!settings.headers.empty()) {
    json::Object headers;
    for (const auto& [k, v] : settings.headers) headers[k] = json::Array{json::Value(v)};
    handler["headers"] = std::move(headers);
  }
  // Tested after the template ran: a body made of nothing but a template comment is left out too.
  if (!body->empty()) handler["body"] = std::move(*body);

  json::Object route;
  route["handle"] = json::Array{json::Value(std::move(handler))};

  json::Object srv;
  srv["listen"] = json::Array{json::Value(address)};
  srv["read_header_timeout"] = json::Value(int64_t{10'000'000'000});
  srv["idle_timeout"] = json::Value(int64_t{30'000'000'000});
  srv["max_header_bytes"] = json::Value(int64_t{10240});
  srv["routes"] = json::Array{json::Value(std::move(route))};
  srv["automatic_https"] = json::Object{{"disable_redirects", json::Value(true)}};
  if (access_log) srv["logs"] = json::Object{};
  return json::Value(std::move(srv));
}

Result<json::Object> buildServers(std::string_view listen, const RespondSettings& settings, bool access_log) {
  auto addr = quarn::ParseNetworkAddressWithDefaults(listen, "tcp", 0);
  if (!addr.ok()) return addr.error();
  json::Object servers;
  // These addresses have no port to count through. One server is made with number and port 0, and
  // the listen text is used unchanged as its address.
  if (addr->IsUnixNetwork() || addr->IsFdNetwork()) {
    auto srv = buildHTTPServer(0, 0, listen, settings, access_log);
    if (!srv.ok()) return srv.error();
    servers["static0"] = std::move(*srv);
    return servers;
  }
  for (uint64_t i = 0; i < addr->PortRangeSize(); i++) {
    // The template is filled before a listener is opened, so with port 0 {{.Port}} reads 0, not
    // the port picked later.
    auto srv = buildHTTPServer(static_cast<int64_t>(i), addr->StartPort + i, addr->JoinHostPort(i), settings,
                               access_log);
    if (!srv.ok()) return srv.error();
    servers["static" + std::to_string(i)] = std::move(*srv);
  }
  return servers;
}

// Returns only on failure; once the server runs, the function stays in its last loop.
std::pair<int, Error> cmdRespond(quarncmd::Flags flags) {
  quarn::trapSignalsCrossPlatform();

  auto settings = respondSettings(flags);
  if (!settings.ok()) return {1, settings.error()};
  // Settings are checked first, so a wrong flag is reported without waiting for a pipe to end.
  // Piped text replaces only an empty body and is run as a template like the others.
  if (settings->body.empty() && StdinHasBody()) {
    std::string in(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    if (std::cin.bad()) return {1, errors::New("reading body from standard input: read error")};
    settings->body = std::move(in);
  }

  auto servers = buildServers(flags.String("listen"), *settings, flags.Bool("access-log"));
  if (!servers.ok()) return {1, servers.error()};

  json::Object cfg_doc;
  cfg_doc["admin"] = json::Object{{"disabled", json::Value(true)},
                                  {"config", json::Object{{"persist", json::Value(false)}}}};
  if (flags.Bool("debug")) {
    cfg_doc["logging"] = json::Object{{"logs", json::Object{{"default", json::Object{{"level", "DEBUG"}}}}}};
  }
  cfg_doc["apps"] = json::Object{{"http", json::Object{{"servers", std::move(*servers)}}}};

  auto cfg_json = json::Marshal(json::Value(std::move(cfg_doc)));
  if (!cfg_json.ok()) return {1, cfg_json.error()};
  quarn::Config cfg;
  // The document is built as JSON and read back, so it passes through the same decoding as a
  // config given as text.
  if (Error err = json::Unmarshal(*cfg_json, cfg)) return {1, err};
  if (Error err = quarn::Run(cfg)) return {1, err};

  auto app = quarn::ActiveContext().App("http");
  if (!app.ok()) return {1, app.error()};
  if (auto* http_app = dynamic_cast<App*>(app->get())) {
    // Must come after quarn::Run: only open listeners know their real address, such as the port
    // chosen for ":0".
    for (const auto& [name, srv] : http_app->Servers) {
      for (const auto& ln : srv.Listeners()) std::printf("Server address: %s\n", ln->Addr().String().c_str());
    }
  }
  // The function does not return from here, and output to a pipe is held in a buffer, so without
  // the flush a reading program would not see the addresses.
  std::fflush(stdout);

  // The process ends through the interrupt handling started above.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The long names are the keys by which respondSettings and cmdRespond look the values up, so a
// rename here must be made there as well.
std::shared_ptr<cli::FlagSet> respondFlags() {
  auto fs = std::make_shared<cli::FlagSet>("respond");
  fs->String("listen", "l", ":0", "The address to which to bind the listener");
  fs->Int("status", "s", 200, "The response status code");
  fs->String("body", "b", "", "The body of the HTTP response");
  fs->Bool("access-log", "", false, "Enable the access log");
  fs->Bool("debug", "v", false, "Enable more verbose debug-level logging");
  fs->StringList("header", "H", {}, "Set a header on the response (format: \"Field: value\")");
  return fs;
}

void RegisterRespondCommand() {
  quarncmd::RegisterCommand({
      .Name = "respond",
      .Usage = "[--status <code>] [--body <content>] [--listen <addr>] [--access-log] [--debug] "
               "[--header \"Field: value\"] <body|status>",
      .Short = "Simple, hard-coded HTTP responses for development and testing",
      .Long = kLong,
      .Flags = respondFlags(),
      .Func = cmdRespond,
      .SetupFunc = nullptr,
  });
}

}  // namespace quarnhttp
