#pragma once
// The request matcher "http.matchers.file": matches when one of a list of candidate
// files exists under a site root, chosen by a try policy, and publishes the chosen file
// in the http.matchers.file.* placeholders. Also the CEL function file().

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/routes.h"
#include "platform/fs/fs.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace fileserver {

class MatchFile final : public quarn::Module,
                        public quarn::Provisioner,
                        public quarn::Validator,
                        public quarnhttp::RequestMatcherWithError,
                        public quarnhttp::RequestMatcher,
                        public quarnfile::Unmarshaler {
 public:
  std::string FileSystem;
  std::string Root;
  std::optional<std::vector<std::string>> TryFiles;
  std::string TryPolicy;
  std::vector<std::string> SplitPath;

  QUARN_JSON_FIELDS(MatchFile, QUARN_FIELD(FileSystem, "fs", json::OmitEmpty),
                    QUARN_FIELD(Root, "root", json::OmitEmpty), QUARN_FIELD(TryFiles, "try_files", json::OmitEmpty),
                    QUARN_FIELD(TryPolicy, "try_policy", json::OmitEmpty),
                    QUARN_FIELD(SplitPath, "split_path", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*fileserver.MatchFile"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   file [<files...>] {
  //       root <path>
  //       try_files <files...>
  //       try_policy first_exist|first_exist_fallback|smallest_size|largest_size|most_recently_modified
  //       split_path <delims...>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // The path split at the first configured delimiter that ends a path segment
  // (quarnhttp::SplitPathEnd, as the FastCGI transport splits).
  std::pair<std::string, std::string> firstSplit(std::string_view path) const;

 private:
  Result<bool> selectFile(http::Request& r);

  std::shared_ptr<fs::FileSystems> fsmap_;
  fs::FileSystemMap* map_ = nullptr;  // fsmap_, when it is a FileSystemMap
  logger::Logger logger_;
  // Per try_files entry: whether its expansion can fail (see selectFile), and
  // where the plain text after a leading request path starts (-1: not that form).
  std::vector<bool> may_fail_;
  std::vector<int> path_entries_;
  std::vector<bool> parent_first_;  // per entry: StatParentFirst
  std::vector<bool> clean_suffix_;  // per entry of that form: its text keeps a clean path clean
  // The request path, read from the request itself where its replacer would give it.
  std::optional<quarnhttp::RequestTextPlaceholder> request_path_;
  // Root and FileSystem when each is one variable of the request.
  std::optional<quarnhttp::RequestVarPlaceholder> root_var_, fs_var_;
};

// The HandlerError of an error entry ("=404"); empty for any other entry.
Error parseErrorCode(std::string_view entry);

// Registers the file() function of CEL expressions.
void RegisterFileCELLibrary();

}  // namespace fileserver
