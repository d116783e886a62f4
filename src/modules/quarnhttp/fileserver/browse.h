#pragma once
// Directory listings for the file server: a JSON array, a plain-text table or an HTML
// page (from a template file or the built-in "default_listing"), chosen by Accept;
// sorted, paged and remembered in the sort/order cookies.
//
// The file server calls ServeBrowse for a directory without an index file when its
// browse setting is present. ServeBrowse reads the directory itself; the file server
// supplies its hide test.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/fileserver/browse_hook.h"
#include "platform/errors/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "platform/logger/logger.h"
#include "platform/timeutil/time.h"

namespace fileserver {

inline constexpr int DefaultBrowseFileLimit = 10000;

// Whether a path (the directory joined with an entry's name) is hidden.
using HiddenFunc = std::function<bool(const std::string& path)>;

struct BrowseParams {
  std::string dir_path;  // operating-system path of the directory
  std::string root;      // the file server's expanded root (the HTML template's Root)
  HiddenFunc hidden;     // nullptr: nothing hidden
  logger::Logger logger;
};

// Answers the request with a listing of the directory. Errors carry a HandlerError:
// 403 (permission), 404 (gone; the file server may turn it into pass_thru), 500.
Error ServeBrowse(const Browse& cfg, const BrowseParams& p, http::ResponseWriter& w, http::Request& r);

// One entry of a listing.
struct FileInfo {
  std::string Name;  // a directory (or a link to one) ends in "/"
  int64_t Size = 0;
  std::string URL;
  timeutil::Time ModTime;
  uint32_t Mode = 0;  // permission and type bits (see GoMode)
  bool IsDir = false;
  bool IsSymlink = false;
  std::string SymlinkPath;
  std::string lower_name;
};

struct Listing {
  std::string Name;
  std::string Path;
  bool CanGoUp = false;
  std::vector<FileInfo> Items;
  int Offset = 0;
  int Limit = 0;
  int NumDirs = 0;
  int NumFiles = 0;
  int64_t TotalFileSize = 0;
  int64_t TotalFileSizeFollowingSymlinks = 0;
  std::string Sort;
  std::string Order;
  std::string Layout;
  timeutil::Time last_modified;
};

// Reads the directory (at most limit entries; negative: all) into a listing.
Result<Listing> LoadDirectoryContents(const std::string& dir_path, std::string_view url_path, int limit,
                                      bool reveal_symlinks, const HiddenFunc& hidden, const logger::Logger& log,
                                      const http::Request* r);
void ApplySortAndLimit(Listing& l, std::string_view sort, std::string_view order, std::string_view limit,
                       std::string_view offset);
// Query parameters and cookies: sets the cookies and applies sorting and paging.
void BrowseApplyQueryParams(const Browse& cfg, http::ResponseWriter& w, const http::Request& r, Listing& l);

std::string ItemsJSON(const std::vector<FileInfo>& items);
std::string TextTable(const std::vector<FileInfo>& items);
std::string HumanBinarySize(int64_t n);
// "./" and the name escaped as a URL path.
std::string ItemURL(std::string_view name);
// The mode as "drwxr-xr-x".
std::string ModeString(uint32_t mode);
// Go-style mode bits from a stat mode.
uint32_t GoMode(unsigned st_mode);

// The built-in HTML template.
const std::string& DefaultBrowseTemplate();

}  // namespace fileserver
