#pragma once
// The storage the certificate manager uses when a configuration gives none
// (DefaultManagerConfig.Storage). Starts as a FileStorage at dataDir(); the
// configuration lifecycle sets it to each running configuration's storage and puts
// the previous one back when a change fails.

#include <memory>

#include "vantle/storage.h"

namespace vantle {

std::shared_ptr<Storage> DefaultStorage();
// Gives the storage it replaced. nullptr restores the library's own default.
std::shared_ptr<Storage> SetDefaultStorage(std::shared_ptr<Storage> storage);

}  // namespace vantle
