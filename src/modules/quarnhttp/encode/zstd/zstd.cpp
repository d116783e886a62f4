/*
 * Compresses response bodies into zstd frames and registers the modules that configure this. A
 * level name from the Quarnfile or JSON is checked by parseEncoderLevel, mapped to a library
 * number by LibraryLevel and passed with the checksum choice to a new ZstdEncoder. That encoder is
 * unattached until Reset gives it a writer; Write, Flush and Close then all go through Run, which
 * shares one output buffer with Drain.
 */
#include "modules/quarnhttp/encode/zstd/zstd.h"

#include <zstd.h>

#include "platform/errors/errorf.h"

namespace quarnzstd {

namespace {

constexpr size_t kWindowLog = 17;  // 128 KiB

class ZstdEncoder final : public encode::Encoder {
 public:
  ZstdEncoder(int level, std::optional<bool> checksum) : cctx_(ZSTD_createCCtx()) {
    if (cctx_ == nullptr) return;
    // Set explicitly, this overrides the window the level would choose, so matches reach back no
    // further at "best" than at "fastest".
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, kWindowLog);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
    // An unset option means a checksum at the end of the frame; only an explicit false drops it.
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, checksum.value_or(true) ? 1 : 0);
    out_size_ = ZSTD_CStreamOutSize();
    out_.reset(new char[out_size_]);
  }
  ~ZstdEncoder() override {
    if (cctx_ != nullptr) ZSTD_freeCCtx(cctx_);
  }

  void Reset(http::ResponseWriter* w) override {
    w_ = w;
    used_ = 0;
    // The parameters stay; only the frame in progress is dropped.
    if (cctx_ != nullptr) ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
  }

  Result<size_t> Write(std::string_view data) override {
    if (Error err = Check()) return err;
    if (data.empty()) return size_t{0};
    if (Error err = Run(data, ZSTD_e_continue)) return err;
    return data.size();
  }
  Error Flush() override {
    // Unlike Write and Close, a flush with no compressor or no writer succeeds and does nothing.
    if (cctx_ == nullptr || w_ == nullptr) return {};
    return Run({}, ZSTD_e_flush);
  }
  Error Close() override {
    if (Error err = Check()) return err;
    return Run({}, ZSTD_e_end);
  }

 private:
  Error Check() const {
    if (cctx_ == nullptr) return errors::New("zstd: compressor not initialized");
    if (w_ == nullptr) return errors::New("zstd: use of a detached encoder");
    return {};
  }

  // Output collects in out_ and goes to the writer when the buffer is full, or at a
  // flush or the end of the frame.
  Error Run(std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      // Starting at used_ makes the library append after bytes that earlier calls left waiting in
      // out_.
      ZSTD_outBuffer out{out_.get(), out_size_, used_};
      size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(left)) return errors::New(std::string("zstd: ") + ZSTD_getErrorName(left));
      used_ = out.pos;
      const bool full = used_ == out_size_;
      if (full) {
        if (Error err = Drain()) return err;
      }
      // For plain writes, consumed input is not enough: if the buffer had filled, the library may
      // still hold output, so it is called again with the emptied buffer. For a flush or an end,
      // only left == 0 says that nothing remains inside.
      if (mode == ZSTD_e_continue) {
        if (in.pos == in.size && !full) return {};
      } else if (left == 0) {
        return Drain();
      }
    }
  }

  Error Drain() {
    if (used_ == 0) return {};
    Result<size_t> n = w_->Write(std::string_view(out_.get(), used_));
    // Cleared before the result is looked at, so bytes of a failed write are dropped, not sent
    // again.
    used_ = 0;
    if (!n.ok()) return n.error();
    return {};
  }

  // Null when allocation failed; out_ is then null too, so Run must not be reached without a check
  // of this pointer.
  ZSTD_CCtx* cctx_;
  http::ResponseWriter* w_ = nullptr;
  std::unique_ptr<char[]> out_;
  size_t out_size_ = 0;
  size_t used_ = 0;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

}  // namespace

std::unique_ptr<encode::Encoder> NewZstdEncoder(int library_level, std::optional<bool> checksum) {
  return std::make_unique<ZstdEncoder>(library_level, checksum);
}

// Case does not matter: "BEST" is lowered to "best" and gives kBest. An empty name is an error
// here, so callers handle the unset level themselves.
Result<EncoderLevel> parseEncoderLevel(std::string_view level) {
  std::string l = Lower(level);
  if (l == "fastest") return EncoderLevel::kFastest;
  if (l == "default") return EncoderLevel::kDefault;
  if (l == "better") return EncoderLevel::kBetter;
  if (l == "best") return EncoderLevel::kBest;
  return errors::Errorf("unexpected compression level, use one of '%s', '%s', '%s', '%s'", "fastest", "better",
                        "best", "default");
}

int LibraryLevel(EncoderLevel level) {
  switch (level) {
    case EncoderLevel::kFastest:
      return 1;
    case EncoderLevel::kDefault:
      return 3;
    case EncoderLevel::kBetter:
      return 7;
    case EncoderLevel::kBest:
      return 11;
  }
  return 3;
}

quarn::ModuleInfo Zstd::QuarnModule() const {
  return {"http.encoders.zstd", [] { return std::make_shared<Zstd>(); }};
}

Error Zstd::Provision(quarn::Context) {
  if (Level.empty()) Level = "default";
  Result<EncoderLevel> l = parseEncoderLevel(Level);
  if (!l.ok()) return l.error();
  level_ = *l;
  return {};
}

// Before Provision has stored level_, the name is parsed on the spot, and an empty or unknown one
// falls back to the default instead of failing.
EncoderLevel Zstd::encoderLevel() const {
  if (level_) return *level_;
  Result<EncoderLevel> l = parseEncoderLevel(Level);
  return l.ok() ? *l : EncoderLevel::kDefault;
}

std::unique_ptr<encode::Encoder> Zstd::NewEncoder() const {
  return NewZstdEncoder(LibraryLevel(encoderLevel()), Checksum);
}

Error Zstd::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the name
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 1) return d.ArgErr();
  if (args.size() == 1) {
    // Checked here so that a bad name fails while parsing; Level keeps the text as written, and
    // Provision parses it again.
    Result<EncoderLevel> l = parseEncoderLevel(args[0]);
    if (!l.ok()) return d.Err(l.error().Message());
    Level = args[0];
  }
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "level") {
      std::string v;
      if (!d.AllArgs({&v})) return d.ArgErr();
      // Also catches a level given as the argument: "zstd best" with "level fastest" in its block
      // is refused, as are two level lines.
      if (!Level.empty()) return d.Err("compression level already specified");
      Result<EncoderLevel> l = parseEncoderLevel(v);
      if (!l.ok()) return d.Err(l.error().Message());
      Level = v;
    } else if (sub == "disable_checksum") {
      if (d.NextArg()) return d.ArgErr();
      if (Checksum.has_value()) return d.Err("checksum already specified");
      Checksum = false;
    } else {
      return d.Errf("unknown subdirective '%s'", sub);
    }
  }
  return {};
}

quarn::ModuleInfo ZstdPrecompressed::QuarnModule() const {
  return {"http.precompressed.zstd", [] { return std::make_shared<ZstdPrecompressed>(); }};
}

void RegisterModules() {
  quarn::RegisterModule<Zstd>();
  quarn::RegisterModule<ZstdPrecompressed>();
}

}  // namespace quarnzstd
