/*
 * Writes a syslog priority ahead of each entry and leaves the rest to a wrapped encoder. The
 * module chooses the wrapped encoder in Provision or ConfigureDefaultFormat, takes the time out of
 * a console encoder found inside it, and then rebuilds the inner encoder that adds the prefix.
 * Field calls go through that inner encoder unchanged.
 */
#include "modules/logging/journald_encoder.h"

#include "modules/logging/append_encoder.h"
#include "modules/logging/encoders.h"
#include "modules/logging/filter_encoder.h"

namespace logging {

namespace {

// Overrides both Clone and EncodeEntry: the inherited versions would go directly to the wrapped
// encoder and lose the prefix.
class PrefixingEncoder final : public ForwardingEncoder {
 public:
  explicit PrefixingEncoder(std::shared_ptr<logger::Encoder> wrapped) : wrapped_(std::move(wrapped)) {}

  std::unique_ptr<logger::Encoder> Clone() const override {
    return std::make_unique<PrefixingEncoder>(wrapped_->Clone());
  }

  // The prefix goes once in front of the whole entry, even one of several lines.
  void EncodeEntry(const logger::Entry& ent, std::span<const logger::Field> fields,
                   std::string& out) const override {
    out += JournaldPrefix(ent.level);
    // Encoding an entry leaves the encoder as it was: no clone needed.
    wrapped_->EncodeEntry(ent, fields, out);
  }

 protected:
  logger::Encoder& Target() override { return *wrapped_; }

 private:
  std::shared_ptr<logger::Encoder> wrapped_;
};

}  // namespace

std::string_view JournaldPrefix(logger::Level l) {
  switch (l) {
    case logger::Level::kDebug:
      return "<7>";
    case logger::Level::kInfo:
      return "<6>";
    case logger::Level::kWarn:
      return "<4>";
    case logger::Level::kError:
      return "<3>";
    case logger::Level::kDPanic:
    case logger::Level::kPanic:
    case logger::Level::kFatal:
      return "<2>";
  }
  // Reached for a value outside the enumeration, which is then treated as info.
  return "<6>";
}

// Follows the chain of wrappers down to a console encoder, for example filter, then append, then
// console. An encoder of another kind ends the search without a change, and so does a null
// pointer, since each cast then yields null.
void SuppressConsoleEncoderTimestamp(const quarn::ModulePtr& enc) {
  if (auto console = std::dynamic_pointer_cast<ConsoleEncoder>(enc)) {
    // Provision runs again after the key is emptied, so that the encoder is set up with the
    // changed configuration.
    console->Config.TimeKey = std::string();
    (void)console->Provision(quarn::Context());
  } else if (auto filter = std::dynamic_pointer_cast<FilterEncoder>(enc)) {
    SuppressConsoleEncoderTimestamp(filter->Wrapped().module);
  } else if (auto append = std::dynamic_pointer_cast<AppendEncoder>(enc)) {
    SuppressConsoleEncoderTimestamp(append->Wrapped().module);
  } else if (auto journald = std::dynamic_pointer_cast<JournaldEncoder>(enc)) {
    SuppressConsoleEncoderTimestamp(journald->Wrapped().module);
  }
}

quarn::ModuleInfo JournaldEncoder::QuarnModule() const {
  return {"quarn.logging.encoders.journald", [] { return std::make_shared<JournaldEncoder>(); }};
}

// Creates the prefixing encoder on first use, so field calls also work ahead of Provision.
logger::Encoder& JournaldEncoder::Target() {
  if (!impl_) Rebuild();
  return *impl_;
}

// The prefixing encoder keeps the pointer it is given, so this has to run whenever wrapped_ may
// have changed its encoder.
void JournaldEncoder::Rebuild() {
  if (!wrapped_.encoder) (void)wrapped_.UseDefault();
  impl_ = std::make_shared<PrefixingEncoder>(wrapped_.encoder);
}

Error JournaldEncoder::Provision(quarn::Context ctx) {
  wrapped_.ctx = ctx;
  if (!WrappedRaw.empty()) {
    auto mod = ctx.LoadModule(*this, &JournaldEncoder::WrappedRaw);
    if (!mod.ok()) return Errorf("loading wrapped encoder module: %v", mod.error());
    if (Error err = wrapped_.Use(*mod)) return Errorf("loading wrapped encoder module: %v", err);
  } else if (Error err = wrapped_.UseDefault()) {
    return err;
  }
  // Comes after both branches, so it covers a configured encoder as well as the default one.
  SuppressConsoleEncoderTimestamp(wrapped_.module);
  Rebuild();
  return {};
}

Error JournaldEncoder::ConfigureDefaultFormat(quarn::WriterOpener& wo) {
  // Read before the call, which can replace the default encoder and with it this state.
  const bool was_default = wrapped_.is_default;
  Error err = wrapped_.ConfigureDefaultFormat(wo);
  // A default encoder that became a console one loses its time; a configured encoder
  // was already handled at provisioning.
  if (!err && was_default) SuppressConsoleEncoderTimestamp(wrapped_.module);
  // Done on failure too, so impl_ matches whatever encoder wrapped_ holds now; the error is still
  // returned.
  Rebuild();
  return err;
}

Error JournaldEncoder::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // journald
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    // "wrap" is the one accepted option. If it is repeated, the last one counts.
    if (d.Val() != "wrap") return d.Errf("unrecognized subdirective %s", d.Val());
    auto json = ReadWrapQuarnfile(d);
    if (!json.ok()) return json.error();
    WrappedRaw = json::Raw(*std::move(json));
  }
  return {};
}

}  // namespace logging
