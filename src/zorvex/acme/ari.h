#pragma once
// Renewal information (RFC 9773): the CA's suggested renewal window for one
// certificate, with the members the client adds.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "zorvex/acme/timestamp.h"

namespace zorvex::acme {

struct RenewalWindow {
  Timestamp start;
  Timestamp end;
  QUARN_JSON_FIELDS(RenewalWindow, QUARN_FIELD(start, "start"), QUARN_FIELD(end, "end"))
};

struct RenewalInfo {
  RenewalWindow suggested_window;
  std::string explanation_url;
  std::string unique_identifier;             // filled by the client
  std::optional<Timestamp> retry_after;  // filled by the client
  Timestamp selected_time;             // filled by the client

  // Whether the record should be fetched again at now.
  bool NeedsRefresh(const timeutil::Time& now) const;
  bool NeedsRefresh() const { return NeedsRefresh(timeutil::Time::Now()); }
  bool HasWindow() const;
  bool SameWindow(const RenewalInfo& other) const;

  QUARN_JSON_FIELDS(RenewalInfo, QUARN_FIELD(suggested_window, "suggestedWindow"),
                    QUARN_FIELD(explanation_url, "explanationURL", json::OmitEmpty),
                    QUARN_FIELD(unique_identifier, "_uniqueIdentifier", json::OmitEmpty),
                    QUARN_FIELD(retry_after, "_retryAfter", json::OmitEmpty),
                    QUARN_FIELD(selected_time, "_selectedTime"))
};

// Whether start..end is a window a renewal time can be chosen in.
bool UsableWindow(const RenewalWindow& w);

// The ARI identifier of a certificate (DER): base64url(AKI) "." base64url(serial).
Result<std::string> ARIUniqueIdentifier(std::string_view cert_der);

}  // namespace zorvex::acme
