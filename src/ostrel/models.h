#pragma once
// The records of the commercial CA's REST API. CertificateObject is also what the
// certificate manager stores as issuer data, so its JSON form must stay as it is.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/json.h"

namespace text {
struct Spec;
}

namespace ostrel {

// A boolean read leniently: 1, "1", "y", "yes", "true" and true (any case) are
// true; anything else leaves the value as it was. Written as true or false.
struct AnyBool {
  bool value = false;

  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;
  std::string String() const { return value ? "true" : "false"; }
  bool operator==(const AnyBool&) const = default;
};

// A validation method: "HTTP_CSR_HASH", "CNAME_CSR_HASH", "EMAIL" ...
using VerificationMethod = std::string;
inline constexpr std::string_view kEmailValidation = "EMAIL";

struct ValidationObject {
  std::string FileValidationURLHTTP;
  std::string FileValidationURLHTTPS;
  std::vector<std::string> FileValidationContent;  // the lines of the validation file
  std::string CnameValidationP1;
  std::string CnameValidationP2;

  QUARN_JSON_FIELDS(ValidationObject, QUARN_FIELD(FileValidationURLHTTP, "file_validation_url_http"),
                    QUARN_FIELD(FileValidationURLHTTPS, "file_validation_url_https"),
                    QUARN_FIELD(FileValidationContent, "file_validation_content"),
                    QUARN_FIELD(CnameValidationP1, "cname_validation_p1"),
                    QUARN_FIELD(CnameValidationP2, "cname_validation_p2"))
};

struct CertificateValidation {
  std::map<std::string, std::vector<std::string>> EmailValidation;  // domain -> addresses
  std::map<std::string, ValidationObject> OtherMethods;             // domain -> how to validate

  QUARN_JSON_FIELDS(CertificateValidation, QUARN_FIELD(EmailValidation, "email_validation", json::OmitEmpty),
                    QUARN_FIELD(OtherMethods, "other_methods", json::OmitEmpty))
};

struct CertificateObject {
  std::string ID;
  std::string Type;
  std::string CommonName;
  std::string AdditionalDomains;
  std::string Created;  // the API's time text
  std::string Expires;
  std::string LastUpdated;
  std::string Status;  // "draft", "pending_validation", "issued", ...
  std::optional<std::string> ValidationType;
  std::optional<std::string> ValidationEmails;
  std::string ReplacementFor;
  std::optional<std::string> FingerprintSHA1;
  json::Value BrandValidation;  // kept as it came
  std::optional<CertificateValidation> Validation;
  json::Value SignatureAlgorithmProperties;  // kept as it came
  int64_t CACertificateID = 0;

  QUARN_JSON_FIELDS(CertificateObject, QUARN_FIELD(ID, "id"), QUARN_FIELD(Type, "type"),
                    QUARN_FIELD(CommonName, "common_name"), QUARN_FIELD(AdditionalDomains, "additional_domains"),
                    QUARN_FIELD(Created, "created"), QUARN_FIELD(Expires, "expires"),
                    QUARN_FIELD(LastUpdated, "last_updated", json::OmitEmpty), QUARN_FIELD(Status, "status"),
                    QUARN_FIELD(ValidationType, "validation_type", json::OmitEmpty),
                    QUARN_FIELD(ValidationEmails, "validation_emails", json::OmitEmpty),
                    QUARN_FIELD(ReplacementFor, "replacement_for", json::OmitEmpty),
                    QUARN_FIELD(FingerprintSHA1, "fingerprint_sha1"),
                    QUARN_FIELD(BrandValidation, "brand_validation"),
                    QUARN_FIELD(Validation, "validation", json::OmitEmpty),
                    QUARN_FIELD(SignatureAlgorithmProperties, "signature_algorithm_properties", json::OmitEmpty),
                    QUARN_FIELD(CACertificateID, "ca_certificate_id", json::OmitEmpty))
};

struct CertificateBundle {
  std::string CertificateCrt;  // the issued certificate, PEM
  std::string CABundleCrt;     // the CA chain, PEM

  QUARN_JSON_FIELDS(CertificateBundle, QUARN_FIELD(CertificateCrt, "certificate.crt"),
                    QUARN_FIELD(CABundleCrt, "ca_bundle.crt"))
};

// Why a CNAME or validation file was not accepted (both kinds in one object).
struct ValidationError {
  int64_t CNAMEFound = 0;
  int64_t RecordCorrect = 0;
  std::string TargetHost;
  std::string TargetRecord;
  std::string ActualRecord;
  int64_t FileFound = 0;
  bool Error = false;
  std::string ErrorSlug;
  std::string ErrorInfo;

  // {{cname_found record_correct target_host target_record actual_record}
  //  {file_found error error_slug error_info}}
  void Format(std::string& out, const text::Spec& spec) const;

  QUARN_JSON_FIELDS(ValidationError, QUARN_FIELD(CNAMEFound, "cname_found"),
                    QUARN_FIELD(RecordCorrect, "record_correct"), QUARN_FIELD(TargetHost, "target_host"),
                    QUARN_FIELD(TargetRecord, "target_record"), QUARN_FIELD(ActualRecord, "actual_record"),
                    QUARN_FIELD(FileFound, "file_found"), QUARN_FIELD(Error, "error"),
                    QUARN_FIELD(ErrorSlug, "error_slug"), QUARN_FIELD(ErrorInfo, "error_info"))
};

struct APIErrorInfo {
  int64_t Code = 0;
  std::string Type;
  std::map<std::string, std::map<std::string, ValidationError>> Details;

  QUARN_JSON_FIELDS(APIErrorInfo, QUARN_FIELD(Code, "code"), QUARN_FIELD(Type, "type"),
                    QUARN_FIELD(Details, "details"))
};

// The first reading of every response, and the detail of the error a failed
// request gives (errors::As<APIError>).
struct APIError : errors::Detail {
  std::optional<AnyBool> Success;
  APIErrorInfo ErrorInfo;
  // Not in the JSON: the request's URL, the HTTP status (0 when the body spoke
  // for itself), and the start of a body that did not say what went wrong.
  std::string URL;
  int StatusCode = 0;
  std::string Body;

  // "API error %d (%s): %s (details=%v)", after "HTTP status %d: " when the
  // status was not 2xx; "<missing error info>" when the body had none.
  std::string Message() const;

  QUARN_JSON_FIELDS(APIError, QUARN_FIELD(Success, "success", json::OmitEmpty), QUARN_FIELD(ErrorInfo, "error"))
};

}  // namespace ostrel
