#pragma once
// The storage module "quarn.storage.file_system": a vantle FileStorage at a folder.
// Without a root it uses the data directory, never the working directory.

#include <memory>
#include <string>

#include "platform/errors/result.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"
#include "vantle/storage.h"

namespace filestorage {

class FileStorage final : public quarn::Module, public quarn::StorageConverter, public quarnfile::Unmarshaler {
 public:
  std::string Root;
  QUARN_JSON_FIELDS(FileStorage, QUARN_FIELD(Root, "root", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*filestorage.FileStorage"; }

  // A FileStorage at Root, or at the data directory when Root is empty.
  Result<std::shared_ptr<vantle::Storage>> VantleStorage() override;

  //   storage file_system <root>
  //   storage file_system {
  //       root <root>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

void RegisterModules();

}  // namespace filestorage
