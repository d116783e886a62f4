/*
 * Turns a directory on disk into an HTTP listing as HTML, JSON or a plain text table. ServeBrowse
 * drives the path: it redirects to a trailing slash where needed, has LoadDirectoryContents read
 * the entries, may answer 304 from the newest modification time, then applies query and cookie
 * settings and renders by the Accept header. Sorting and paging change the Listing in place, so
 * they must come before rendering. For HTML, template objects refer to the Listing and its items
 * by raw pointer, so the Listing has to stay alive and unchanged while the template executes.
 */
#include "modules/quarnhttp/fileserver/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/templates/tplcontext.h"
#include "platform/http/date.h"
#include "platform/slashpath/slashpath.h"
#include "platform/task/blocking.h"
#include "platform/template/library.h"
#include "platform/text/format.h"

namespace fileserver {

namespace {

// Bits above the nine permission bits, laid out as in Go's fs.FileMode. They differ from st_mode,
// so a mode must pass through GoMode first, and ModeString depends on these exact positions.
constexpr uint32_t kModeDir = 1u << 31;
constexpr uint32_t kModeSymlink = 1u << 27;
constexpr uint32_t kModeDevice = 1u << 26;
constexpr uint32_t kModeNamedPipe = 1u << 25;
constexpr uint32_t kModeSocket = 1u << 24;
constexpr uint32_t kModeSetuid = 1u << 23;
constexpr uint32_t kModeSetgid = 1u << 22;
constexpr uint32_t kModeCharDevice = 1u << 21;
constexpr uint32_t kModeSticky = 1u << 20;

// Decodes %XX and nothing else; a '+' is left to the caller. A malformed escape such as %4 or %zz
// sets ok to false and gives an empty string, so callers need ok to tell a failure from empty
// input.
std::string PercentDecode(std::string_view s, bool& ok) {
  ok = true;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie within s: %41 has size 3, so i + 2 = 2 passes, while %4 has size 2 and
    // fails.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      ok = false;
      return {};
    }
    // std::stoi cannot throw here, since two hex digits were checked above.
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Gives docs for both /docs/ and /docs, "/" for a path of slashes alone, and the whole input when
// it has no slash. ServeBrowse relies on the trailing slash making no difference when it compares
// two paths.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

timeutil::Time MTime(const struct stat& st) { return timeutil::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// Carries the status inside the error, so that ServeBrowse finds it with FindHandlerError and
// passes it on instead of answering 500.
Error StatusError(int status, const std::string& msg) { return quarnhttp::HTTPError(status, errors::New(msg)); }

// First value of a query parameter.
std::string QueryValue(std::string_view raw, std::string_view key) {
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    std::size_t eq = part.find('=');
    std::string k(part.substr(0, eq));
    // '+' becomes a space before percent-decoding, so that an encoded plus (%2B) survives as a
    // real '+'. The other way round, both would end as spaces.
    for (char& c : k) {
      if (c == '+') c = ' ';
    }
    bool ok = true;
    // A key that cannot be decoded is skipped, while a matching key with a malformed value ends
    // the search with an empty string, which the callers treat as not given.
    if (PercentDecode(k, ok) != key || !ok) continue;
    std::string v(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    for (char& c : v) {
      if (c == '+') c = ' ';
    }
    std::string d = PercentDecode(v, ok);
    return ok ? d : std::string();
  }
  return {};
}

// Add keeps an earlier Set-Cookie header, as sort and order may both be set in one response.
void SetCookie(http::ResponseWriter& w, const http::Request& r, std::string_view name, std::string_view value) {
  std::string c = std::string(name) + "=" + std::string(value) + "; HttpOnly; SameSite=Lax";
  if (r.tls) c += "; Secure";
  w.Header().Add("Set-Cookie", c);
}

// The whole string must be a decimal number in range: 12x, an empty string and an overflow all
// give 0, which ApplySortAndLimit takes as no offset or limit. Negative numbers come through, so
// it tests for > 0.
int64_t ParseIntOr0(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

// ---- template objects

using tmpl::Value;
using MemberResult = std::optional<Result<Value>>;
// The outer optional tells whether a member exists, the inner Result whether reading it worked.
// nullopt thus means an unknown name, while a bad argument is an error Result.
MemberResult Got(Value v) { return Result<Value>(std::move(v)); }

class ModeObject final : public tmpl::Object {
 public:
  explicit ModeObject(uint32_t m) : m_(m) {}
  std::string TypeName() const override { return "fs.FileMode"; }
  std::string String() const override { return ModeString(m_); }
  MemberResult Member(std::string_view name, std::span<const Value>) override {
    if (name == "IsDir") return Got(Value((m_ & kModeDir) != 0));
    if (name == "String") return Got(Value(ModeString(m_)));
    // Drops the type and special bits: a directory with mode 0755 gives the integer 493, which is
    // 0755 in decimal.
    if (name == "Perm") return Got(Value(static_cast<int64_t>(m_ & 0777)));
    return std::nullopt;
  }

 private:
  uint32_t m_;
};

class ListingObject;

// Template view of one FileInfo. f_ points into the Listing's Items, so that vector must not be
// sorted, cut or destroyed while an item is in use. tpl_ keeps the ListingObject alive, but not
// the Listing behind it.
class ItemObject final : public tmpl::Object {
 public:
  ItemObject(const FileInfo* f, std::shared_ptr<tmpl::Object> tpl) : f_(f), tpl_(std::move(tpl)) {}
  std::string TypeName() const override { return "fileserver.fileInfo"; }
  MemberResult Member(std::string_view name, std::span<const Value> args) override {
    if (name == "Name") return Got(Value(f_->Name));
    if (name == "Size") return Got(Value(f_->Size));
    if (name == "URL") return Got(Value(f_->URL));
    if (name == "ModTime") return Got(tmpl::TimeValue(f_->ModTime));
    if (name == "Mode") return Got(Value(std::make_shared<ModeObject>(f_->Mode)));
    if (name == "IsDir") return Got(Value(f_->IsDir));
    if (name == "IsSymlink") return Got(Value(f_->IsSymlink));
    if (name == "SymlinkPath") return Got(Value(f_->SymlinkPath));
    if (name == "Tpl") return Got(Value(tpl_));
    if (name == "HumanSize") return Got(Value(HumanBinarySize(f_->Size)));
    if (name == "HumanModTime") {
      if (args.size() != 1) return Result<Value>(errors::New("HumanModTime takes one layout"));
      return Got(Value(f_->ModTime.UTC().Format(tmpl::ToText(args[0]))));
    }
    // A suffix test that ignores case: photo.JPG has .jpg. Without arguments the answer is false.
    // Directory names end in "/", so conf.d/ does not have .d.
    if (name == "HasExt") {
      std::string lower = f_->Name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const Value& a : args) {
        std::string ext = tmpl::ToText(a);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.ends_with(ext)) return Got(Value(true));
      }
      return Got(Value(false));
    }
    return std::nullopt;
  }

 private:
  const FileInfo* f_;
  std::shared_ptr<tmpl::Object> tpl_;
};

// Template view of a Listing it does not own. It must be held by a shared_ptr, since
// shared_from_this gives the items a reference back to it, which they offer as Tpl.
class ListingObject final : public tmpl::Object, public std::enable_shared_from_this<ListingObject> {
 public:
  explicit ListingObject(const Listing* l) : l_(l) {}
  std::string TypeName() const override { return "*fileserver.browseTemplateContext"; }
  MemberResult Member(std::string_view name, std::span<const Value>) override {
    if (name == "Name") return Got(Value(l_->Name));
    if (name == "Path") return Got(Value(l_->Path));
    if (name == "CanGoUp") return Got(Value(l_->CanGoUp));
    if (name == "Items") {
      // A new list is built on each access, in the current order of l_->Items.
      tmpl::List items;
      for (const FileInfo& f : l_->Items) items.emplace_back(std::make_shared<ItemObject>(&f, shared_from_this()));
      return Got(Value(std::move(items)));
    }
    if (name == "Offset") return Got(Value(l_->Offset));
    if (name == "Limit") return Got(Value(l_->Limit));
    if (name == "NumDirs") return Got(Value(l_->NumDirs));
    if (name == "NumFiles") return Got(Value(l_->NumFiles));
    if (name == "TotalFileSize") return Got(Value(l_->TotalFileSize));
    if (name == "TotalFileSizeFollowingSymlinks") return Got(Value(l_->TotalFileSizeFollowingSymlinks));
    if (name == "Sort") return Got(Value(l_->Sort));
    if (name == "Order") return Got(Value(l_->Order));
    if (name == "Layout") return Got(Value(l_->Layout));
    if (name == "HumanTotalFileSize") return Got(Value(HumanBinarySize(l_->TotalFileSize)));
    if (name == "HumanTotalFileSizeFollowingSymlinks") {
      return Got(Value(HumanBinarySize(l_->TotalFileSizeFollowingSymlinks)));
    }
    // Path is still percent-encoded and is split before decoding, so an encoded slash (%2F) inside
    // a name makes no extra crumb. For /a/b the parts are an empty one, a and b: the first is
    // shown as "/" with the link ../../, a gets ../ and b an empty link.
    if (name == "Breadcrumbs") {
      tmpl::List crumbs;
      if (!l_->Path.empty()) {
        std::string_view p = l_->Path;
        // A trailing slash would add an empty last part and one "../" too many to the links. For
        // "/" alone, one empty part is left, which becomes the root crumb.
        if (p.back() == '/') p.remove_suffix(1);
        std::vector<std::string_view> parts;
        std::size_t i = 0;
        while (true) {
          std::size_t j = p.find('/', i);
          parts.push_back(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
          if (j == std::string_view::npos) break;
          i = j + 1;
        }
        for (std::size_t k = 0; k < parts.size(); ++k) {
          bool ok = true;
          std::string t = PercentDecode(parts[k], ok);
          // A part that does not decode keeps its crumb with an empty text, so the depth of the
          // other links stays right.
          if (!ok) t.clear();
          if (k == 0 && t.empty()) t = "/";
          std::string link;
          for (std::size_t n = 0; n + k + 1 < parts.size(); ++n) link += "../";
          tmpl::Map crumb;
          crumb["Link"] = Value(link);
          crumb["Text"] = Value(t);
          crumbs.emplace_back(std::move(crumb));
        }
      }
      return Got(Value(std::move(crumbs)));
    }
    return std::nullopt;
  }

 private:
  const Listing* l_;
};

// Besides what JSON requires, this escapes <, >, & and the separators U+2028 and U+2029, as Go's
// encoding/json does, so that a file name does not read as markup.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else if (c >= 0x80) {
          char32_t r = 0;
          std::size_t n = text::DecodeRune(s, i, r);
          // A length of 0 means that no valid UTF-8 sequence starts at i: this one byte becomes
          // U+FFFD and the loop goes on with the next. For a valid rune i moves by n - 1, since
          // the loop adds the last step.
          if (n == 0) {
            out += "\\ufffd";
          } else if (r == 0x2028 || r == 0x2029) {
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
            i += n - 1;
          } else {
            out.append(s.substr(i, n));
            i += n - 1;
          }
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// The file type is compared as a whole field through S_IFMT, because S_IFDIR and the like are
// codes, not single flags. A regular file gets no type bit and a character device gets two. A
// sticky directory with mode 01777 gives kModeDir | kModeSticky | 0777.
uint32_t GoMode(unsigned st) {
  uint32_t m = st & 0777;
  switch (st & S_IFMT) {
    case S_IFDIR: m |= kModeDir; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFBLK: m |= kModeDevice; break;
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFSOCK: m |= kModeSocket; break;
    default: break;
  }
  if (st & S_ISUID) m |= kModeSetuid;
  if (st & S_ISGID) m |= kModeSetgid;
  if (st & S_ISVTX) m |= kModeSticky;
  return m;
}

// One letter for each set bit from 31 down to 19, then the nine permissions. A directory with 0755
// gives drwxr-xr-x; a regular file with 0644 has no high bit and gets a dash, -rw-r--r--. A
// character device starts with Dc, so the length is not fixed.
std::string ModeString(uint32_t mode) {
  static const char* types = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; ++i) {
    if (mode & (1u << (31 - i))) out += types[i];
  }
  if (out.empty()) out = "-";
  static const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

// Divides by the largest power of 1024 that leaves at least 1, then rounds: 1536 gives 1.5 KiB.
// Longer whole parts are kept, so 1048575 gives 1024 KiB. Values below 10, negative ones included,
// are printed as they are, which leaves only n >= 10 for the cast to unsigned.
std::string HumanBinarySize(int64_t n) {
  if (n < 10) return std::to_string(n) + " B";
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int e = 0;
  auto u = static_cast<uint64_t>(n);
  while (e < 6 && (u >> (10 * (e + 1))) > 0) ++e;
  double v = static_cast<double>(u) / std::pow(1024.0, e);
  // Two significant digits, keeping every whole-number digit; half rounds up.
  int whole_digits = v < 10 ? 1 : static_cast<int>(std::floor(std::log10(v))) + 1;
  // One whole digit, as in 1.5, leaves one decimal; two or more, as in 15 or 150, leave none.
  int decimals = std::max(0, 2 - whole_digits);
  double scale = std::pow(10.0, decimals);
  double r = std::floor(v * scale + 0.5) / scale;
  // Rounding can carry into a second whole digit: 10199 bytes are about 9.96 KiB, r becomes 10,
  // and the result is 10 KiB instead of 10.0 KiB.
  if (decimals > 0 && r >= 10) decimals = 0;
  return text::FormatFloat(r, 'f', decimals) + " " + units[e];
}

// The leading "./" keeps a name with a colon, like a:b, from being read as a URL scheme.
// Characters such as ?, # and %, which would end or change the path, are escaped, while "/" is
// kept for the trailing slash of directories: "a b?" gives ./a%20b%3F.
std::string ItemURL(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "./";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::strchr("-_.~$&+,/:;=@", c) != nullptr) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Collects the names first and examines them afterwards, with the directory closed in between.
// Denied access gives 403, a missing path or one that is no directory 404, other failures 500.
// Items come out in readdir order, unsorted. An entry whose lstat fails, for instance because it
// vanished between the two steps, is logged and left out.
Result<Listing> LoadDirectoryContents(const std::string& dir_path, std::string_view url_path, int limit,
                                      bool reveal_symlinks, const HiddenFunc& hidden, const logger::Logger& log,
                                      const http::Request* r) {
  task::BeforeBlocking();
  struct stat dst{};
  if (::stat(dir_path.c_str(), &dst) != 0) {
    int err = errno;
    if (err == EACCES) return StatusError(403, "stat " + dir_path + ": permission denied");
    if (err == ENOENT || err == ENOTDIR) return StatusError(404, "stat " + dir_path + ": no such file or directory");
    return StatusError(500, "stat " + dir_path + ": " + std::strerror(err));
  }
  DIR* d = ::opendir(dir_path.c_str());
  if (d == nullptr) {
    int err = errno;
    if (err == EACCES) return StatusError(403, "open " + dir_path + ": permission denied");
    if (err == ENOENT || err == ENOTDIR) return StatusError(404, "open " + dir_path + ": no such file or directory");
    return StatusError(500, "open " + dir_path + ": " + std::strerror(err));
  }
  // 0 stands for the default and a negative limit for none. The limit counts names as read, before
  // hidden ones are dropped, so fewer items than the limit may be listed.
  std::size_t max = limit == 0 ? DefaultBrowseFileLimit : limit < 0 ? SIZE_MAX : static_cast<std::size_t>(limit);
  std::vector<std::string> names;
  errno = 0;
  while (names.size() < max) {
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    // Skipped before they are stored, so the two dot entries do not use up the limit.
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);

  Listing l;
  bool ok = true;
  l.Name = PercentDecode(LastElement(url_path), ok);
  if (!ok) l.Name = ".";
  l.Path = std::string(url_path);
  l.CanGoUp = url_path.size() > 1;
  l.last_modified = MTime(dst);
  for (const std::string& name : names) {
    if (r && r->ctx.Done()) break;  // the client went away
    std::string joined = quarnhttp::SanitizedPathJoin(dir_path, name);
    // Tested before lstat, so a hidden entry neither counts in the totals nor moves last_modified.
    if (hidden && hidden(joined)) continue;
    struct stat st{};
    // lstat describes the entry itself and so keeps links recognisable; the stat below follows
    // them. A dangling link has no target and is listed as a file with the link's own size.
    if (::lstat(joined.c_str(), &st) != 0) {
      log.Error("could not get info about directory entry", logger::String("name", name),
                logger::String("dir_path", dir_path));
      continue;
    }
    timeutil::Time mt = MTime(st);
    if (mt.After(l.last_modified) || l.last_modified.IsZero()) l.last_modified = mt;
    bool is_link = S_ISLNK(st.st_mode);
    struct stat target{};
    bool have_target = is_link && ::stat(joined.c_str(), &target) == 0;
    // A link to a directory counts as a directory and gets the trailing slash, but Mode below
    // still describes the link.
    bool is_dir = S_ISDIR(st.st_mode) || (have_target && S_ISDIR(target.st_mode));
    FileInfo f;
    f.Name = name;
    if (is_dir) {
      f.Name += "/";
      ++l.NumDirs;
    } else {
      ++l.NumFiles;
      // Counts a link by its own size, while the total that follows symlinks takes the target's: a
      // 10-byte link to a 5000-byte file adds 10 here and 5000 there.
      l.TotalFileSize += st.st_size;
    }
    int64_t size = st.st_size;
    if (have_target) size = target.st_size;
    if (is_link && reveal_symlinks) {
      char buf[4096];
      ssize_t n = ::readlink(joined.c_str(), buf, sizeof buf);
      // readlink writes no terminating NUL, so the text is taken by the length it returns.
      if (n > 0) f.SymlinkPath.assign(buf, static_cast<std::size_t>(n));
    }
    if (!is_dir) l.TotalFileSizeFollowingSymlinks += size;
    f.Size = size;
    // Built from f.Name after the slash was added, so links to directories already end in "/" and
    // need no redirect from ServeBrowse.
    f.URL = ItemURL(f.Name);
    f.ModTime = mt.UTC();
    f.Mode = GoMode(st.st_mode);
    f.IsDir = is_dir;
    f.IsSymlink = is_link;
    l.Items.push_back(std::move(f));
  }
  l.last_modified = l.last_modified.UTC();
  return l;
}

// Works in place and in a fixed order: sort, drop the offset, cut to the limit, so offset 2 and
// limit 3 show the sorted entries 3 to 5. An unknown sort leaves the order as loaded. Totals such
// as NumFiles go on describing the listing before the cut. Entries that compare equal have no
// fixed order, because std::sort is not stable.
void ApplySortAndLimit(Listing& l, std::string_view sort, std::string_view order, std::string_view limit,
                       std::string_view offset) {
  l.Sort = std::string(sort);
  l.Order = std::string(order);
  if (sort == "name" || sort == "namedirfirst" || sort == "size") {
    // Lowered once here, so that the many comparisons of the sort need not do it again.
    for (FileInfo& f : l.Items) {
      f.lower_name = f.Name;
      for (char& c : f.lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  bool desc = order == "desc";
  auto sort_by = [&](auto less) {
    if (desc) {
      // Swapping the arguments keeps the strict ordering std::sort needs; negating less would make
      // equal items each come before the other. As the whole comparison flips, namedirfirst in
      // descending order puts directories last.
      std::sort(l.Items.begin(), l.Items.end(), [&](const FileInfo& a, const FileInfo& b) { return less(b, a); });
    } else {
      std::sort(l.Items.begin(), l.Items.end(), less);
    }
  };
  if (sort == "name") {
    sort_by([](const FileInfo& a, const FileInfo& b) { return a.lower_name < b.lower_name; });
  } else if (sort == "namedirfirst") {
    sort_by([](const FileInfo& a, const FileInfo& b) {
      if (a.IsDir != b.IsDir) return a.IsDir;
      return a.lower_name < b.lower_name;
    });
  } else if (sort == "size") {
    sort_by([](const FileInfo& a, const FileInfo& b) {
      if (a.IsDir && b.IsDir) return a.lower_name < b.lower_name;
      // Directories count as smaller than a file of 0 bytes, so they come first in ascending
      // order, sorted by name among themselves.
      int64_t x = a.IsDir ? -2147483648LL : a.Size;
      int64_t y = b.IsDir ? -2147483648LL : b.Size;
      return x < y;
    });
  } else if (sort == "time") {
    sort_by([](const FileInfo& a, const FileInfo& b) { return a.ModTime.Before(b.ModTime); });
  }
  int64_t off = offset.empty() ? 0 : ParseIntOr0(offset);
  if (off > 0) {
    // An offset past the end empties the list instead of running beyond it: offset 5 with 3 items
    // drops 3, while l.Offset still records 5.
    std::size_t drop = std::min<std::size_t>(static_cast<std::size_t>(off), l.Items.size());
    l.Items.erase(l.Items.begin(), l.Items.begin() + static_cast<std::ptrdiff_t>(drop));
    l.Offset = static_cast<int>(std::min<int64_t>(off, INT32_MAX));
  }
  int64_t lim = ParseIntOr0(limit);
  // A limit larger than the number of remaining items cuts nothing and leaves l.Limit as it was.
  if (lim > 0 && static_cast<std::size_t>(lim) <= l.Items.size()) {
    l.Items.resize(static_cast<std::size_t>(lim));
    l.Limit = static_cast<int>(lim);
  }
}

// Configured options are the starting point, the query overrides them, and a cookie is read only
// if both are silent; namedirfirst and asc are the last resort. A valid value from configuration
// or query is stored in a cookie. Cookies are headers, so this has to run before WriteHeader.
void BrowseApplyQueryParams(const Browse& cfg, http::ResponseWriter& w, const http::Request& r, Listing& l) {
  std::string sort, order;
  // Only the first two options count. Their order does not matter, since a sort field and a
  // direction are told apart by their text.
  for (std::size_t i = 0; i < cfg.SortOptions.size() && i < 2; ++i) {
    const std::string& o = cfg.SortOptions[i];
    if (o == "name" || o == "namedirfirst" || o == "size" || o == "time") sort = o;
    else if (o == "asc" || o == "desc") order = o;
  }
  const std::string& q = r.url.raw_query;
  std::string layout = QueryValue(q, "layout");
  std::string limit = QueryValue(q, "limit");
  std::string offset = QueryValue(q, "offset");
  if (std::string s = QueryValue(q, "sort"); !s.empty()) sort = s;
  if (std::string o = QueryValue(q, "order"); !o.empty()) order = o;
  // An empty layout stays empty, so a template can tell that none was asked for; an unknown one
  // becomes list.
  l.Layout = layout == "list" || layout == "grid" || layout.empty() ? layout : "list";
  if (sort.empty()) {
    sort = http::CookieValue(r.header, "sort");
    if (sort.empty()) sort = "namedirfirst";
  } else if (sort == "name" || sort == "namedirfirst" || sort == "size" || sort == "time") {
    SetCookie(w, r, "sort", sort);
  }
  if (order.empty()) {
    order = http::CookieValue(r.header, "order");
    if (order.empty()) order = "asc";
  } else if (order == "asc" || order == "desc") {
    SetCookie(w, r, "order", order);
  }
  ApplySortAndLimit(l, sort, order, limit, offset);
}

// No items give "[]". symlink_path appears only when it was filled, which needs reveal_symlinks at
// loading.
std::string ItemsJSON(const std::vector<FileInfo>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FileInfo& f = items[i];
    if (i) out += ',';
    out += "{\"name\":";
    AppendJSONString(out, f.Name);
    out += ",\"size\":" + std::to_string(f.Size) + ",\"url\":";
    AppendJSONString(out, f.URL);
    out += ",\"mod_time\":";
    AppendJSONString(out, f.ModTime.UTC().Format("2006-01-02T15:04:05.999999999Z07:00"));
    out += ",\"mode\":" + std::to_string(f.Mode);
    out += std::string(",\"is_dir\":") + (f.IsDir ? "true" : "false");
    out += std::string(",\"is_symlink\":") + (f.IsSymlink ? "true" : "false");
    if (!f.SymlinkPath.empty()) {
      out += ",\"symlink_path\":";
      AppendJSONString(out, f.SymlinkPath);
    }
    out += '}';
  }
  out += "]\n";
  return out;
}

// Aligns the columns with tabs, assuming tab stops every 8 columns; the last column needs no
// padding.
std::string TextTable(const std::vector<FileInfo>& items) {
  std::vector<std::array<std::string, 3>> rows = {{"Name", "Size", "Modified"}, {"----", "----", "--------"}};
  for (const FileInfo& f : items) {
    rows.push_back({f.Name, HumanBinarySize(f.Size), f.ModTime.UTC().Format("January 2, 2006 at 15:04:05")});
  }
  auto width = [](const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a two-byte letter
    // counts as one column.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  std::size_t w[2] = {0, 0};
  for (const auto& row : rows) {
    for (int c = 0; c < 2; ++c) w[c] = std::max(w[c], width(row[c]));
  }
  // Rounds up to the next multiple of 8 beyond the longest cell, leaving room for at least one
  // tab: a width of 7 gives 8, a width of 8 gives 16.
  for (auto& x : w) x = (x + 1 + 7) / 8 * 8;
  std::string out;
  for (const auto& row : rows) {
    for (int c = 0; c < 2; ++c) {
      out += row[c];
      std::size_t cw = width(row[c]);
      // Rounding up counts a partly used tab stop: in a column of 16, a cell of 4 needs (16 - 4 +
      // 7) / 8 = 2 tabs, reaching 8 and then 16.
      std::size_t tabs = (w[c] - cw + 7) / 8;
      out.append(tabs, '\t');
    }
    out += row[2];
    out += '\n';
  }
  return out;
}

// An error is returned only before a status has been written, so the caller can still answer with
// an error response.
Error ServeBrowse(const Browse& cfg, const BrowseParams& p, http::ResponseWriter& w, http::Request& r) {
  p.logger.Debug("browse enabled; listing directory contents", logger::String("path", p.dir_path),
                 logger::String("root", p.root));
  // A directory's page links relative to itself, so its URL must end in "/".
  std::string orig_path = r.url.path;
  if (quarnhttp::RequestState* st = quarnhttp::StateOf(r); st && !st->original.url.path.empty()) {
    orig_path = st->original.url.path;
  }
  // The slash goes on the path the client asked for, not on a rewritten one. A rewrite from /docs
  // to /srv/docs keeps the last element and still redirects; one from /a to /b changes it, and no
  // redirect is made.
  if (r.url.path.empty() || LastElement(orig_path) == LastElement(r.url.path)) {
    if (!orig_path.ends_with("/")) {
      p.logger.Debug("redirecting to trailing slash to preserve hrefs", logger::String("request_path", r.url.path));
      std::string to = orig_path + "/";
      if (!r.url.raw_query.empty()) to += "?" + r.url.raw_query;
      w.Header().Set("Location", to);
      // Unlike 301, a 308 obliges the client to repeat the request with the same method.
      w.WriteHeader(308);
      return {};
    }
  }
  // Kept in escaped form, because the listing's Name and Breadcrumbs decode it themselves.
  std::string url_path = slashpath::Clean(r.url.EscapedPath());
  Result<Listing> lr = LoadDirectoryContents(p.dir_path, url_path, cfg.FileLimit, cfg.RevealSymlinks, p.hidden,
                                             p.logger, &r);
  if (!lr.ok()) {
    if (quarnhttp::FindHandlerError(lr.error())) return lr.error();
    return quarnhttp::HTTPError(500, lr.error());
  }
  Listing& l = *lr;
  // The same URL gives HTML, JSON or text depending on Accept, so caches must keep the variants
  // apart.
  w.Header().Add("Vary", "Accept, Accept-Encoding");
  if (std::string_view ims = r.header.Get("If-Modified-Since"); !ims.empty()) {
    Result<timeutil::Time> t = http::ParseHTTPDate(ims);
    // HTTP dates carry whole seconds, so both sides are compared in seconds. With fractions, a
    // change at 10.5 s would seem newer than the 10 s the client sends back, and 304 would not be
    // given.
    if (t.ok() && l.last_modified.Unix() <= t->Unix()) {
      w.WriteHeader(304);
      return {};
    }
  }
  BrowseApplyQueryParams(cfg, w, r, l);
  // Several Accept headers mean the same as one joined by commas. The tests below are substring
  // searches: weights play no part, and JSON wins when plain text is named too.
  std::string accept;
  for (const std::string& v : r.header.Values("Accept")) {
    if (!accept.empty()) accept += ',';
    accept += v;
  }
  for (char& c : accept) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  w.Header().Set("Last-Modified", http::FormatHTTPDate(l.last_modified));
  std::string buf;
  if (accept.find("application/json") != std::string::npos) {
    buf = ItemsJSON(l.Items);
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
  } else if (accept.find("text/plain") != std::string::npos) {
    buf = TextTable(l.Items);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  } else {
    auto ctx = std::make_shared<templates::TemplateContext>();
    ctx->Root = p.root.empty() ? "." : p.root;
    ctx->Req = &r;
    ctx->RespHeader = &w.Header();
    // Points at l in this stack frame, which stays in place until Execute below has finished.
    auto listing = std::make_shared<ListingObject>(&l);
    ctx->extra = listing;
    std::shared_ptr<tmpl::Template> t;
    if (!cfg.TemplateFile.empty()) {
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
      std::string name = cfg.TemplateFile.substr(cfg.TemplateFile.rfind('/') + 1);
      t = ctx->NewTemplate(name);
      std::ifstream in(cfg.TemplateFile, std::ios::binary);
      if (!in) {
        return errors::New("parsing browse template: parsing browse template file: open " + cfg.TemplateFile + ": " +
                           std::strerror(errno));
      }
      std::stringstream ss;
      ss << in.rdbuf();
      if (Error e = t->Parse(ss.str())) {
        return Error::Make("parsing browse template: parsing browse template file: " + e.Message(), {e});
      }
    } else {
      t = ctx->NewTemplate("default_listing");
      if (Error e = t->Parse(DefaultBrowseTemplate())) {
        return Error::Make("parsing browse template: parsing default browse template: " + e.Message(), {e});
      }
    }
    // Renders into buf and not to the client, so that a template failing halfway can still become
    // a 500.
    if (Error e = t->Execute(buf, tmpl::Value(std::static_pointer_cast<tmpl::Object>(ctx)))) {
      return quarnhttp::HTTPError(500, e);
    }
    // Set after Execute, which can reach the response headers through the context, so this value
    // is the one that stands.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(200);
  (void)w.Write(buf);  // a client that went away is no error of the listing
  return {};
}

}  // namespace fileserver
