#include "modules/quarnhttp/fileserver/matcher.h"

#include <algorithm>

#include "modules/quarnfs/quarnfs.h"
#include "modules/quarnhttp/cel_matchers.h"
#include "modules/quarnhttp/fileserver/fileserver.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/path_normalize.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/weak_string.h"
#include "platform/errors/errorf.h"
#include "platform/memory/same_bytes.h"
#include "platform/slashpath/slashpath.h"

namespace fileserver {

namespace {

// A candidate file as views into the thread's buffers (or into the entry or root
// themselves), valid until the next candidate is made.
struct Candidate {
  std::string_view fullpath;
  std::string_view relative;
  std::string_view remainder;
};

// The thread's buffers for a candidate's making: a matcher does not wait while it
// uses them.
struct Scratch {
  std::string root_buf, root_clean, fs_buf, entry_buf, entry_clean, fullpath, parent;
};
Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

// slashpath::Clean(p), without its work for a path that is clean already (an
// absolute one without empty, "." or ".." segments or a trailing slash): then p
// itself, otherwise the cleaned path in buf.
std::string_view CleanedPath(std::string_view p, std::string& buf) {
  if (quarnhttp::IsCleanPath(p, true) && (p.size() == 1 || p.back() != '/')) return p;
  buf = slashpath::Clean(p);
  return buf;
}

// Whether CleanedPath leaves p as it is, for a request path, which a request's
// matchers look at again and again: the last one this thread found clean is
// known without looking at it again.
bool KnownCleanPath(std::string_view p) {
  thread_local std::string t_clean;
  if (!p.empty() && memory::SameText(p, t_clean)) return true;
  if (!quarnhttp::IsCleanPath(p, true) || (p.size() > 1 && p.back() == '/')) return false;
  t_clean.assign(p);
  return true;
}

// Whether text written after a clean path other than "/" keeps it clean: one or more
// segments, each after a single slash, none "." or "..", no trailing slash.
bool CleanSuffix(std::string_view suffix) {
  return suffix.size() > 1 && quarnhttp::IsCleanPath(suffix, true) && suffix.back() != '/';
}

// CleanedPath for a root, which mostly repeats from request to request: the last
// root this thread found clean is known without looking at it again.
std::string_view CleanedRoot(std::string_view p, std::string& buf) {
  thread_local std::string t_clean;
  if (p == t_clean && !p.empty()) return p;
  std::string_view c = CleanedPath(p, buf);
  if (c.data() == p.data()) t_clean.assign(p);
  return c;
}

// Whether expanding entry can fail (only through more unclosed placeholders than
// the replacer takes): such an entry goes through the expansion that reports it.
bool ExpansionMayFail(std::string_view entry) {
  return std::count(entry.begin(), entry.end(), '{') > 100;
}

constexpr std::string_view kRequestPath = "{http.request.uri.path}";

// For an entry that is the request path followed by plain text (no braces or
// backslashes, which expansion would treat), where that text starts; -1 otherwise.
int RequestPathEntry(std::string_view entry) {
  if (!entry.starts_with(kRequestPath)) return -1;
  std::string_view rest = entry.substr(kRequestPath.size());
  if (rest.find_first_of("{}\\") != std::string_view::npos) return -1;
  return static_cast<int>(kRequestPath.size());
}

// The http.matchers.file.* values of the file a matcher chose, kept as the
// replacer's value source: a match records them into storage the request's
// replacer keeps from one request to the next, and each becomes a value only when
// one is read (a request served by a php_fastcgi site reads two of the four).
constexpr std::string_view kFilePrefix = "http.matchers.file.";

class FileMatchValues final : public quarn::ValueSource {
 public:
  // relative is the end of fullpath.
  void Publish(std::string_view fullpath, std::string_view relative, std::string_view remainder, bool is_dir) {
    absolute_.assign(fullpath);
    relative_at_ = fullpath.size() - relative.size();
    remainder_.assign(remainder);
    dir_ = is_dir;
    set_ = kAll;
  }

  bool Lookup(std::string_view key, quarn::AnyValue& out) const override {
    std::string_view text;
    if (!Find(key, text)) return false;
    out.AssignText(text);
    return true;
  }
  bool LookupText(std::string_view key, std::string& out) const override {
    std::string_view text;
    if (!Find(key, text)) return false;
    out.append(text);
    return true;
  }

