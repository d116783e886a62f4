#pragma once
// Timestamp: a time member of the protocol records, written as RFC 3339 text.
// It adds the equality by instant that the record codec's zero test and deep
// comparison need.

#include "platform/timeutil/time.h"

namespace zorvex::acme {

struct Timestamp : timeutil::Time {
  Timestamp() = default;
  Timestamp(const timeutil::Time& t) : timeutil::Time(t) {}  // NOLINT: implicit by design
  bool operator==(const Timestamp& o) const { return Equal(o); }
};

}  // namespace zorvex::acme
