#include "modules/quarnhttp/encode/gzip/gzip.h"

#include <libdeflate.h>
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
constexpr size_t kHeader = 10, kTrailer = 8;
// Window sizes (bits) the encoder picks from; the largest serves bodies of unknown
// length.
constexpr int kMinWindowBits = 9, kMaxWindowBits = 15;
// The library's matches reach this much less than the window back.
constexpr int64_t kMinLookahead = 262;
// A body of a declared length from kOneShotMin to kOneShotMax is buffered and
// compressed in one call, which takes a third less time than the streaming library
// for a 100 KiB page. Below the minimum the stream with a window fitted to the
// length is as fast or faster (the one-shot compressor clears tables sized for the
// largest window on every call) and keeps its small state in cache. The input and
// the compressed copy, each up to about the maximum, live only while the body does:
// a megabyte covers pages and scripts, while larger bodies are rare and usually
// compressed already, and a loop holding many such bodies at once stays bounded.
constexpr int64_t kOneShotMin = 16 * 1024;
constexpr int64_t kOneShotMax = 1 << 20;
// The one-shot buffers an encoder keeps for its next body; a larger body's are
// freed with it.
constexpr size_t kKeepBuffer = 256 * 1024;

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
    // Stateless and Huffman-only coding need the streaming library; its default
    // level is 6, as the one-shot compressor's is.
    if (level >= 1) {
      oneshot_level_ = level;
    } else if (level == -1) {
      oneshot_level_ = 6;
    }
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
    declared_ = -1;
    body_.clear();
    if (body_.capacity() > kKeepBuffer) std::string().swap(body_);
    if (whole_cap_ > kKeepBuffer) {
      whole_.reset();
      whole_cap_ = 0;
    }
  }

  void SizeHint(int64_t length) override {
    if (zs_ != nullptr || declared_ >= 0 || length < 0) return;
    window_bits_ = WindowBitsFor(length);
    if (oneshot_level_ != 0 && length >= kOneShotMin && length <= kOneShotMax) declared_ = length;
  }

  Result<size_t> Write(std::string_view data) override {
    if (w_ == nullptr) return errors::New("gzip: write on a detached encoder");
    if (data.empty()) return size_t{0};
    if (finished_) return errors::New("gzip: write after close");
    if (declared_ >= 0) {
      if (body_.size() + data.size() <= static_cast<size_t>(declared_)) {
        if (body_.empty()) body_.reserve(static_cast<size_t>(declared_));
        body_.append(data);
        return data.size();
      }
      // Longer than declared: the body streams from here on.
      if (Error err = Spill()) return err;
    }
    crc_ = libdeflate_crc32(crc_, data.data(), data.size());
    isize_ += static_cast<uint32_t>(data.size());
    if (Error err = Run(data, stateless_ ? Z_FULL_FLUSH : Z_NO_FLUSH)) return err;
    return data.size();
  }

  Error Flush() override {
    if (w_ == nullptr || finished_) return {};
    if (declared_ >= 0) {
      if (body_.empty()) return {};  // nothing to push yet
      // What is buffered goes to the stream, which can flush.
      if (Error err = Spill()) return err;
    }
    return Run({}, Z_SYNC_FLUSH);
  }

  Error Close() override {
    if (w_ == nullptr) return errors::New("gzip: close on a detached encoder");
    if (finished_) return {};  // the trailer is out already
    if (declared_ >= 0) return OneShot();
    return Run({}, Z_FINISH);
  }

 private:
  struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };

  void PutHeader(unsigned char* p) const {
    const unsigned char header[kHeader] = {0x1f, 0x8b, Z_DEFLATED, 0, 0, 0, 0, 0, xfl_, 3};
    std::memcpy(p, header, kHeader);
  }

  void PutTrailer(unsigned char* t) const {
    for (int i = 0; i < 4; i++) {
      t[i] = static_cast<unsigned char>(crc_ >> (8 * i));
      t[4 + i] = static_cast<unsigned char>(isize_ >> (8 * i));
    }
  }

  // Leaves the one-shot path: the buffered bytes go to the stream, in order.
  Error Spill() {
    declared_ = -1;
    if (body_.empty()) return {};
    crc_ = libdeflate_crc32(crc_, body_.data(), body_.size());
    isize_ += static_cast<uint32_t>(body_.size());
    Error err = Run(body_, Z_NO_FLUSH);
    body_.clear();
    return err;
  }

  // Ends the body with the stream instead.
  Error StreamTheRest() {
    if (Error err = Spill()) return err;
    return Run({}, Z_FINISH);
  }

  // The whole buffered body, compressed in one call and written at once with its
  // header and trailer.
  Error OneShot() {
    if (!oneshot_) oneshot_.reset(libdeflate_alloc_compressor(oneshot_level_));
    if (!oneshot_) return StreamTheRest();  // out of memory for the compressor
    declared_ = -1;
    const size_t n = body_.size();
    const size_t need = kHeader + libdeflate_deflate_compress_bound(oneshot_.get(), n) + kTrailer;
    unsigned char* out = out_.get();
    if (need > kOutBuf) {
      if (whole_cap_ < need) {
        whole_.reset(new unsigned char[need]);
        whole_cap_ = need;
      }
      out = whole_.get();
    }
    PutHeader(out);
    const size_t z = libdeflate_deflate_compress(oneshot_.get(), body_.data(), n, out + kHeader, need - kHeader - kTrailer);
    if (z == 0) return StreamTheRest();  // not expected: the bound is the library's own
    crc_ = libdeflate_crc32(0, body_.data(), n);
    isize_ = static_cast<uint32_t>(n);
    PutTrailer(out + kHeader + z);
    header_done_ = true;
    finished_ = true;
    body_.clear();
    Result<size_t> w = w_->Write(std::string_view(reinterpret_cast<char*>(out), kHeader + z + kTrailer));
    if (!w.ok()) return w.error();
    return {};
  }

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
      PutHeader(out_.get() + used_);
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
        PutTrailer(out_.get() + used_);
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
  // The one-shot path: the libdeflate level (0: streaming only), the declared
  // length while this body is buffered (-1 otherwise), the body so far, and the
  // output of a body whose compressed bound outgrows out_.
  int oneshot_level_ = 0;
  int64_t declared_ = -1;
  std::string body_;
  std::unique_ptr<libdeflate_compressor, FreeCompressor> oneshot_;
  std::unique_ptr<unsigned char[]> whole_;
  size_t whole_cap_ = 0;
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
