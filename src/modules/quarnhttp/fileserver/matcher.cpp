#include "modules/quarnhttp/fileserver/matcher.h"

#include "modules/quarnfs/quarnfs.h"
#include "modules/quarnhttp/cel_matchers.h"
#include "modules/quarnhttp/fileserver/fileserver.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/path_normalize.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/weak_string.h"
#include "platform/errors/errorf.h"
#include "platform/slashpath/slashpath.h"

namespace fileserver {

namespace {

struct Candidate {
  std::string fullpath;
  std::string relative;
  std::string remainder;
};

// slashpath::Clean(p), without its work for a path that is clean already (an
// absolute one without empty, "." or ".." segments or a trailing slash).
std::string CleanedPath(std::string_view p) {
  if (quarnhttp::IsCleanPath(p, true) && (p.size() == 1 || p.back() != '/')) return std::string(p);
  return slashpath::Clean(p);
}

bool ValidPolicy(std::string_view p) {
  return p.empty() || p == "first_exist" || p == "first_exist_fallback" || p == "largest_size" ||
         p == "smallest_size" || p == "most_recently_modified";
}


}  // namespace

Error parseErrorCode(std::string_view entry) {
  if (entry.size() <= 1 || entry[0] != '=') return {};
  std::string_view rest = entry.substr(1);
  int64_t code = 0;
  if (!quarnhttp::ParseDecimalInt(rest, code) || code < 100 || code > 999) return {};
  return quarnhttp::HTTPError(static_cast<int>(code), errors::New(std::string(rest)));
}

quarn::ModuleInfo MatchFile::QuarnModule() const {
  return {"http.matchers.file", [] { return std::make_shared<MatchFile>(); }};
}

Error MatchFile::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  fsmap_ = quarnfs::ConfigFileSystems(ctx);
  if (!fsmap_) fsmap_ = std::make_shared<fs::FileSystemMap>();
  if (FileSystem.empty()) FileSystem = "{http.vars.fs}";
  if (Root.empty()) Root = "{http.vars.root}";
  if (!TryFiles) TryFiles = std::vector<std::string>{"{http.request.uri.path}"};
  return {};
}

Error MatchFile::Validate() {
  if (!ValidPolicy(TryPolicy)) return errors::Errorf("unknown try policy %s", TryPolicy);
  return {};
}

std::pair<std::string, std::string> MatchFile::firstSplit(std::string_view path) const {
  int64_t end = quarnhttp::SplitPathEnd(path, SplitPath);
  if (end < 0) return {std::string(path), std::string()};
  return {std::string(path.substr(0, static_cast<size_t>(end))), std::string(path.substr(static_cast<size_t>(end)))};
}

