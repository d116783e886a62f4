/*
 * Expands a php_fastcgi block into routes: an optional redirect that adds a directory's trailing
 * slash, a rewrite to the file that should answer, and a proxy route over the fastcgi transport.
 * ParsePHPFastCGI reads its own subdirectives and deletes their tokens from a separate dispenser,
 * then rewinds it and passes what remains to a reverse_proxy reader. That reader is the one set
 * through SetReverseProxyReader or, failing that, DefaultReverseProxy, whose form depends on
 * whether the reverse proxy's header is available. The routes rely on their order, since the proxy
 * route matches the path the rewrite leaves behind.
 */
#include "modules/quarnhttp/reverseproxy/fastcgi/php_fastcgi.h"

#include <mutex>

#include "modules/quarnhttp/routes.h"
#include "modules/quarnhttp/staticresp.h"
#include "modules/quarnhttp/subroute.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/transport.h"
#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

#if __has_include("modules/quarnhttp/reverseproxy/reverseproxy.h")
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#endif

namespace fastcgi {

namespace {
// Guards the function object behind Reader(); hold it for each use of that reference.
std::mutex g_reader_mu;
// Made on first use, so a reader can be set during static initialization, whatever order the
// translation units start in. It begins empty, which selects DefaultReverseProxy.
ReverseProxyReader& Reader() {
  static ReverseProxyReader r;
  return r;
}

// Gives a JSON string with its quotes and escapes, ready to be pasted into the hand-built JSON
// below. A failed marshal yields an empty JSON string, which keeps the surrounding object well
// formed.
std::string Quoted(std::string_view s) {
  auto out = json::Marshal(std::string(s));
  return out.ok() ? *out : "\"\"";
}

std::string QuotedList(const std::vector<std::string>& v) {
  auto out = json::Marshal(v);
  return out.ok() ? *out : "[]";
}

#if __has_include("modules/quarnhttp/reverseproxy/reverseproxy.h")
// The reverse_proxy directive's own reader, with the transport preset.
Result<std::string> DefaultReverseProxy(httpquarnfile::Helper h, const std::string& transport_json) {
  auto rp = std::make_shared<reverseproxy::Handler>();
  rp->TransportRaw = json::Raw(transport_json);
  if (Error e = rp->UnmarshalQuarnfile(h.Disp()); e) return e;
  if (Error e = rp->FinalizeUnmarshalQuarnfile(h); e) return e;
  return quarnconfig::JSONModuleObject(*rp, "handler", "reverse_proxy", h.warnings);
}
#else
// Without the reverse proxy's own reader: the arguments are the upstreams.
Result<std::string> DefaultReverseProxy(httpquarnfile::Helper h, const std::string& transport_json) {
  quarnfile::Dispenser& d = h.Disp();
  d.Next();  // the directive name
  std::vector<std::string> ups = d.RemainingArgs();
  // The parser has already removed its own subdirectives, so a block entry found here is meant for
  // reverse_proxy and cannot be honoured.
  if (d.NextBlock(0)) return d.Errf("php_fastcgi: subdirective %s needs the reverse_proxy directive", d.Val());
  std::string out = R"({"handler":"reverse_proxy","transport":)" + transport_json;
  // Arguments a:9000 and b:9000 become [{"dial":"a:9000"},{"dial":"b:9000"}]. Without arguments
  // the upstreams member is left out.
  if (!ups.empty()) {
    out += R"(,"upstreams":[)";
    for (size_t i = 0; i < ups.size(); i++) {
      if (i > 0) out += ",";
      out += R"({"dial":)" + Quoted(ups[i]) + "}";
    }
    out += "]";
  }
  out += "}";
  return out;
}

#endif

// Expects the cursor on the subdirective's name. The two tokens deleted at the end are the value
// and that name, and out changes only when the value parses.
Error ReadTimeout(quarnfile::Dispenser& d, quarn::Duration& out) {
  if (!d.NextArg()) return d.ArgErr();
  const std::string text = d.Val();
  auto dur = quarn::ParseDuration(text);
  if (!dur.ok()) return d.Errf("bad timeout value %s: %v", text, dur.error());
  out = *dur;
  d.DeleteN(2);
  return {};
}
}  // namespace

// Affects blocks parsed afterwards, as each parse takes its own copy. An empty reader brings
// DefaultReverseProxy back.
void SetReverseProxyReader(ReverseProxyReader reader) {
  std::lock_guard l(g_reader_mu);
  Reader() = std::move(reader);
}

Result<std::vector<httpquarnfile::ConfigValue>> ParsePHPFastCGI(httpquarnfile::Helper h) {
  if (!h->Next()) return h->ArgErr();
  auto set = h.ExtractMatcherSet();
  if (!set.ok()) return set.error();
  h->Next();  // the name again, after the matcher token was taken out
  quarnfile::Dispenser d(h->NextSegment());

  std::vector<std::string> extensions{".php"};
  std::string index_file = "index.php";
  std::vector<std::string> try_files;
  Transport t;
  bool root_given = false;

  while (d.Next()) {
    while (d.NextBlock(0)) {
      // Tokens inside nested blocks belong to reverse_proxy subdirectives.
      if (d.Nesting() != 1) continue;
      // Names that no branch below knows keep their tokens, which is how reverse_proxy
      // subdirectives reach the reader later.
      const std::string v = d.Val();
      if (v == "root") {
        if (!d.NextArg()) return d.ArgErr();
        t.Root = d.Val();
        root_given = true;
        d.DeleteN(2);
      } else if (v == "split") {
        auto args = d.RemainingArgs();
        // RemainingArgs leaves the cursor on the last argument, and the extra one covers the name:
        // "split .php .inc" deletes 3 tokens. Anything left behind would be read as a
        // reverse_proxy subdirective. The list given replaces the default .php.
        d.DeleteN(static_cast<int>(args.size()) + 1);
        if (args.empty()) return d.ArgErr();
        extensions = std::move(args);
      } else if (v == "env") {
        auto args = d.RemainingArgs();
        d.DeleteN(static_cast<int>(args.size()) + 1);
        if (args.size() != 2) return d.ArgErr();
        // A variable named twice keeps the later value.
        t.EnvVars[args[0]] = args[1];
      } else if (v == "index") {
        auto args = d.RemainingArgs();
        d.DeleteN(static_cast<int>(args.size()) + 1);
        if (args.size() != 1) return d.ArgErr();
        index_file = args[0];
      } else if (v == "try_files") {
        auto args = d.RemainingArgs();
        d.DeleteN(static_cast<int>(args.size()) + 1);
        if (args.empty()) return d.ArgErr();
        try_files = std::move(args);
      } else if (v == "resolve_root_symlink") {
        auto args = d.RemainingArgs();
        d.DeleteN(static_cast<int>(args.size()) + 1);
        t.ResolveRootSymlink = true;
      } else if (v == "capture_stderr") {
        auto args = d.RemainingArgs();
        d.DeleteN(static_cast<int>(args.size()) + 1);
        t.CaptureStderr = true;
      } else if (v == "dial_timeout") {
        if (Error e = ReadTimeout(d, t.DialTimeout); e) return e;
      } else if (v == "read_timeout") {
        if (Error e = ReadTimeout(d, t.ReadTimeout); e) return e;
      } else if (v == "write_timeout") {
        if (Error e = ReadTimeout(d, t.WriteTimeout); e) return e;
      }
    }
  }
  // The same list also feeds the file matcher's split_path and the proxy route's patterns, so all
  // three agree on what counts as a script.
  t.SplitPath = extensions;

  // The file matchers look under the transport's root when one is given, so
  // that the file found is the script that runs.
  std::string root_member = root_given ? R"("root":)" + Quoted(t.Root) + "," : "";
  std::vector<quarnhttp::Route> routes;
  // With "index off" neither the redirect nor the rewrite is made, and the proxy route stands
  // alone.
  if (index_file != "off") {
    // For the path /blog this becomes /blog/index.php once the placeholder is filled in for a
    // request. Here it is plain text, which is why try_files entries can be compared with it
    // below.
    std::string dir_index = "{http.request.uri.path}/" + index_file;
    std::string policy;
    bool redirect = false;
    if (!try_files.empty()) {
      if (try_files.back().ends_with(".php")) policy = "first_exist_fallback";
      for (const auto& f : try_files) redirect = redirect || f == dir_index;
    } else {
      // Tries the path itself, then an index file inside it, then the index at the root as the
      // last resort.
      try_files = {"{http.request.uri.path}", dir_index, index_file};
      policy = "first_exist_fallback";
      redirect = true;
    }
    if (redirect) {
      quarnhttp::StaticResponse redir;
      // 308 makes the client repeat the request with its method and body unchanged, so a POST
      // stays a POST.
      redir.StatusCode = quarnhttp::WeakString("308");
      redir.Headers["Location"] = {"./{http.request.orig_uri.path.file_escaped}/{http.request.orig_uri.prefixed_query}"};
      quarnhttp::Route r;
      quarn::ModuleMap m;
      m["file"] = json::Raw("{" + root_member + R"("try_files":)" + QuotedList({dir_index}) + "}");
      // Leaves out paths that already end in a slash. Without it the redirected request would
      // match again and be redirected without end.
      m["not"] = json::Raw(R"([{"path":["*/"]}])");
      r.MatcherSetsRaw.push_back(std::move(m));
      r.HandlersRaw.emplace_back(quarnconfig::JSONModuleObject(redir, "handler", "static_response", h.warnings));
      routes.push_back(std::move(r));
    }
    quarnhttp::Route rw;
    quarn::ModuleMap m;
    std::string file = "{" + root_member + R"("try_files":)" + QuotedList(try_files);
    if (!policy.empty()) file += R"(,"try_policy":)" + Quoted(policy);
    file += R"(,"split_path":)" + QuotedList(extensions) + "}";
    m["file"] = json::Raw(file);
    rw.MatcherSetsRaw.push_back(std::move(m));
    // Puts the found file in place of the path. A missing page can end up at index.php and go on
    // to the proxy route, while an existing /a.css keeps a path that the default *.php pattern
    // does not match.
    rw.HandlersRaw.emplace_back(R"({"handler":"rewrite","uri":"{http.matchers.file.relative}"})");
    routes.push_back(std::move(rw));
  }

  std::vector<std::string> patterns;
  for (const auto& e : extensions) patterns.push_back("*" + e);
  std::string transport_json = quarnconfig::JSONModuleObject(t, "protocol", "fastcgi", h.warnings);
  // The loop above ran to the end of the tokens, and the reader has to start again at the
  // directive's name.
  d.Reset();
  ReverseProxyReader reader;
  {
    std::lock_guard l(g_reader_mu);
    // Copied so that the call happens without the lock. A reader that itself called
    // SetReverseProxyReader would otherwise deadlock.
    reader = Reader();
  }
  auto handler = reader ? reader(h.WithDispenser(&d), transport_json)
                        : DefaultReverseProxy(h.WithDispenser(&d), transport_json);
  if (!handler.ok()) return handler.error();
  quarnhttp::Route proxy;
  quarn::ModuleMap pm;
  pm["path"] = json::Raw(QuotedList(patterns));
  proxy.MatcherSetsRaw.push_back(std::move(pm));
  proxy.HandlersRaw.emplace_back(*handler);
  routes.push_back(std::move(proxy));

  quarnhttp::Subroute sub;
  sub.Routes = std::move(routes);
  // Without a matcher the subroute is returned as it is. With one it becomes the handler of a
  // route carrying that matcher set, so the matcher decides once for all the routes inside.
  if (!*set) return std::vector<httpquarnfile::ConfigValue>{{"route", std::move(sub), ""}};
  quarnhttp::Route wrapped;
  wrapped.MatcherSetsRaw.push_back(**set);
  wrapped.HandlersRaw.emplace_back(quarnconfig::JSONModuleObject(sub, "handler", "subroute", h.warnings));
  return std::vector<httpquarnfile::ConfigValue>{{"route", std::move(wrapped), ""}};
}

}  // namespace fastcgi
