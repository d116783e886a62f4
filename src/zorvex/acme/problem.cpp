/*
 * Turns a CA's problem document into an error message, an error value and structured log fields.
 * AsError() formats the message and attaches a copy of the problem, which FindProblem() later
 * recovers from a wrapped error. For logs, a problem writes its own fields and then hands its
 * subproblems to small adapters that borrow them.
 */
#include "zorvex/acme/problem.h"

#include "platform/errors/errorf.h"
#include "platform/logger/encoder.h"
#include "platform/text/format.h"

namespace zorvex::acme {

std::string Subproblem::Error() const { return text::Sprintf("HTTP %d %s - %s", status, type, detail); }

std::string Problem::Error() const {
  std::string out = text::Sprintf("HTTP %d %s - %s", status, type, detail);
  for (const Subproblem& sp : subproblems) {
    text::Appendf(out, ", problem %q: %s", sp.type, sp.detail);
    // Either half of the identifier is enough to print it; with both empty the suffix is left out.
    if (!sp.identifier.type.empty() || !sp.identifier.value.empty()) {
      text::Appendf(out, " (%s_identifier=%s)", sp.identifier.type, sp.identifier.value);
    }
  }
  if (!instance.empty()) {
    out += ", url: ";
    out += instance;
  }
  return out;
}

errors::Error Problem::AsError() const { return errors::WithDetail(Error(), *this); }

namespace {

// Only points to the vector, which must outlive the encoder's use of it. The first failing element
// stops the list.
struct SubproblemList : logger::ArrayMarshaler {
  const std::vector<Subproblem>* list;
  errors::Error MarshalLogArray(logger::ArrayEncoder& enc) const override {
    for (const Subproblem& sp : *list) {
      if (errors::Error e = enc.AppendObject(sp)) return e;
    }
    return {};
  }
};

// Holds the plain fields apart from Subproblem's own marshaler, which nests them; passing the
// subproblem itself there would recurse without end.
struct ProblemFields : logger::ObjectMarshaler {
  const Subproblem* sp;
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override {
    enc.AddString("type", sp->type);
    enc.AddString("title", sp->title);
    enc.AddString("detail", sp->detail);
    enc.AddString("instance", sp->instance);
    return {};
  }
};

}  // namespace

errors::Error Problem::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("type", type);
  enc.AddString("title", title);
  enc.AddString("detail", detail);
  enc.AddString("instance", instance);
  SubproblemList l;
  l.list = &subproblems;
  return enc.AddArray("subproblems", l);
}

errors::Error Subproblem::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("identifier_type", identifier.type);
  enc.AddString("identifier", identifier.value);
  ProblemFields f;
  f.sp = this;
  return enc.AddObject("subproblem", f);
}

const Problem* FindProblem(const errors::Error& err) { return errors::As<Problem>(err); }

const errors::Error& ErrUnsupported() {
  // Created on first use and then shared, so comparisons see one value.
  static const errors::Error e = errors::New("unsupported by ACME server");
  return e;
}

const errors::Error& ErrUnsupportedKey() {
  static const errors::Error e = errors::New("unknown key type; only RSA and ECDSA are supported");
  return e;
}

}  // namespace zorvex::acme
