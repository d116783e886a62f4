#pragma once
// Storage cleaning: deletes stale OCSP staples and certificate resources expired
// beyond a grace period, under the storage lock "storage_clean", and stamps the
// storage ("last_clean.json") so that instances sharing it do not clean too often.

#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/logger/logger.h"
#include "vantle/storage.h"
#include "zorvex/acme/clock.h"
#include "zorvex/acme/timestamp.h"

namespace vantle {

struct StorageCleanOptions {
  std::optional<logger::Logger> Logger;
  std::string InstanceID;
  timeutil::Duration MinInterval;
  bool CleanOCSPStaples = false;
  bool CleanExpiredCerts = false;
  timeutil::Duration ExpiredGracePeriod;
  std::shared_ptr<zorvex::acme::Clock> clock;  // null: the system clock
};

struct lastCleaned {
  zorvex::acme::Timestamp Timestamp;
  std::string InstanceID;
  QUARN_JSON_FIELDS(lastCleaned, QUARN_FIELD(Timestamp, "timestamp"),
                    QUARN_FIELD(InstanceID, "instance_id", json::OmitEmpty))
};

Error CleanStorage(const context::Context& ctx, const std::shared_ptr<Storage>& storage,
                   const StorageCleanOptions& opts);

}  // namespace vantle
