/*
 * Reads and writes the API's loose booleans and turns its error records into text.
 * APIError::Message puts the pieces together, and reaches ValidationError::Format when it prints
 * the details.
 */
#include "ostrel/models.h"

#include "platform/http/token.h"
#include "platform/text/format.h"

namespace ostrel {

namespace {

// A CA's answer may be megabytes; what goes into a message stays readable.
constexpr std::size_t kMaxMessagePart = 1024;

std::string Bounded(std::string s) {
  // The limit counts bytes before the dots, so a cut text is 1027 bytes long.
  if (s.size() > kMaxMessagePart) {
    s.resize(kMaxMessagePart);
    s += "...";
  }
  return s;
}

}  // namespace

Error AnyBool::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) return errors::New("unexpected end of JSON input");
  std::string lower(raw);
  http::LowerASCIIInPlace(lower);
  // Compares the raw JSON token, quotes included: "Yes" in quotes matches after lowering, a bare
  // yes does not. No match is not an error.
  for (std::string_view yes : {"1", "\"1\"", "\"y\"", "true", "\"yes\"", "\"true\""}) {
    if (lower == yes) {
      value = true;
      break;
    }
  }
  return {};
}

Error AnyBool::MarshalJSON(std::string& out) const {
  out += value ? "true" : "false";
  return {};
}

void ValidationError::Format(std::string& out, const text::Spec&) const {
  // Error here is the bool member, which hides the type of the same name.
  text::Appendf(out, "{{%d %d %s %s %s} {%d %t %s %s}}", CNAMEFound, RecordCorrect, TargetHost, TargetRecord,
                ActualRecord, FileFound, Error, ErrorSlug, ErrorInfo);
}

std::string APIError::Message() const {
  std::string out;
  // Status 0 means none was recorded, so it adds no prefix, just like 200 to 299.
  const bool failed_status = StatusCode != 0 && (StatusCode < 200 || StatusCode > 299);
  if (ErrorInfo.Code == 0 && ErrorInfo.Type.empty() && ErrorInfo.Details.empty()) {
    if (failed_status) text::Appendf(out, "HTTP status %d from %s: ", StatusCode, URL);
    out += "<missing error info>";
    if (!Body.empty()) text::Appendf(out, " (raw=%s)", Body);
    return out;
  }
  if (failed_status) text::Appendf(out, "HTTP status %d: ", StatusCode);
  text::Appendf(out, "API error %d (%s): %s (details=%s)", ErrorInfo.Code, Bounded(ErrorInfo.Type), URL,
                Bounded(text::ToString(ErrorInfo.Details)));
  return out;
}

}  // namespace ostrel
