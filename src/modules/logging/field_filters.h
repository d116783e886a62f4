#pragma once
// The field filters of the filter encoder ("quarn.logging.encoders.filter.*"): delete,
// hash, replace, rename, ip_mask, query, cookie, set_cookie, regexp and multi_regexp.
// Filters work on text fields and on arrays of texts (header values); a value they
// cannot work on is returned unchanged. They never change a list in place.

#include <memory>
#include <string>
#include <vector>

#include "modules/logging/log_field.h"
#include "platform/json/json.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace re2 {
class RE2;
}

namespace logging {

// The first four bytes of the SHA-256 digest of s, as eight lower-case hex digits.
std::string FieldHash(std::string_view s);

// Leaves the field out of the entry.
class DeleteFilter final : public quarn::Module, public quarnfile::Unmarshaler, public LogFieldFilter {
 public:
  QUARN_JSON_FIELDS(DeleteFilter)
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.DeleteFilter"; }
  LogField Filter(LogField f) const override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Replaces a text (or each text of an array) by its FieldHash.
class HashFilter final : public quarn::Module, public quarnfile::Unmarshaler, public LogFieldFilter {
 public:
  QUARN_JSON_FIELDS(HashFilter)
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.HashFilter"; }
  LogField Filter(LogField f) const override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Makes the field a text holding Value, whatever it was.
class ReplaceFilter final : public quarn::Module, public quarnfile::Unmarshaler, public LogFieldFilter {
 public:
  std::string Value;
  QUARN_JSON_FIELDS(ReplaceFilter, QUARN_FIELD(Value, "value", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.ReplaceFilter"; }
  LogField Filter(LogField f) const override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Renames the field; its kind and value stay.
class RenameFilter final : public quarn::Module, public quarnfile::Unmarshaler, public LogFieldFilter {
 public:
  std::string Name;
  QUARN_JSON_FIELDS(RenameFilter, QUARN_FIELD(Name, "name", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.RenameFilter"; }
  LogField Filter(LogField f) const override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Masks IP addresses ("host" or "host:port", several separated by ",") to a prefix.
// An address family without a prefix length is left as it is.
class IPMaskFilter final : public quarn::Module,
                           public quarn::Provisioner,
                           public quarnfile::Unmarshaler,
                           public LogFieldFilter {
 public:
  int64_t IPv4MaskRaw = 0;
  int64_t IPv6MaskRaw = 0;
  QUARN_JSON_FIELDS(IPMaskFilter, QUARN_FIELD(IPv4MaskRaw, "ipv4_cidr", json::OmitEmpty),
                    QUARN_FIELD(IPv6MaskRaw, "ipv6_cidr", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.IPMaskFilter"; }
  Error Provision(quarn::Context ctx) override;
  LogField Filter(LogField f) const override;
  //   <field> ip_mask [<ipv4 bits> [<ipv6 bits>]] {
  //       ipv4 <bits>
  //       ipv6 <bits>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  std::string Mask(std::string_view text) const;
};

// One action of a query filter: on the parameter named Parameter.
struct QueryFilterAction {
  std::string Type;
  std::string Parameter;
  std::string Value;
  QUARN_JSON_FIELDS(QueryFilterAction, QUARN_FIELD(Type, "type"), QUARN_FIELD(Parameter, "parameter"),
                    QUARN_FIELD(Value, "value", json::OmitEmpty))
};

// One action of a cookie or set_cookie filter: on the cookie named Name.
struct CookieFilterAction {
  std::string Type;
  std::string Name;
  std::string Value;
  QUARN_JSON_FIELDS(CookieFilterAction, QUARN_FIELD(Type, "type"), QUARN_FIELD(Name, "name"),
                    QUARN_FIELD(Value, "value", json::OmitEmpty))
};

// Deletes, replaces or hashes query parameters of URLs.
class QueryFilter final : public quarn::Module,
                          public quarn::Validator,
                          public quarnfile::Unmarshaler,
                          public LogFieldFilter {
 public:
  std::vector<QueryFilterAction> Actions;
  QUARN_JSON_FIELDS(QueryFilter, QUARN_FIELD(Actions, "actions"))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.QueryFilter"; }
  Error Validate() override;
  LogField Filter(LogField f) const override;
  //   <field> query {
  //       delete <param> | hash <param> | replace <param> <value>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  std::string Apply(const std::string& url) const;
};

// Deletes, replaces or hashes cookies of Cookie header lines; the result is one line.
class CookieFilter final : public quarn::Module,
                           public quarn::Validator,
                           public quarnfile::Unmarshaler,
                           public LogFieldFilter {
 public:
  std::vector<CookieFilterAction> Actions;
  QUARN_JSON_FIELDS(CookieFilter, QUARN_FIELD(Actions, "actions"))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.CookieFilter"; }
  Error Validate() override;
  LogField Filter(LogField f) const override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Deletes, replaces or hashes the cookie of Set-Cookie lines, keeping their attributes.
class SetCookieFilter final : public quarn::Module,
                              public quarn::Validator,
                              public quarnfile::Unmarshaler,
                              public LogFieldFilter {
 public:
  std::vector<CookieFilterAction> Actions;
  QUARN_JSON_FIELDS(SetCookieFilter, QUARN_FIELD(Actions, "actions"))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.SetCookieFilter"; }
  Error Validate() override;
  LogField Filter(LogField f) const override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Replaces every match of a regular expression ("$1", "${name}" expand groups).
class RegexpFilter final : public quarn::Module,
                           public quarn::Provisioner,
                           public quarnfile::Unmarshaler,
                           public LogFieldFilter {
 public:
  std::string RawRegexp;
  std::string Value;
  QUARN_JSON_FIELDS(RegexpFilter, QUARN_FIELD(RawRegexp, "regexp", json::OmitEmpty),
                    QUARN_FIELD(Value, "value", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.RegexpFilter"; }
  Error Provision(quarn::Context ctx) override;
  LogField Filter(LogField f) const override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

struct RegexpFilterOperation {
  std::string RawRegexp;
  std::string Value;
  QUARN_JSON_FIELDS(RegexpFilterOperation, QUARN_FIELD(RawRegexp, "regexp", json::OmitEmpty),
                    QUARN_FIELD(Value, "value", json::OmitEmpty))
  std::shared_ptr<const re2::RE2> re;  // set by provisioning
};

// Several regexp replacements in order, each on the previous result.
class MultiRegexpFilter final : public quarn::Module,
                                public quarn::Provisioner,
                                public quarn::Validator,
                                public quarnfile::Unmarshaler,
                                public LogFieldFilter {
 public:
  static constexpr size_t kMaxOperations = 50;
  static constexpr size_t kMaxPatternLength = 1000;
  static constexpr size_t kMaxInputLength = 1000000;

  std::vector<RegexpFilterOperation> Operations;
  QUARN_JSON_FIELDS(MultiRegexpFilter, QUARN_FIELD(Operations, "operations"))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.MultiRegexpFilter"; }
  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  LogField Filter(LogField f) const override;
  //   <field> multi_regexp {
  //       regexp <pattern> <value>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // Appends one operation (compiled at provisioning).
  Error AddOperation(std::string pattern, std::string value);
  std::string Apply(std::string_view text) const;
};

// Every filter's ID, in registration order.
void RegisterFieldFilters();

}  // namespace logging
