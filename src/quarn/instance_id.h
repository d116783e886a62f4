#pragma once
// The instance's permanent identity: a UUID kept in "instance.uuid" in the data directory.

#include "platform/errors/error.h"
#include "platform/uuid/uuid.h"

namespace quarn {

struct InstanceIDResult {
  uuid::UUID id;  // set also when a new identity could not be saved
  Error err;
};

// Reads "instance.uuid" from the data directory (at each call); when it does not exist,
// makes a random UUID and saves it (directory 0700, file 0600). A new UUID whose saving
// failed comes back together with the error.
InstanceIDResult InstanceID();

}  // namespace quarn
