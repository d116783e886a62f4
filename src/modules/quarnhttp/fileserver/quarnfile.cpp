// The file_server and try_files directives.

#include "modules/quarnhttp/fileserver/fileserver.h"
#include "modules/quarnhttp/fileserver/matcher.h"
#include "modules/quarnhttp/routes.h"
#include "platform/errors/errorf.h"
#include "platform/slashpath/slashpath.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/quarnconfig.h"

namespace fileserver {

namespace {

bool IsSortOption(std::string_view o) {
  return o == "name" || o == "namedirfirst" || o == "size" || o == "time" || o == "asc" || o == "desc";
}

// The caller has already put b in place, so a browse without a block leaves b at its defaults.
// Parsing stops at the first bad line and returns its error, with the lines before it already
// stored in b.
Error ParseBrowseBlock(quarnfile::Dispenser& d, fileserver::Browse& b) {
  // The nesting depth is read once, before the first step, so the loop ends with this block and
  // not with the file_server block around it.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "sort") {
      for (const std::string& o : d.RemainingArgs()) {
        if (!IsSortOption(o)) return d.Errf("unknown sort option '%s'", o);
        // Keys and directions go into one list in the order written: "sort size desc" gives
        // ["size", "desc"].
        b.SortOptions.push_back(o);
      }
    } else if (sub == "reveal_symlinks") {
      if (b.RevealSymlinks) return d.Err("Symlinks path reveal is already enabled");
      b.RevealSymlinks = true;
    } else if (sub == "file_limit") {
      std::vector<std::string> args = d.RemainingArgs();
      int64_t n = 0;
      // The size test comes first so that args[0] is not read when the line has no value; n is
      // filled in by ParseDecimalInt.
      if (args.size() != 1 || !quarnhttp::ParseDecimalInt(args[0], n)) {
        return d.Err("file_limit should have an integer value");
      }
      // Zero is the unset value of FileLimit, so the repeat test looks at the stored number and
      // needs no separate flag.
      if (b.FileLimit != 0) return d.Err("file_limit is already enabled");
      b.FileLimit = n;
    } else {
      return d.Errf("unknown subdirective '%s'", sub);
    }
  }
  return {};
}

// Turns one try_files directive into rewrite routes. Neighbouring entries without a query share a
// route, since their rewrite URI is the same; an entry with a query needs its own route because
// the query goes into that URI. For example "a b?x=1 c" gives three routes, and "a b c" gives one.
Result<std::vector<httpquarnfile::ConfigValue>> parseTryFiles(httpquarnfile::Helper h) {
  quarnfile::Dispenser& d = h.Disp();
  d.Next();  // the directive name
  std::vector<std::string> entries = d.RemainingArgs();
  if (entries.empty()) return d.ArgErr();
  std::string policy;
  // The block is read before any route is built, because make_route copies the policy into each
  // matcher.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    // Block words other than policy are passed over without an error.
    if (d.Val() != "policy") continue;
    // An empty policy means none was given, so a second policy line is refused even when it
    // repeats the same value.
    if (!policy.empty()) return d.Err("try policy already configured");
    if (!d.NextArg()) return d.ArgErr();
    std::string p = d.Val();
    if (p != "first_exist" && p != "first_exist_fallback" && p != "largest_size" && p != "smallest_size" &&
        p != "most_recently_modified") {
      return d.Errf("unrecognized try policy: %s", p);
    }
    policy = std::move(p);
  }

  std::vector<httpquarnfile::ConfigValue> out;
  // Appends one route to out, so the order of the calls is the order in which the routes are
  // listed.
  auto make_route = [&](const std::vector<std::string>& files, const std::string& uri) {
    MatchFile m;
    m.TryFiles = files;
    m.TryPolicy = policy;
    quarn::ModuleMap set{{"file", json::Raw(h.JSON(m))}};
    quarnhttp::Route route;
    route.MatcherSetsRaw.push_back(std::move(set));
    json::Object rewrite{{"handler", json::Value("rewrite")}, {"uri", json::Value(uri)}};
    // The handler goes through the JSON encoder, not string joining, so quotes or backslashes in
    // the uri are escaped.
    Result<std::string> enc = json::Marshal(json::Value(std::move(rewrite)));
    route.HandlersRaw.emplace_back(enc.ok() ? *enc : std::string("{}"));
    out.push_back(httpquarnfile::ConfigValue{"route", std::move(route), ""});
  };
  std::vector<std::string> group;
  for (const std::string& e : entries) {
    // The first "?" splits the entry: in "b?x=1" q is 1, so the file tried is "b" and "?x=1" is
    // added to the rewrite URI.
    size_t q = e.find('?');
    if (q == std::string::npos) {
      group.push_back(e);
      continue;
    }
    // Plain entries collected so far must become a route before this one, or they would be tried
    // after it and the written order would be lost.
    if (!group.empty()) {
      make_route(group, "{http.matchers.file.relative}");
      group.clear();
    }
    make_route({e.substr(0, q)}, "{http.matchers.file.relative}" + e.substr(q));
  }
  // Entries after the last query, or all of them when there is no query, are still waiting here.
  if (!group.empty()) make_route(group, "{http.matchers.file.relative}");
  h.GroupRoutes(out);
  return out;
}

}  // namespace

