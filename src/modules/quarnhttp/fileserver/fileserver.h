#pragma once
// The handler "http.handlers.file_server": serves static files from a named file system
// below a site root. It maps the request path safely onto the root, hides configured
// files (and the server's own data and storage directories), picks index files, keeps
// URLs canonical with 308 redirects, serves precompressed sidecar files the client
// accepts, tags files from their metadata, and answers conditional and range requests.
// Plain bodies on the operating system's file system go out with sendfile.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/encode/encoding.h"
#include "modules/quarnhttp/fileserver/browse_hook.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/responsewriter.h"
#include "modules/quarnhttp/weak_string.h"
#include "platform/fs/fs.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace httpquarnfile {
class Helper;
}

namespace fileserver {

// How a failed file-system operation is answered.
enum class FileErrorKind { kNotExist, kPermission, kInvalid, kOther };

struct CachedFile;

// A file opened for serving: a descriptor on the operating system's file system (sent
// with sendfile), else the content in memory (a file of another file system read
// whole), or an entry of the per-thread file cache (a small file's content, or a
// larger file's descriptor kept open, with the file's validators). A directory has
// none of them.
struct OpenFile {
  int fd = -1;
  std::string data;
  std::shared_ptr<const CachedFile> cached;
  // The file's metadata when it is not cached (a cached file's is the entry's: see
  // Info, which is not copied per request).
  fs::FileInfo info;
  bool deferred = false;
  const fs::FileInfo& Info() const;
  // The descriptor to send from, -1 when the content is in memory.
  int Fd() const;
  std::string_view Content() const;
  // The entity tag and Last-Modified value computed when the file was cached; ""
  // when it was not.
  std::string_view CachedEtag() const;
  std::string_view CachedLastModified() const;
  OpenFile() = default;
  OpenFile(OpenFile&& o) noexcept
      : fd(o.fd), data(std::move(o.data)), cached(std::move(o.cached)), info(std::move(o.info)), deferred(o.deferred) {
    o.fd = -1;
  }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

struct FileError {
  FileErrorKind kind = FileErrorKind::kOther;
  Error err;
};

// Metadata of name in fsys (symbolic links followed). On the operating system's
// file system and an event-loop thread, a stat of the name (or that it is
// missing) stands for one tick of the coarse clock, as for OpenFileIn below.
Result<fs::FileInfo> StatFile(fs::FS& fsys, const std::string& name, FileError* fe);
// Whether StatFile finds name, and then whether it is a directory; nothing is
// built for a name that is not there.
bool StatExists(fs::FS& fsys, const std::string& name, bool& is_dir);
// The operating system's file system when fsys is that one (itself or wrapped).
fs::OsFS* AsOsFS(fs::FS& fsys);
// Opens name in fsys; directories and regular files only (a FIFO or device never
// reaches the content serving, where it could block or never end). On the operating
// system's file system files are served from a per-thread cache while their metadata
// (device, inode, size, modification and change times) stays the same, checked by a
// stat: a small file's content, and on event-loop threads a larger file's open
// descriptor (one stat instead of open, fstat and close). Off loops every use stats;
// on a loop a name's stat (or that it is missing) stands for one tick of the coarse
// clock (a few milliseconds), so a change on disk is served at most that late.
// With defer_large, a file too large for the content cache and not cached open is
// only stat'ed (fd -1, deferred set): it is opened later when it is the one served,
// by OpenDeferred.
Result<OpenFile> OpenFileIn(fs::FS& fsys, const std::string& name, FileError* fe, bool defer_large = false);
// Opens the file that OpenFileIn deferred (no second stat on the operating system's
// file system: open and fstat say what the descriptor holds).
Result<OpenFile> OpenDeferred(fs::FS& fsys, const std::string& name, FileError* fe);

class FileServer final : public quarn::Module,
                         public quarn::Provisioner,
                         public quarnfile::Unmarshaler,
                         public quarnhttp::MiddlewareHandler {
 public:
  std::string FileSystem;
  std::string Root;
  std::vector<std::string> Hide;
  std::optional<std::vector<std::string>> IndexNames;
  std::optional<fileserver::Browse> Browse;
  std::optional<bool> CanonicalURIs;
  quarnhttp::WeakString StatusCode;
  bool PassThru = false;
  quarn::ModuleMap PrecompressedRaw;
  std::vector<std::string> PrecompressedOrder;
  std::vector<std::string> EtagFileExtensions;

  QUARN_JSON_FIELDS(FileServer, QUARN_FIELD(FileSystem, "fs", json::OmitEmpty),
                    QUARN_FIELD(Root, "root", json::OmitEmpty), QUARN_FIELD(Hide, "hide", json::OmitEmpty),
                    QUARN_FIELD(IndexNames, "index_names", json::OmitEmpty),
                    QUARN_FIELD(Browse, "browse", json::OmitEmpty),
                    QUARN_FIELD(CanonicalURIs, "canonical_uris", json::OmitEmpty),
                    QUARN_FIELD(StatusCode, "status_code", json::OmitEmpty),
                    QUARN_FIELD(PassThru, "pass_thru", json::OmitEmpty),
                    QUARN_MODULE_FIELD(PrecompressedRaw, "precompressed", "namespace=http.precompressed"),
                    QUARN_FIELD(PrecompressedOrder, "precompressed_order", json::OmitEmpty),
                    QUARN_FIELD(EtagFileExtensions, "etag_file_extensions", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*fileserver.FileServer"; }

  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   file_server [<matcher>] [browse] {
  //       fs <name>
  //       root <path>
  //       hide <files...>
  //       index <files...>
  //       browse [<template_file>] {
  //           sort <options...>
  //           reveal_symlinks
  //           file_limit <n>
  //       }
  //       precompressed [<formats...>]
  //       status <status>
  //       disable_canonical_uris
  //       pass_thru
  //       etag_file_extensions <exts...>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
  // Hides the Quarnfiles the site was read from.
  Error FinalizeUnmarshalQuarnfile(const httpquarnfile::Helper& h);

  // ---- operations shared with directory listings ----
  // The hide list for this request, placeholders expanded.
  std::vector<std::string> transformHidePaths(const quarn::Replacer& repl) const;
  // The request's hide list without copying when it has no placeholders.
  const std::vector<std::string>& HideList(http::Request& r, std::vector<std::string>& scratch) const;
  // Opens name, answering failures as 404, 403 or 503 with Retry-After.
  Result<OpenFile> openFile(fs::FS& fsys, const std::string& name, http::ResponseWriter& w) const;
  // openFile for a file that OpenFileIn deferred.
  Result<OpenFile> openDeferred(fs::FS& fsys, const std::string& name, http::ResponseWriter& w) const;
  Error notFound(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) const;
  // A 308 to target (a path), keeping the current query.
  void redirect(http::ResponseWriter& w, http::Request& r, std::string target) const;
  const logger::Logger& Logger() const { return logger_; }


 private:
  Result<std::string> etagFromFile(fs::FS& fsys, const std::string& name) const;
  // Whether the request's Accept-Encoding may name one of the sidecars' encodings.
  bool MayAcceptSidecar(const http::Header& h) const;
  // fileHidden, quicker for the configured list (its literal entries known).
  // clean_below_root: name is known to be the fixed root, a slash and clean elements.
  bool hidden(std::string_view name, const std::vector<std::string>& hide, bool clean_below_root = false) const;
  Result<OpenFile> answerOpenError(Result<OpenFile> f, const FileError& fe, const std::string& name,
                                   http::ResponseWriter& w) const;

  std::shared_ptr<fs::FileSystems> fsmap_;
  struct Sidecar {
    std::shared_ptr<const encode::Precompressed> kind;
    std::string suffix;  // the kind's, read once
  };
  std::map<std::string, Sidecar, std::less<>> precompressors_;
  bool hide_placeholders_ = false;
  std::vector<uint8_t> hide_literal_;  // per Hide entry: no pattern characters in it
  // For names below a fixed root (hide_root_), per Hide entry: what the root decides.
  enum class HidePlan : uint8_t { kNever, kAlways, kBelow, kWhole };
  std::vector<HidePlan> hide_plan_;
  std::string hide_root_;
  void PlanHiding();
  bool root_is_var_ = false;
  bool root_clean_ = false;  // Root is fixed, absolute, clean and not "/"
  bool fs_is_var_ = false;
  struct KnownFS {
    std::string name;
    std::shared_ptr<fs::FS> fs;
    bool os = false;  // the operating system's file system
  };
  std::mutex known_fs_mu_;
  std::unique_ptr<const KnownFS> known_fs_keep_;  // set once, kept to the end
  std::atomic<const KnownFS*> known_fs_{nullptr};
  std::string cwd_;
  logger::Logger logger_;
};

// The entity tag of a file from its metadata: "<mtime ns base 36>-<size base 36>" in
// quotes; empty for a modification time in Unix second 0 or 1.
std::string calculateEtag(const fs::FileInfo& info);
// Whether s is one entity tag (optionally weak) as HTTP defines it.
bool IsValidEntityTag(std::string_view s);
// Whether name (made absolute against cwd) is hidden by the list.
bool fileHidden(std::string_view name, const std::vector<std::string>& hide, std::string_view cwd);
// Whether p is "/" followed by path elements none of which is empty, "." or ".." (a
// final slash allowed).
bool CleanRequestPath(std::string_view p);
// The absolute, cleaned form of p against cwd.
std::string AbsPath(std::string_view p, std::string_view cwd);
// Windows rules, pure functions (active only in a Windows build).
bool hasWindowsShortName(std::string_view path);
bool possibleWindowsShortNamePart(std::string_view s);

void RegisterModules();

}  // namespace fileserver
