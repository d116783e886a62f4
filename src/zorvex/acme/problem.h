#pragma once
// Problem: a CA's problem document (RFC 7807 as RFC 8555 §6.7 uses it). It is
// also the error value of every CA failure: errors carry it as their detail,
// so callers find it with errors::As<Problem>(err) through any wrapping.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/json.h"
#include "platform/logger/field.h"
#include "zorvex/acme/identifier.h"

namespace zorvex::acme {

struct Authorization;

inline constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";
inline constexpr std::string_view kProblemBadNonce = "urn:ietf:params:acme:error:badNonce";
inline constexpr std::string_view kProblemOrderNotReady = "urn:ietf:params:acme:error:orderNotReady";
inline constexpr std::string_view kProblemAlreadyReplaced = "urn:ietf:params:acme:error:alreadyReplaced";
inline constexpr std::string_view kProblemAccountDoesNotExist =
    "urn:ietf:params:acme:error:accountDoesNotExist";

struct Subproblem : logger::ObjectMarshaler {
  std::string type;
  std::string title;
  int status = 0;
  std::string detail;
  std::string instance;
  Identifier identifier;

  Subproblem() = default;
  Subproblem(const Subproblem&) = default;
  Subproblem& operator=(const Subproblem&) = default;

  std::string Error() const;
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override;

  QUARN_JSON_FIELDS(Subproblem, QUARN_FIELD(type, "type"), QUARN_FIELD(title, "title", json::OmitEmpty),
                    QUARN_FIELD(status, "status", json::OmitEmpty),
                    QUARN_FIELD(detail, "detail", json::OmitEmpty),
                    QUARN_FIELD(instance, "instance", json::OmitEmpty),
                    QUARN_FIELD(identifier, "identifier"))
};

struct Problem : errors::Detail, logger::ObjectMarshaler {
  std::string type;
  std::string title;
  int status = 0;
  std::string detail;
  std::string instance;
  std::vector<Subproblem> subproblems;
  // The protocol object the problem concerns (the failed authorization); never serialised.
  std::shared_ptr<const Authorization> resource;

  Problem() = default;
  Problem(const Problem&) = default;
  Problem& operator=(const Problem&) = default;

  // "HTTP %d %s - %s" with status, type and detail, then the subproblems and instance.
  std::string Error() const;
  // Carries a copy of this problem as the error's detail; the message is Error().
  errors::Error AsError() const;
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override;

  QUARN_JSON_FIELDS(Problem, QUARN_FIELD(type, "type"), QUARN_FIELD(title, "title", json::OmitEmpty),
                    QUARN_FIELD(status, "status", json::OmitEmpty),
                    QUARN_FIELD(detail, "detail", json::OmitEmpty),
                    QUARN_FIELD(instance, "instance", json::OmitEmpty),
                    QUARN_FIELD(subproblems, "subproblems", json::OmitEmpty))
};


// The problem inside err (wrapped at any depth), or null.
const Problem* FindProblem(const errors::Error& err);

// "unsupported by ACME server" and "unknown key type; only RSA and ECDSA are
// supported": shared so that callers recognise them inside wrapped errors.
const errors::Error& ErrUnsupported();
const errors::Error& ErrUnsupportedKey();

}  // namespace zorvex::acme
