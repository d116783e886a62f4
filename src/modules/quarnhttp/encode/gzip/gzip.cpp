#include "modules/quarnhttp/encode/gzip/gzip.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "modules/quarnhttp/encode/gzip/crc32.h"
#include "modules/quarnhttp/weak_string.h"
#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace quarngzip {

namespace {

constexpr int kMinLevel = -3;
constexpr int kMaxLevel = 9;
constexpr size_t kOutBuf = 32 * 1024;
constexpr size_t kHeader = 10, kTrailer = 8;
// Window sizes (bits) the encoder picks from; the largest serves bodies of unknown
// length.
constexpr int kMinWindowBits = 9, kMaxWindowBits = 15;
// The library's matches reach this much less than the window back.
constexpr int64_t kMinLookahead = 262;

// The window for a body of length bytes: the smallest that still reaches back over
// all of it, so that the output is as small as with the largest, while the state
// to clear and keep in cache for a short body shrinks with it.
int WindowBitsFor(int64_t length) {
  int bits = kMaxWindowBits;
  while (bits > kMinWindowBits && length < (int64_t{1} << (bits - 1)) - kMinLookahead) bits--;
  return bits;
}

// The gzip wrapper is written here around a raw deflate stream, byte for byte what
// the library writes itself (no name, no time, the Unix system code): the checksum
// is then this package's faster one.
class GzipEncoder final : public encode::Encoder {
 public:
  explicit GzipEncoder(int level) : stateless_(level == -3) {
    zlevel_ = level;
    strategy_ = Z_DEFAULT_STRATEGY;
    if (level == -2) {
      zlevel_ = 1;  // the level does not matter for Huffman-only coding
      strategy_ = Z_HUFFMAN_ONLY;
    } else if (level == -3) {
      zlevel_ = 1;  // each write is flushed with its history dropped
    } else if (level == -1) {
      zlevel_ = Z_DEFAULT_COMPRESSION;
    }
    // The library's extra flags: best compression, fastest, or neither.
    xfl_ = zlevel_ == 9 ? 2 : strategy_ == Z_HUFFMAN_ONLY || (zlevel_ >= 0 && zlevel_ < 2) ? 4 : 0;
    out_.reset(new unsigned char[kOutBuf]);
  }

  void Reset(http::ResponseWriter* w) override {
    w_ = w;
    used_ = 0;
    crc_ = 0;
    isize_ = 0;
    header_done_ = false;
    finished_ = false;
    window_bits_ = kMaxWindowBits;
    zs_ = nullptr;
  }

  void SizeHint(int64_t length) override {
    if (zs_ == nullptr && length >= 0) window_bits_ = WindowBitsFor(length);
  }

  Result<size_t> Write(std::string_view data) override {
    if (w_ == nullptr) return errors::New("gzip: write on a detached encoder");
    if (data.empty()) return size_t{0};
    if (finished_) return errors::New("gzip: write after close");
    crc_ = Crc32(crc_, data.data(), data.size());
    isize_ += static_cast<uint32_t>(data.size());
    if (Error err = Run(data, stateless_ ? Z_FULL_FLUSH : Z_NO_FLUSH)) return err;
    return data.size();
  }

  Error Flush() override {
    if (w_ == nullptr || finished_) return {};
    return Run({}, Z_SYNC_FLUSH);
  }

  Error Close() override {
    if (w_ == nullptr) return errors::New("gzip: close on a detached encoder");
    if (finished_) return {};  // the trailer is out already
    return Run({}, Z_FINISH);
  }

 private:
  // One raw deflate stream per window size, made when a body first needs it and
  // reset for each body after that.
  struct Stream {
    z_stream zs;
    bool ok = false;
    bool used = false;
    Stream() { std::memset(&zs, 0, sizeof zs); }
    ~Stream() {
      if (ok) deflateEnd(&zs);
    }
  };

  // The stream of this body's window, ready for its first byte.
  Error Begin() {
    std::unique_ptr<Stream>& s = streams_[window_bits_ - kMinWindowBits];
    if (!s) {
      s = std::make_unique<Stream>();
      // Negative bits: no header and trailer of the library's own. The hash table
      // shrinks with the window, as the library's levels pair them.
      s->ok = deflateInit2(&s->zs, zlevel_, Z_DEFLATED, -window_bits_, window_bits_ - 7, strategy_) == Z_OK;
    }
    if (!s->ok) return errors::New("gzip: compressor not initialized");
    if (s->used) deflateReset(&s->zs);
    s->used = true;
    zs_ = &s->zs;
    return {};
  }

  // Output collects in out_ and goes to the writer when the buffer is full, or at a
  // flush or the end: a body the compressor keeps to itself costs no write.
  Error Run(std::string_view in, int flush) {
    if (zs_ == nullptr) {
      if (Error err = Begin()) return err;
    }
    if (!header_done_) {
      // Before any compressed byte; out_ is empty then.
      const unsigned char header[kHeader] = {0x1f, 0x8b, Z_DEFLATED, 0, 0, 0, 0, 0, xfl_, 3};
      std::memcpy(out_.get() + used_, header, kHeader);
      used_ += kHeader;
      header_done_ = true;
    }
    z_stream& zs = *zs_;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      zs.next_out = out_.get() + used_;
      zs.avail_out = static_cast<uInt>(kOutBuf - used_);
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return errors::New("gzip: stream error");
      used_ = kOutBuf - zs.avail_out;
      if (rc == Z_STREAM_END) {
        // The trailer goes out with the last of the data when there is room for it.
        if (kOutBuf - used_ < kTrailer) {
          if (Error err = Drain()) return err;
        }
        unsigned char* t = out_.get() + used_;
        for (int i = 0; i < 4; i++) {
          t[i] = static_cast<unsigned char>(crc_ >> (8 * i));
          t[4 + i] = static_cast<unsigned char>(isize_ >> (8 * i));
        }
        used_ += kTrailer;
        finished_ = true;
        return Drain();
      }
      const bool full = used_ == kOutBuf;
      if (full || (flush == Z_SYNC_FLUSH && zs.avail_out != 0)) {
        if (Error err = Drain()) return err;
      }
      if (flush == Z_FINISH) continue;
      if (zs.avail_in == 0 && !full) return {};
    }
  }

  Error Drain() {
    if (used_ == 0) return {};
    Result<size_t> n = w_->Write(std::string_view(reinterpret_cast<char*>(out_.get()), used_));
    used_ = 0;
    if (!n.ok()) return n.error();
    return {};
  }

  int zlevel_ = 0;
  int strategy_ = Z_DEFAULT_STRATEGY;
  bool stateless_ = false;
  bool header_done_ = false;
  bool finished_ = false;
  unsigned char xfl_ = 0;
  uint32_t crc_ = 0;
  uint32_t isize_ = 0;  // the uncompressed length modulo 2^32, as the trailer has it
  int window_bits_ = kMaxWindowBits;
  z_stream* zs_ = nullptr;  // this body's stream, once it has begun
  std::unique_ptr<Stream> streams_[kMaxWindowBits - kMinWindowBits + 1];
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