  void Forget(std::string_view key, bool prefix) override {
    if (key.size() < kFilePrefix.size()) {
      // Only a prefix shorter than ours reaches here so: it covers everything.
      if (prefix) set_ = 0;
      return;
    }
    if (!key.starts_with(kFilePrefix)) return;
    const std::string_view name = key.substr(kFilePrefix.size());
    for (int f = 0; f < kFields; f++) {
      if (prefix ? kNames[f].starts_with(name) : kNames[f] == name) set_ &= ~(1u << f);
    }
  }

  void Clear() override {
    set_ = 0;
    seen_n_ = 0;
  }

  // What this request's stats on the operating system's file system found, for the
  // matchers after the one that made them (a php_fastcgi site's directory redirect
  // and rewrite look at the same paths): 1 when name exists (is_dir tells what), 0
  // when it does not, -1 when no stat says. Nothing lies under a path that is
  // missing or not a directory, so a stat of a path above name may tell as well.
  int KnownStat(std::string_view name, bool& is_dir) const {
    name = WithoutSlash(name);
    for (size_t i = 0; i < seen_n_; i++) {
      const Seen& s = seen_[i];
      if (s.name == name) {
        if (!s.exists) return 0;
        is_dir = s.dir;
        return 1;
      }
      if ((!s.exists || !s.dir) && name.size() > s.name.size() && name[s.name.size()] == '/' &&
          name.starts_with(s.name)) {
        return 0;
      }
    }
    return -1;
  }
  void RememberStat(std::string_view name, bool exists, bool is_dir) {
    // A failed stat of "a/" may mean that a is a file: only what holds for a itself.
    if (!exists && name.size() > 1 && name.back() == '/') return;
    if (seen_n_ == kMaxSeen) return;
    if (seen_n_ == seen_.size()) seen_.emplace_back();
    Seen& s = seen_[seen_n_++];
    s.name.assign(WithoutSlash(name));
    s.exists = exists;
    s.dir = is_dir;
  }

 private:
  static std::string_view WithoutSlash(std::string_view name) {
    if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    return name;
  }
  enum : int { kRelative, kAbsolute, kRemainder, kType, kFields };
  static constexpr unsigned kAll = (1u << kFields) - 1;
  static constexpr std::string_view kNames[kFields] = {"relative", "absolute", "remainder", "type"};
  // The text of key's field, when it is one that is set.
  bool Find(std::string_view key, std::string_view& text) const {
    if (key.size() < kFilePrefix.size() || !memory::SameBytes(key.data(), kFilePrefix.data(), kFilePrefix.size())) {
      return false;
    }
    const int f = FieldOf(key.substr(kFilePrefix.size()));
    if (f < 0 || (set_ & (1u << f)) == 0) return false;
    switch (f) {
      case kRelative: text = std::string_view(absolute_).substr(relative_at_); break;
      case kAbsolute: text = absolute_; break;
      case kRemainder: text = remainder_; break;
      default: text = dir_ ? "directory" : "file"; break;
    }
    return true;
  }
  static int FieldOf(std::string_view name) {
    for (int f = 0; f < kFields; f++) {
      if (memory::SameText(kNames[f], name)) return f;
    }
    return -1;
  }