Result<bool> MatchFile::selectFile(http::Request& r) {
  quarn::Replacer& repl = quarnhttp::GetReplacer(r);
  // The expansions go through this thread's buffers (a matcher does not wait
  // while it uses them).
  thread_local std::string t_root_buf, t_fs_buf;
  std::string_view root_text = repl.ReplaceAll(Root, ".", t_root_buf);
  std::string root = CleanedPath(root_text);
  std::string_view fs_name = repl.ReplaceAll(FileSystem, "", t_fs_buf);
  if (!fsmap_) fsmap_ = std::make_shared<fs::FileSystemMap>();
  auto [fsys, found] = fsmap_->Get(fs_name);
  if (!found || !fsys) {
    logger_.Error("use of unregistered filesystem", logger::String("fs", fs_name));
    return false;
  }

  auto make = [&](const std::string& entry) {
    Result<std::string> expanded = repl.ReplaceOrErr(entry, false, false);
    std::string e = entry;
    if (expanded.ok()) {
      e = *std::move(expanded);
    } else {
      logger_.Error("evaluating placeholders", logger::Err(expanded.error()));
    }
    std::string cleaned = CleanedPath(e.empty() ? std::string_view(".") : std::string_view(e));
    // Only an entry written with a trailing "/" asks for a directory: a request path of
    // "/sub/" put in through {path} must still let "{path}/index.php" be tried after it.
    if (!entry.empty() && entry.back() == '/' && cleaned.back() != '/') cleaned += '/';
    auto [file_part, remainder] = firstSplit(cleaned);
    Candidate c;
    c.fullpath = quarnhttp::SanitizedPathJoin(root, file_part);
    c.relative = c.fullpath.starts_with(root) ? c.fullpath.substr(root.size()) : c.fullpath;
    c.remainder = std::move(remainder);
    return c;
  };
  auto publish = [&](const Candidate& c, bool is_dir) {
    repl.Set("http.matchers.file.relative", c.relative);
    repl.Set("http.matchers.file.absolute", c.fullpath);
    repl.Set("http.matchers.file.remainder", c.remainder);
    repl.Set("http.matchers.file.type", std::string(is_dir ? "directory" : "file"));
  };

  const std::vector<std::string>& entries = *TryFiles;
  if (TryPolicy.empty() || TryPolicy == "first_exist" || TryPolicy == "first_exist_fallback") {
    const size_t fallback = TryPolicy == "first_exist_fallback" && !entries.empty() ? entries.size() - 1 : SIZE_MAX;
    for (size_t i = 0; i < entries.size(); i++) {
      if (Error err = parseErrorCode(entries[i])) return err;
      Candidate c = make(entries[i]);
      if (i == fallback) {
        publish(c, false);
        return true;
      }
      bool is_dir = false;
      if (!StatExists(*fsys, c.fullpath, is_dir)) continue;
      const bool wants_dir = !c.fullpath.empty() && c.fullpath.back() == '/';
      if (wants_dir != is_dir) continue;
      publish(c, is_dir);
      return true;
    }
    return false;
  }
  if (TryPolicy == "largest_size" || TryPolicy == "smallest_size" || TryPolicy == "most_recently_modified") {
    std::optional<std::pair<Candidate, fs::FileInfo>> best;
    for (const std::string& entry : entries) {
      Candidate c = make(entry);
      Result<fs::FileInfo> info = StatFile(*fsys, c.fullpath, nullptr);
      if (!info.ok()) continue;
      bool better = !best.has_value();
      if (best) {
        if (TryPolicy == "largest_size") better = info->size > best->second.size;
        if (TryPolicy == "smallest_size") better = info->size < best->second.size;
        if (TryPolicy == "most_recently_modified") better = info->mod_time.UnixNano() > best->second.mod_time.UnixNano();
      }
      if (better) best.emplace(std::move(c), *info);
    }
    if (!best) return false;
    publish(best->first, best->second.is_dir);
    return true;
  }
  return false;
}

Result<bool> MatchFile::MatchWithError(http::Request& r) { return selectFile(r); }

bool MatchFile::Match(http::Request& r) {
  Result<bool> m = selectFile(r);
  if (!m.ok()) {
    quarnhttp::SetVar(r, "matchers.error", quarn::AnyValue(m.error()));
    return false;
  }
  return *m;
}

Error MatchFile::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    if (!args.empty()) {
      if (!TryFiles) TryFiles.emplace();
      TryFiles->insert(TryFiles->end(), args.begin(), args.end());
    }
    for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
      std::string sub = d.Val();
      if (sub == "root") {
        if (!d.NextArg()) return d.ArgErr();
        Root = d.Val();
      } else if (sub == "try_files") {
        std::vector<std::string> more = d.RemainingArgs();
        if (!TryFiles) TryFiles.emplace();
        TryFiles->insert(TryFiles->end(), more.begin(), more.end());
        if (TryFiles->empty()) return d.ArgErr();
      } else if (sub == "try_policy") {
        if (!d.NextArg()) return d.ArgErr();
        TryPolicy = d.Val();
      } else if (sub == "split_path") {
        SplitPath = d.RemainingArgs();
        if (SplitPath.empty()) return d.ArgErr();
      } else {
        return d.Errf("unrecognized subdirective: %s", sub);
      }
    }
  }
  return {};
}

void RegisterFileCELLibrary() {
  quarnhttp::RegisterCELMatcherLibrary("http.matchers.file", [](quarn::Context ctx) {
    quarnhttp::CELMatcherWithErrorFactory factory =
        [ctx](const cel::Value& data) -> Result<std::shared_ptr<quarnhttp::RequestMatcherWithError>> {
      auto m = quarnhttp::CELValueToMapStrList(data);
      if (!m.ok()) return m.error();
      auto mf = std::make_shared<MatchFile>();
      auto first = [&](const char* key, std::string& out) {
        auto it = m->find(key);
        if (it != m->end() && !it->second.empty()) out = it->second[0];
      };
      first("root", mf->Root);
      first("fs", mf->FileSystem);
      first("try_policy", mf->TryPolicy);
      if (auto it = m->find("try_files"); it != m->end()) mf->TryFiles = it->second;
      if (auto it = m->find("split_path"); it != m->end()) mf->SplitPath = it->second;
      if (Error err = mf->Provision(ctx)) return err;
      return std::shared_ptr<quarnhttp::RequestMatcherWithError>(mf);
    };
    return quarnhttp::FileMatcherCELLibrary(factory);
  });
}

}  // namespace fileserver
