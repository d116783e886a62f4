#include "modules/quarnhttp/encode/gzip/gzip.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "modules/quarnhttp/weak_string.h"
#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace quarngzip {

namespace {

constexpr int kMinLevel = -3;
constexpr int kMaxLevel = 9;
constexpr size_t kOutBuf = 32 * 1024;

class GzipEncoder final : public encode::Encoder {
 public:
  explicit GzipEncoder(int level) : stateless_(level == -3) {
    int zlevel = level;
    int strategy = Z_DEFAULT_STRATEGY;
    if (level == -2) {
      zlevel = 1;  // the level does not matter for Huffman-only coding
      strategy = Z_HUFFMAN_ONLY;
    } else if (level == -3) {
      zlevel = 1;  // each write is flushed with its history dropped
    } else if (level == -1) {
      zlevel = Z_DEFAULT_COMPRESSION;
    }
    std::memset(&zs_, 0, sizeof zs_);
    // 31: a gzip header and trailer around the deflate stream.
    ok_ = deflateInit2(&zs_, zlevel, Z_DEFLATED, 31, 8, strategy) == Z_OK;
    out_.reset(new unsigned char[kOutBuf]);
  }
  ~GzipEncoder() override {
    if (ok_) deflateEnd(&zs_);
  }

  void Reset(http::ResponseWriter* w) override {
    w_ = w;
    used_ = 0;
    if (ok_ && dirty_) deflateReset(&zs_);
    dirty_ = false;
  }

  Result<size_t> Write(std::string_view data) override {
    if (!ok_) return errors::New("gzip: compressor not initialized");
    if (w_ == nullptr) return errors::New("gzip: write on a detached encoder");
    if (data.empty()) return size_t{0};
    dirty_ = true;
    if (Error err = Run(data, stateless_ ? Z_FULL_FLUSH : Z_NO_FLUSH)) return err;
    return data.size();
  }

  Error Flush() override {
    if (!ok_ || w_ == nullptr) return {};
    dirty_ = true;
    return Run({}, Z_SYNC_FLUSH);
  }

  Error Close() override {
    if (!ok_) return errors::New("gzip: compressor not initialized");
    if (w_ == nullptr) return errors::New("gzip: close on a detached encoder");
    dirty_ = true;
    return Run({}, Z_FINISH);
  }

 private:
  // Output collects in out_ and goes to the writer when the buffer is full, or at a
  // flush or the end: a body the compressor keeps to itself costs no write.
  Error Run(std::string_view in, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      zs_.next_out = out_.get() + used_;
      zs_.avail_out = static_cast<uInt>(kOutBuf - used_);
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return errors::New("gzip: stream error");
      used_ = kOutBuf - zs_.avail_out;
      const bool full = used_ == kOutBuf;
      if (full || (flush != Z_NO_FLUSH && flush != Z_FULL_FLUSH && zs_.avail_out != 0)) {
        if (Error err = Drain()) return err;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return Drain();
        continue;
      }
      if (zs_.avail_in == 0 && !full) return {};
    }
  }

  Error Drain() {
    if (used_ == 0) return {};
    Result<size_t> n = w_->Write(std::string_view(reinterpret_cast<char*>(out_.get()), used_));
    used_ = 0;
    if (!n.ok()) return n.error();
    return {};
  }

  z_stream zs_;
  bool ok_ = false;
  bool stateless_ = false;
  bool dirty_ = false;
  size_t used_ = 0;
  http::ResponseWriter* w_ = nullptr;
  std::unique_ptr<unsigned char[]> out_;
};

}  // namespace

std::unique_ptr<encode::Encoder> NewGzipEncoder(int level) { return std::make_unique<GzipEncoder>(level); }

quarn::ModuleInfo Gzip::QuarnModule() const {
  return {"http.encoders.gzip", [] { return std::make_shared<Gzip>(); }};
}

Error Gzip::Provision(quarn::Context) {
  if (Level == 0) Level = 5;
  return {};
}

Error Gzip::Validate() {
  if (Level < kMinLevel) return errors::Errorf("quality too low; must be >= %d", int64_t{kMinLevel});
  if (Level > kMaxLevel) return errors::Errorf("quality too high; must be <= %d", int64_t{kMaxLevel});
  return {};
}

std::unique_ptr<encode::Encoder> Gzip::NewEncoder() const { return NewGzipEncoder(Level == 0 ? 5 : Level); }

Error Gzip::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the name
  if (!d.NextArg()) return {};
  std::string v = d.Val();
  int64_t level = 0;
  if (!quarnhttp::ParseDecimalInt(v, level) || level < INT32_MIN || level > INT32_MAX) {
    return errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", v);
  }
  Level = static_cast<int>(level);
  return {};
}

quarn::ModuleInfo GzipPrecompressed::QuarnModule() const {
  return {"http.precompressed.gzip", [] { return std::make_shared<GzipPrecompressed>(); }};
}

void RegisterModules() {
  quarn::RegisterModule<Gzip>();
  quarn::RegisterModule<GzipPrecompressed>();
}

}  // namespace quarngzip