  std::string absolute_, remainder_;
  size_t relative_at_ = 0;
  bool dir_ = false;
  unsigned set_ = 0;
  // The stats of the request, [0, seen_n_) live; the rest keep their storage.
  struct Seen {
    std::string name;
    bool exists = false, dir = false;
  };
  static constexpr size_t kMaxSeen = 8;
  std::vector<Seen> seen_;
  size_t seen_n_ = 0;
};

// For an entry that is the request path followed by one more segment
// ("{http.request.uri.path}/index.php"): whether the request path itself is
// looked at first. What it is (a file, or missing) often answers for the entry
// and for the entries of the matchers after (the path itself, tried by a
// php_fastcgi site's rewrite) with one stat.
bool StatParentFirst(std::string_view entry, int path_entry) {
  if (path_entry < 0) return false;
  std::string_view suffix = entry.substr(static_cast<size_t>(path_entry));
  return suffix.size() > 1 && suffix[0] == '/' && suffix.find('/', 1) == std::string_view::npos &&
         suffix != "/." && suffix != "/..";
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
  map_ = dynamic_cast<fs::FileSystemMap*>(fsmap_.get());
  if (FileSystem.empty()) FileSystem = "{http.vars.fs}";
  if (Root.empty()) Root = "{http.vars.root}";
  if (!TryFiles) TryFiles = std::vector<std::string>{"{http.request.uri.path}"};
  may_fail_.clear();
  path_entries_.clear();
  parent_first_.clear();
  clean_suffix_.clear();
  for (const std::string& entry : *TryFiles) {
    may_fail_.push_back(ExpansionMayFail(entry));
    path_entries_.push_back(RequestPathEntry(entry));
    parent_first_.push_back(StatParentFirst(entry, path_entries_.back()));
    clean_suffix_.push_back(path_entries_.back() >= 0 &&
                            CleanSuffix(std::string_view(entry).substr(static_cast<size_t>(path_entries_.back()))));
  }
  if (!request_path_) request_path_.emplace(kRequestPath.substr(1, kRequestPath.size() - 2));
  root_var_ = quarnhttp::RequestVarPlaceholder::ForTemplate(Root);
  fs_var_ = quarnhttp::RequestVarPlaceholder::ForTemplate(FileSystem);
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
  Scratch& t = ThreadScratch();
  std::string_view root_text;
  if (!root_var_ || !root_var_->ExpandView(r, ".", t.root_buf, root_text)) {
    root_text = repl.ReplaceAll(Root, ".", t.root_buf);
  }
  std::string_view root = CleanedRoot(root_text, t.root_clean);
  // A cleaned root is one a join takes as it is ("." and "" aside).
  const bool root_clean = !root.empty() && root != ".";
  std::string_view fs_name;
  if (!fs_var_ || !fs_var_->ExpandView(r, "", t.fs_buf, fs_name)) fs_name = repl.ReplaceAll(FileSystem, "", t.fs_buf);
  if (!fsmap_) fsmap_ = std::make_shared<fs::FileSystemMap>();
  // The map's own look-up for the request path where it is one (it always is once
  // provisioned): the file system is used before this thread looks up another.
  std::shared_ptr<fs::FS> held;
  fs::FS* fsys = nullptr;
  bool found = false;
  if (map_ != nullptr && map_ == fsmap_.get()) {
    std::tie(fsys, found) = map_->Lookup(fs_name);
  } else {
    std::tie(held, found) = fsmap_->Get(fs_name);
    fsys = held.get();
  }
  if (!found || !fsys) {
    logger_.Error("use of unregistered filesystem", logger::String("fs", fs_name));
    return false;
  }

  const bool checked = may_fail_.size() == TryFiles->size();
  auto make = [&](size_t i) {
    const std::string& entry = (*TryFiles)[i];
    std::string_view e = entry;
    const std::string* path = nullptr;
    if (checked && path_entries_[i] >= 0) path = request_path_->Borrow(r);
    bool clean = false;  // e is known to be clean
    if (path != nullptr) {
      // The request's path itself, and the text written after it.
      std::string_view suffix = std::string_view(entry).substr(static_cast<size_t>(path_entries_[i]));
      if (suffix.empty()) {
        e = *path;
        clean = KnownCleanPath(e);
      } else {
        t.entry_buf.assign(*path);
        t.entry_buf.append(suffix);
        e = t.entry_buf;
        clean = clean_suffix_[i] && path->size() > 1 && KnownCleanPath(*path);
      }
    } else if (!checked || may_fail_[i]) {
      Result<std::string> expanded = repl.ReplaceOrErr(entry, false, false);
      if (expanded.ok()) {
        t.entry_buf = *std::move(expanded);
        e = t.entry_buf;
      } else {
        logger_.Error("evaluating placeholders", logger::Err(expanded.error()));
      }
    } else {
      e = repl.ReplaceKnown(entry, "", t.entry_buf);
    }
    std::string_view cleaned = clean ? e : CleanedPath(e.empty() ? std::string_view(".") : e, t.entry_clean);
    // Only an entry written with a trailing "/" asks for a directory: a request path of
    // "/sub/" put in through {path} must still let "{path}/index.php" be tried after it.
    if (!entry.empty() && entry.back() == '/' && cleaned.back() != '/') {
      if (cleaned.data() != t.entry_clean.data()) t.entry_clean.assign(cleaned);
      t.entry_clean += '/';
      cleaned = t.entry_clean;
    }
    std::string_view file_part = cleaned, remainder;
    if (int64_t end = quarnhttp::SplitPathEnd(cleaned, SplitPath); end >= 0) {
      file_part = cleaned.substr(0, static_cast<size_t>(end));
      remainder = cleaned.substr(static_cast<size_t>(end));
    }
    if (root_clean && file_part.size() > 1 && file_part.front() == '/') {
      // Both sides are clean already (the file part is a cleaned path, or its start
      // up to a segment end): the join is the concatenation.
      std::string_view head = root == "/" ? std::string_view() : root;
      t.fullpath.assign(head);
      t.fullpath.append(file_part);
    } else {
      quarnhttp::SanitizedPathJoinInto(root, file_part, t.fullpath);
    }
    Candidate c;
    c.fullpath = t.fullpath;
    c.relative = c.fullpath.starts_with(root) ? c.fullpath.substr(root.size()) : c.fullpath;
    c.remainder = remainder;
    return c;
  };
  // Whether the candidate of entry i (in t.fullpath) exists, is_dir telling what it
  // is; on the operating system's file system through what this request's stats
  // found already (see FileMatchValues::KnownStat). Those are used without the
  // replacer's lock: only the request's matchers, which run one at a time, use them.
  FileMatchValues* seen = nullptr;
  auto publish = [&](const Candidate& c, bool is_dir) {
    // The source the stats found, when they looked it up, without looking again.
    if (seen != nullptr) {
      repl.Source(seen)->Publish(c.fullpath, c.relative, c.remainder, is_dir);
    } else {
      repl.Source<FileMatchValues>(kFilePrefix)->Publish(c.fullpath, c.relative, c.remainder, is_dir);
    }
  };

  auto exists = [&](size_t i, bool& is_dir) {
    if (seen == nullptr) {
      if (AsOsFS(*fsys) == nullptr) return StatExists(*fsys, t.fullpath, is_dir);
      seen = &*repl.Source<FileMatchValues>(kFilePrefix);
    }
    if (int k = seen->KnownStat(t.fullpath, is_dir); k >= 0) return k == 1;
    if (checked && parent_first_[i]) {
      const size_t slash = t.fullpath.rfind('/');
      if (slash != std::string::npos && slash > 0) {
        t.parent.assign(t.fullpath, 0, slash);
        bool parent_dir = false;
        const bool parent = StatExists(*fsys, t.parent, parent_dir);
        seen->RememberStat(t.parent, parent, parent_dir);
        if (!parent || !parent_dir) return false;  // nothing lies under it
      }
    }
    const bool found = StatExists(*fsys, t.fullpath, is_dir);
    seen->RememberStat(t.fullpath, found, is_dir);
    return found;
  };

  const std::vector<std::string>& entries = *TryFiles;
  if (TryPolicy.empty() || TryPolicy == "first_exist" || TryPolicy == "first_exist_fallback") {
    const size_t fallback = TryPolicy == "first_exist_fallback" && !entries.empty() ? entries.size() - 1 : SIZE_MAX;
    for (size_t i = 0; i < entries.size(); i++) {
      if (Error err = parseErrorCode(entries[i])) return err;
      Candidate c = make(i);
      if (i == fallback) {
        publish(c, false);
        return true;
      }
      bool is_dir = false;
      if (!exists(i, is_dir)) continue;
      const bool wants_dir = !c.fullpath.empty() && c.fullpath.back() == '/';
      if (wants_dir != is_dir) continue;
      publish(c, is_dir);
      return true;
    }
    return false;
  }
  if (TryPolicy == "largest_size" || TryPolicy == "smallest_size" || TryPolicy == "most_recently_modified") {
    // The best candidate so far, kept as its own strings (the next one reuses the buffers).
    struct Kept {
      std::string fullpath, relative, remainder;
    };
    std::optional<std::pair<Kept, fs::FileInfo>> best;
    for (size_t i = 0; i < entries.size(); i++) {
      Candidate c = make(i);
      Result<fs::FileInfo> info = StatFile(*fsys, t.fullpath, nullptr);
      if (!info.ok()) continue;
      bool better = !best.has_value();
      if (best) {
        if (TryPolicy == "largest_size") better = info->size > best->second.size;
        if (TryPolicy == "smallest_size") better = info->size < best->second.size;
        if (TryPolicy == "most_recently_modified") better = info->mod_time.UnixNano() > best->second.mod_time.UnixNano();
      }
      if (better) {
        best.emplace(Kept{std::string(c.fullpath), std::string(c.relative), std::string(c.remainder)}, *info);
      }
    }
    if (!best) return false;
    const Kept& k = best->first;
    publish(Candidate{k.fullpath, k.relative, k.remainder}, best->second.is_dir);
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