// Fills the handler's fields from the directive line and its block, returning at the first error
// with earlier fields already set. Lists differ on repetition: hide adds to what is there, while
// index and etag_file_extensions replace it.
Error FileServer::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive name
  std::vector<std::string> args = d.RemainingArgs();
  // The directive line takes nothing or the single word "browse". A template file can be named
  // only in the block form, so "file_server browse extra" is an argument error.
  if (args.size() > 1 || (args.size() == 1 && args[0] != "browse")) return d.ArgErr();
  // Inside this class the member Browse hides the type of the same name, hence the qualified
  // fileserver::Browse.
  if (args.size() == 1) Browse = fileserver::Browse{};
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "fs") {
      if (!d.NextArg()) return d.ArgErr();
      if (!FileSystem.empty()) return d.Err("file system already specified");
      FileSystem = d.Val();
    } else if (sub == "root") {
      if (!d.NextArg()) return d.ArgErr();
      Root = d.Val();
    } else if (sub == "hide") {
      std::vector<std::string> h = d.RemainingArgs();
      if (h.empty()) return d.ArgErr();
      Hide.insert(Hide.end(), h.begin(), h.end());
    } else if (sub == "index") {
      std::vector<std::string> i = d.RemainingArgs();
      if (i.empty()) return d.ArgErr();
      IndexNames = std::move(i);
    } else if (sub == "browse") {
      // This catches a second browse line as well as a browse line after "browse" on the directive
      // line.
      if (Browse) return d.Err("browsing is already configured");
      Browse = fileserver::Browse{};
      // The template name must be taken before the nested block is parsed, as that moves the
      // dispenser past it.
      if (d.NextArg()) Browse->TemplateFile = d.Val();
      if (Error err = ParseBrowseBlock(d, *Browse)) return err;
    } else if (sub == "precompressed") {
      std::vector<std::string> formats = d.RemainingArgs();
      // Without arguments the three formats are used in this order of preference.
      if (formats.empty()) formats = {"br", "zstd", "gzip"};
      for (const std::string& f : formats) {
        const std::string id = "http.precompressed." + f;
        Result<quarn::ModuleInfo> info = quarn::GetModule(id);
        if (!info.ok()) return d.Errf("getting module named '%s': %v", id, info.error());
        // The instance is made only to check its type and to take its default configuration as
        // JSON.
        quarn::ModulePtr inst = info->New();
        if (dynamic_cast<const encode::Precompressed*>(inst.get()) == nullptr) {
          return d.Errf("module %s is not a precompressor; is %s", id, inst->TypeName());
        }
        PrecompressedRaw[f] = json::Raw(quarnconfig::JSON(*inst));
        // The map is looked up by format, so the sequence is kept in a list of its own:
        // "precompressed gzip br" gives ["gzip", "br"].
        PrecompressedOrder.push_back(f);
      }
    } else if (sub == "status") {
      if (!d.NextArg()) return d.ArgErr();
      StatusCode = quarnhttp::WeakString(d.Val());
    } else if (sub == "disable_canonical_uris") {
      // NextArg succeeds only if another word follows on the line, which this flag does not
      // accept.
      if (d.NextArg()) return d.ArgErr();
      CanonicalURIs = false;
    } else if (sub == "pass_thru") {
      if (d.NextArg()) return d.ArgErr();
      PassThru = true;
    } else if (sub == "etag_file_extensions") {
      std::vector<std::string> e = d.RemainingArgs();
      if (e.empty()) return d.ArgErr();
      EtagFileExtensions = std::move(e);
    } else {
      return d.Errf("unknown subdirective '%s'", sub);
    }
  }
  return {};
}

// Adds the Quarnfiles being read to Hide, skipping those an entry already covers. It has to run
// after UnmarshalQuarnfile, because it compares against the finished Hide list.
Error FileServer::FinalizeUnmarshalQuarnfile(const httpquarnfile::Helper& h) {
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
  // Entries are compared in the absolute form provisioning gives them.
  std::vector<std::string> abs_hide;
  for (const std::string& e : Hide) {
    // An entry with a placeholder cannot be resolved yet, and one without a slash is a bare name,
    // so both stay as written. "./Quarnfile" has a slash and is made absolute against cwd.
    abs_hide.push_back(e.find('{') == std::string::npos && e.find('/') != std::string::npos ? AbsPath(e, cwd) : e);
  }
  for (const std::string& file : h.Quarnfiles()) {
    std::string cleaned = slashpath::Clean(file);
    if (fileHidden(cleaned, abs_hide, cwd)) continue;
    // The "./" gives a bare file name a slash, so it is later treated as a path and not as a name:
    // "Quarnfile" becomes "./Quarnfile".
    Hide.push_back(cleaned.find('/') == std::string::npos ? "./" + cleaned : cleaned);
    // abs_hide grows together with Hide, so the next file is also compared with those added in
    // this loop.
    abs_hide.push_back(AbsPath(cleaned, cwd));
  }
  return {};
}

void RegisterDirectives() {
  httpquarnfile::RegisterHandlerDirective("file_server",
                                          [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
                                            auto fsrv = std::make_shared<FileServer>();
                                            // Parsing and finalizing share the one FileServer;
                                            // either error ends the directive and the handler is
                                            // dropped.
                                            if (Error err = fsrv->UnmarshalQuarnfile(h.Disp())) return err;
                                            if (Error err = fsrv->FinalizeUnmarshalQuarnfile(h)) return err;
                                            return httpquarnfile::HandlerPtr(fsrv);
                                          });
  httpquarnfile::RegisterDirective("try_files", parseTryFiles);
}

}  // namespace fileserver
