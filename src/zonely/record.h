#pragma once
// DNS records as DNS providers exchange them: the generic record RR, whose data
// is in zone-file presentation form, and the Record interface that RR, the typed
// records (rrtypes.h) and a provider's own record types implement.

#include <memory>
#include <string>
#include <utility>

#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "platform/timeutil/duration.h"

namespace zonely {

struct RR;

// Anything with a generic form.
class Record {
 public:
  virtual ~Record() = default;
  // The generic form. Named ToRR because a member function cannot share the name
  // of the RR type it returns.
  virtual RR ToRR() const = 0;
};

using RecordPtr = std::shared_ptr<const Record>;

struct RR final : Record {
  RR() = default;
  RR(std::string name, timeutil::Duration ttl, std::string type, std::string data)
      : Name(std::move(name)), TTL(ttl), Type(std::move(type)), Data(std::move(data)) {}

  std::string Name;        // relative to the zone; "@" is the apex
  timeutil::Duration TTL;
  std::string Type;        // upper case: "TXT"
  std::string Data;        // presentation form of the record's data

  RR ToRR() const override { return *this; }

  // The typed record for Type (Address, CAA, CNAME, MX, NS, SRV,
  // ServiceBinding, TXT); for any other type a copy of this record.
  Result<RecordPtr> Parse() const;

  bool operator==(const RR& o) const {
    return Name == o.Name && TTL == o.TTL && Type == o.Type && Data == o.Data;
  }

  QUARN_JSON_FIELDS(RR, QUARN_FIELD(Name, "name"), QUARN_FIELD(TTL, "ttl"), QUARN_FIELD(Type, "type"),
                    QUARN_FIELD(Data, "data"))
};

}  // namespace zonely
