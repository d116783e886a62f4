#pragma once
// `storage export` and `storage import`: the whole storage of a configuration to a tar
// archive and back.

#include <string>
#include <utility>

#include "cmd/command.h"
#include "platform/json/json.h"

namespace quarncmd {

// The part of a configuration document these commands read.
struct storVal {
  json::Raw StorageRaw;
  QUARN_JSON_FIELDS(storVal, QUARN_MODULE_FIELD(StorageRaw, "storage", "namespace=quarn.storage inline_key=module"))
};

Result<storVal> determineStorage(const std::string& config_file, const std::string& adapter);

std::pair<int, Error> cmdExportStorage(Flags fl);
std::pair<int, Error> cmdImportStorage(Flags fl);

// Why an archive entry may not be imported ("" when it may): only regular files whose
// name is a relative key without ".." segments.
std::string refuseArchiveEntry(std::string_view name, bool regular_file, bool is_link);

// Registers the `storage` command with its two sub-commands.
void RegisterStorageCommands();

}  // namespace quarncmd
