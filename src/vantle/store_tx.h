#pragma once
// storeTx stores several values as one unit: when one Store fails, the values stored
// before it are put back as they were (restored, or deleted when they were new).

#include <string>
#include <vector>

#include "vantle/storage.h"

namespace vantle {

struct KeyValue {
  std::string key;
  std::string value;
};

// Not atomic towards other writers: they may see the first values of a unit before
// the last ones are stored.
Error storeTx(const context::Context& ctx, Storage& storage, const std::vector<KeyValue>& pairs);

}  // namespace vantle
