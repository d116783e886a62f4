/*
 * Passes encoder calls to whatever Target returns at that moment. A derived class supplies Target
 * and may build or replace the encoder behind it between calls, since no pointer to it is kept
 * here.
 */
#pragma once
// An encoder whose field operations are those of another encoder. The log encoder
// modules keep their working encoder apart from their configuration and forward to it.

#include "platform/logger/encoder.h"

namespace logging {

class ForwardingEncoder : public logger::Encoder {
 public:
  void AddString(std::string_view k, std::string_view v) override { Target().AddString(k, v); }
  void AddInt64(std::string_view k, int64_t v) override { Target().AddInt64(k, v); }
  void AddUint64(std::string_view k, uint64_t v) override { Target().AddUint64(k, v); }
  void AddFloat64(std::string_view k, double v) override { Target().AddFloat64(k, v); }
  void AddBool(std::string_view k, bool v) override { Target().AddBool(k, v); }
  void AddDuration(std::string_view k, timeutil::Duration d) override { Target().AddDuration(k, d); }
  void AddTime(std::string_view k, logger::TimePoint t) override { Target().AddTime(k, t); }
  errors::Error AddObject(std::string_view k, const logger::ObjectMarshaler& m) override {
    return Target().AddObject(k, m);
  }
  errors::Error AddArray(std::string_view k, const logger::ArrayMarshaler& m) override {
    return Target().AddArray(k, m);
  }
  void OpenNamespace(std::string_view k) override { Target().OpenNamespace(k); }
  void AddReflected(std::string_view k, std::string_view json) override { Target().AddReflected(k, json); }

  // Clones the target, not this object: the copy is a working encoder without the module's
  // configuration. A subclass that adds behaviour of its own has to override this, or its clones
  // lose it.
  std::unique_ptr<logger::Encoder> Clone() const override { return ConstTarget().Clone(); }
  void EncodeEntry(const logger::Entry& ent, std::span<const logger::Field> fields,
                   std::string& out) const override {
    ConstTarget().EncodeEntry(ent, fields, out);
  }

 protected:
  // Not const, because an implementation may create its encoder on the first call.
  virtual logger::Encoder& Target() = 0;
  // Lets the const operations reach Target, which may change the object by building the encoder,
  // even when called from Clone or EncodeEntry.
  const logger::Encoder& ConstTarget() const { return const_cast<ForwardingEncoder*>(this)->Target(); }
};

}  // namespace logging
