/*
 * Compresses response bodies on their way to the client. ServeHTTP picks the first accepted coding
 * that is configured, wraps the response writer and runs the next handler. The wrapper usually
 * holds the status back until it can decide, once, whether to compress, and then sends the body
 * through an encoder or straight on. Encoders are borrowed from a pool per coding, which looks in
 * the loop thread's own slots before a shared list, and go back when the wrapper is done.
 * Provision fills the pools and defaults from the configuration and has to run before requests are
 * served.
 */
#include "modules/quarnhttp/encode/encode.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "modules/quarnhttp/idle_timeout.h"
#include "modules/quarnhttp/weak_string.h"
#include "platform/errors/errorf.h"
#include "platform/task/blocking.h"
#include "quarnconfig/quarnconfig.h"

namespace encode {

namespace {

// Idle encoders kept per coding; more are dropped when they come back.
constexpr size_t kMaxIdleEncoders = 256;
// Compressing more than this inline would stall an event loop.
constexpr int64_t kInlineCompressBytes = 256 * 1024;

// Compares whole list members, so "Accept-Encoding-X" does not count as "Accept-Encoding". Only
// ASCII letters are folded, and an empty list gives false.
bool ContainsTokenFold(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() == token.size() &&
        std::equal(t.begin(), t.end(), token.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
        })) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return false;
}

// Adds "Accept-Encoding" to Vary unless a Vary value names it already.
void AddVary(http::Header& h) {
  for (size_t i = 0; i < h.Size(); i++) {
    const http::Header::Field& f = h.At(i);
    if (!f.no_values && f.key == "Vary" && ContainsTokenFold(f.value, "Accept-Encoding")) return;
  }
  h.Add("Vary", "Accept-Encoding");
}

// An absent header and a malformed one both give false, so out counts only after true.
bool ParseLength(std::string_view v, int64_t& out) { return !v.empty() && quarnhttp::ParseDecimalInt(v, out); }

// While wrote_header_ is false the header can still be changed, and that is the only time Init may
// run. A status_ of 0 means that no status has been given yet. The object refers to the wrapped
// writer and the configuration and must not outlive them.
class responseWriter final : public quarnhttp::ResponseWriterWrapper, public http::Flusher {
 public:
  responseWriter(http::ResponseWriter& w, std::string encoding, const Encode& config, bool is_connect)
      : ResponseWriterWrapper(w), encoding_name_(std::move(encoding)), config_(config), is_connect_(is_connect) {}
  // Covers leaving ServeHTTP without Close. After Close it does nothing, because Release has left
  // enc_ empty.
  ~responseWriter() override { Release(); }

  // Has an effect only before the decision: an encoder that Init has already chosen stays in use.
  void Disable() { disabled_ = true; }
  bool WroteBody() const { return wrote_body_; }

  void WriteHeader(int status) override {
    status_ = status;
    // The Content-Range of a partial response counts positions in the uncompressed body, so
    // compressing the part would make them wrong.
    if (status == 206) disabled_ = true;
    const bool informational = status >= 100 && status <= 199;
    // Informational replies may precede the final one, and only the final header settles whether
    // the response is incremental.
    if (!informational && !wrote_header_) incremental_ = quarnhttp::IsIncremental(Header());
    // A 304 has no body and may never reach Init, yet caches still have to learn that the response
    // varies.
    if (status == 304) AddVary(Header());
    // A successful CONNECT becomes a tunnel, so the header goes out at once and without Init,
    // which leaves no encoder in the path.
    if (is_connect_ && status >= 200 && status <= 299) {
      w_->WriteHeader(status);
      wrote_header_ = true;
    } else if (informational) {
      w_->WriteHeader(status);
      return;
    } else if (!wrote_header_ && (incremental_ || IsEventStream(Header().Get("Content-Type")))) {
      // A stream has no length worth waiting for, so the decision is made here without regard to
      // the minimum length.
      Init();
      w_->WriteHeader(status);
      wrote_header_ = true;
    }
    if (incremental_ && wrote_header_) (void)http::ResponseController(*w_).Flush();
  }

  Result<size_t> Write(std::string_view data) override {
    // An empty write must not count as the start of the body: it would pass the header on and end
    // the chance to decide.
    if (data.empty()) return size_t{0};
    if (is_connect_ && !wrote_header_ && status_ == 0) WriteHeader(200);
    if (!wrote_header_ && status_ == 0 && quarnhttp::IsIncremental(Header())) {
      // Has to come before WriteHeader, which runs Init for incremental responses, and the matcher
      // there looks at the header this fills in.
      Sniff(data);
      WriteHeader(200);
    }
    if (!wrote_header_ && config_.MinimumLength() > 0) {
      // Only the first write or a declared Content-Length counts. With a minimum of 512, a first
      // write of 100 bytes without a length sends the whole body uncompressed, because PassHeader
      // below ends the wait.
      if (LongEnough(static_cast<int64_t>(data.size()))) {
        Sniff(data);
        Init();
      }
    }
    PassHeader();
    Result<size_t> n = enc_ ? EncoderWrite(data) : w_->Write(data);
    if (n.ok() && *n > 0) wrote_body_ = true;
    if (!n.ok() || !incremental_) return n;
    // Pushes each piece out at once; otherwise the encoder could hold it back until more data
    // comes.
    if (Error err = FlushError()) return err;
    return n;
  }

  // A file body: zero-copy unless it is compressed (then the sender copies it through
  // Write); the length decision uses the range's length.
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override {
    // Declined before anything is sent, so the caller can still copy through Write, which flushes
    // piece by piece.
    if (incremental_ || (!wrote_header_ && quarnhttp::IsIncremental(Header()))) return http::ErrNotSupported();
    if (!wrote_header_ && config_.MinimumLength() > 0 && LongEnough(len)) {
      if (NeedsSniff()) {
        char head[512];
        // pread leaves the descriptor's own offset where it was, so looking at the head does not
        // disturb a later copy of the file.
        ssize_t n = ::pread(fd, head, static_cast<size_t>(std::min<int64_t>(sizeof head, len)), offset);
        Sniff(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
      }
      Init();
    }
    PassHeader();
    // The header may already be out with its Content-Encoding here. The copy through Write finds
    // enc_ set and carries on with the same encoder.
    if (enc_) return http::ErrNotSupported();
    Result<int64_t> n = ResponseWriterWrapper::SendFile(fd, offset, len);
    if (n.ok() && *n > 0) wrote_body_ = true;
    return n;
  }

  Error FlushError() override {
    if (!wrote_header_ && status_ == 0 && quarnhttp::IsIncremental(Header())) WriteHeader(200);
    if (is_connect_ && !wrote_header_ && status_ == 0) WriteHeader(200);
    if (!wrote_header_) return {};  // the decision may still be made
    if (enc_) {
      // The encoder goes first: it hands what it holds to the wrapped writer, and only then can
      // flushing that writer carry it to the client.
      if (Error err = enc_->Flush()) return err;
    }
    return http::ResponseController(*w_).Flush();
  }

  Error Close() {
    if (!wrote_header_) {
      int64_t cl = 0;
      // Reached when the handler wrote no body, as for HEAD. A Content-Length above the minimum
      // then gives the same header changes that a GET would get.
      if (ParseLength(Header().Get("Content-Length"), cl) && cl > config_.MinimumLength()) Init();
      PassHeader();
    }
    if (!enc_) return {};
    Error err;
    // Without a body the encoder is not closed, since its closing bytes would turn an empty
    // response into one with content.
    if (wrote_body_) err = enc_->Close();
    Release();
    return err;
  }

 private:
  // The limit itself is not enough: with a minimum of 512 it takes 513 bytes. A declared total can
  // make up for a short first piece.
  bool LongEnough(int64_t n) {
    if (n > config_.MinimumLength()) return true;
    int64_t cl = 0;
    return ParseLength(Header().Get("Content-Length"), cl) && cl > config_.MinimumLength();
  }
  bool NeedsSniff() { return Header().Get("Content-Type").empty() && !Header().IsEmptyMarker("Content-Type"); }
  void Sniff(std::string_view data) {
    if (NeedsSniff()) Header().Set("Content-Type", http::DetectContentType(data));
  }
  void PassHeader() {
    if (wrote_header_) return;
    if (status_ != 0) w_->WriteHeader(status_);
    // Set even when no status was recorded, because body bytes follow directly and the header can
    // no longer be changed.
    wrote_header_ = true;
  }

  Result<size_t> EncoderWrite(std::string_view data) {
    compressed_ += static_cast<int64_t>(data.size());
    // Counts over the whole response, not per write: with writes of 32 KiB the ninth one, at 288
    // KiB, passes the limit. The flag keeps the call to one per response.
    if (compressed_ > kInlineCompressBytes && !handed_off_) {
      handed_off_ = true;
      task::BeforeLongWork();
    }
    return enc_->Write(data);
  }

  // The decision, taken at most once.
  void Init() {
    if (decided_) return;
    // Set before the conditions below, so a refusal is as final as a yes.
    decided_ = true;
    if (disabled_) return;
    http::Header& h = Header();
    // The body is encoded already, and a second coding on top would no longer match the header.
    if (!h.Get("Content-Encoding").empty()) return;
    for (size_t i = 0; i < h.Size(); i++) {
      const http::Header::Field& f = h.At(i);
      if (!f.no_values && f.key == "Cache-Control" && f.value.find("no-transform") != std::string::npos) return;
    }
    if (!config_.Match(status_, h)) return;
    // Comes before the check for a coding: another client may get this response compressed, so a
    // cache must know that it varies even when this one goes out plain.
    AddVary(h);
    if (encoding_name_.empty()) return;
    pool_ = config_.Pool(encoding_name_);
    if (pool_ == nullptr) return;
    enc_ = pool_->Get();
    enc_->Reset(w_);
    int64_t length = 0;
    // Has to read the length before the next step removes it; it counts uncompressed bytes and
    // would be wrong for the body sent.
    if (ParseLength(h.Get("Content-Length"), length)) enc_->SizeHint(length);
    h.Del("Content-Length");
    h.Set("Content-Encoding", encoding_name_);
    h.Del("Accept-Ranges");
    std::string_view etag = h.Get("Etag");
    // A strong tag stands for exact bytes, so the compressed form needs its own: "abc" becomes
    // "abc-gzip", which ServeHTTP undoes in If-None-Match. Weak tags stay as they are.
    if (!etag.empty() && !etag.starts_with("W/")) {
      std::string tagged(etag);
      if (tagged.back() == '"') tagged.pop_back();
      tagged += '-';
      tagged += encoding_name_;
      tagged += '"';
      h.Set("Etag", tagged);
    }
  }

  void Release() {
    if (!enc_) return;
    // Drops the pointer to the wrapped writer, which ends with the request while the pooled
    // encoder lives on.
    enc_->Reset(nullptr);
    pool_->Put(std::move(enc_));
  }

  std::string encoding_name_;
  const Encode& config_;
  EncoderPool* pool_ = nullptr;
  std::unique_ptr<Encoder> enc_;
  int status_ = 0;
  int64_t compressed_ = 0;
  bool wrote_header_ = false;
  bool wrote_body_ = false;
  bool incremental_ = false;
  bool is_connect_ = false;
  bool disabled_ = false;
  bool decided_ = false;
  bool handed_off_ = false;
};

}  // namespace

namespace {

// The encoders a loop thread keeps, by pool. Few slots: what a slot holds for a pool
// that is gone is freed when the slot is reused or the thread ends.
struct ThreadEncoders {
  static constexpr size_t kSlots = 2;
  struct Slot {
    // 0 marks a slot that was never used, as pool ids start at 1.
    uint64_t pool = 0;
    std::unique_ptr<Encoder> enc;
  };
  Slot slots[kSlots];
  size_t next = 0;
};

ThreadEncoders& LoopEncoders() {
  thread_local ThreadEncoders t;
  return t;
}

// Ids are used instead of addresses, because a new pool could land at the address of a destroyed
// one and be handed encoders of another coding.
std::atomic<uint64_t> g_pool_ids{0};

}  // namespace

EncoderPool::EncoderPool(std::shared_ptr<const Encoding> enc)
    : id_(g_pool_ids.fetch_add(1, std::memory_order_relaxed) + 1), enc_(std::move(enc)) {}

// Tries this thread's slot without taking the lock, then the shared list, then makes a new
// encoder. An emptied slot keeps its pool id, so Put finds it again.
std::unique_ptr<Encoder> EncoderPool::Get() {
  if (task::OnLoop()) {
    for (ThreadEncoders::Slot& s : LoopEncoders().slots) {
      if (s.pool == id_ && s.enc) return std::move(s.enc);
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!free_.empty()) {
      std::unique_ptr<Encoder> e = std::move(free_.back());
      free_.pop_back();
      return e;
    }
  }
  return enc_->NewEncoder();
}

void EncoderPool::Put(std::unique_ptr<Encoder> e) {
  if (task::OnLoop()) {
    ThreadEncoders& t = LoopEncoders();
    ThreadEncoders::Slot* slot = nullptr;
    for (ThreadEncoders::Slot& s : t.slots) {
      if (s.pool == id_) slot = &s;
    }
    // Runs only to effect when no slot belongs to this pool yet, and takes the first one without
    // an encoder.
    for (ThreadEncoders::Slot& s : t.slots) {
      if (slot == nullptr && !s.enc) slot = &s;
    }
    if (slot == nullptr) {
      // Both slots hold encoders of other pools. They are replaced in turn, and the assignment
      // below frees the one that was there.
      slot = &t.slots[t.next];
      t.next = (t.next + 1) % ThreadEncoders::kSlots;
    }
    // This thread's encoder for the pool is there already: the shared list takes it.
    if (!(slot->pool == id_ && slot->enc)) {
      slot->pool = id_;
      slot->enc = std::move(e);
      return;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  if (free_.size() < kMaxIdleEncoders) free_.push_back(std::move(e));
}

// Accepts parameters after the type but no longer name: "Text/Event-Stream ; charset=utf-8"
// passes, "text/event-streams" does not.
bool IsEventStream(std::string_view ct) {
  constexpr std::string_view kES = "text/event-stream";
  if (ct.size() < kES.size()) return false;
  for (size_t i = 0; i < kES.size(); i++) {
    char c = ct[i];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != kES[i]) return false;
  }
  std::string_view rest = ct.substr(kES.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest.empty() || rest.front() == ';';
}

// Lists formats that usually shrink well. Types such as image/png are not on it, as they are
// compressed already.
quarnhttp::ResponseMatcher DefaultResponseMatcher() {
  quarnhttp::ResponseMatcher m;
  m.Headers["Content-Type"] = std::vector<std::string>{
      "application/atom+xml*",     "application/eot*",
      "application/font*",         "application/geo+json*",
      "application/graphql+json*", "application/graphql-response+json*",
      "application/javascript*",   "application/json*",
      "application/ld+json*",      "application/manifest+json*",
      "application/opentype*",     "application/otf*",
      "application/rss+xml*",      "application/truetype*",
      "application/ttf*",          "application/vnd.api+json*",
      "application/vnd.ms-fontobject*", "application/wasm*",
      "application/x-httpd-cgi*",  "application/x-javascript*",
      "application/x-opentype*",   "application/x-otf*",
      "application/x-perl*",       "application/x-protobuf*",
      "application/x-ttf*",        "application/xhtml+xml*",
      "application/xml*",          "font/ttf*",
      "font/otf*",                 "image/svg+xml*",
      "image/vnd.microsoft.icon*", "image/x-icon*",
      "multipart/bag*",            "multipart/mixed*",
      "text/*"};
  return m;
}

quarn::ModuleInfo Encode::QuarnModule() const {
  return {"http.handlers.encode", [] { return std::make_shared<Encode>(); }};
}

Error Encode::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  auto mods = ctx.LoadModule(*this, &Encode::EncodingsRaw);
  if (!mods.ok()) return errors::Errorf("loading encoder modules: %v", mods.error());
  for (auto& [name, mod] : *mods) {
    auto* enc = dynamic_cast<const Encoding*>(mod.get());
    if (enc == nullptr) return errors::Errorf("module %s is not an HTTP encoding", name);
    // Pools are keyed by this token and not by the module's name, because it is what gets compared
    // with the request and sent as Content-Encoding.
    std::string token = enc->AcceptEncoding();
    if (token.empty()) {
      return errors::Errorf("adding encoding %s: %v", name,
                            errors::New("encoder does not specify an Accept-Encoding value"));
    }
    if (pools_.contains(token)) {
      return errors::Errorf("adding encoding %s: %v", name, errors::Errorf("encoder already added: %s", token));
    }
    // The shared pointer points at the Encoding part but shares ownership of the whole module,
    // which therefore lives as long as its pool.
    pools_.emplace(token, std::make_unique<EncoderPool>(std::shared_ptr<const Encoding>(mod, enc)));
  }
  // 0 counts as not set, so a configured minimum of 0 becomes 512 as well.
  if (MinLength == 0) MinLength = 512;
  if (!Matcher) Matcher = DefaultResponseMatcher();
  if (Prefer.empty()) {
    // Only loaded codings are taken: with gzip and zstd configured the result is zstd, gzip.
    for (const char* t : {"zstd", "br", "gzip"}) {
      if (pools_.contains(std::string_view(t))) Prefer.emplace_back(t);
    }
  }
  return {};
}

// Looks at the pools, so it has to run after Provision. It also refuses a coding named both on the
// directive line and in its block, since each place adds it to Prefer.
Error Encode::Validate() {
  for (size_t i = 0; i < Prefer.size(); i++) {
    if (!pools_.contains(Prefer[i])) return errors::Errorf("encoding %s not enabled", Prefer[i]);
    for (size_t j = 0; j < i; j++) {
      if (Prefer[j] == Prefer[i]) return errors::Errorf("encoding %s is duplicated in prefer", Prefer[i]);
    }
  }
  return {};
}

bool Encode::Match(int status, const http::Header& header) const {
  return Matcher ? Matcher->Match(status, header) : DefaultResponseMatcher().Match(status, header);
}

EncoderPool* Encode::Pool(const std::string& token) const {
  auto it = pools_.find(token);
  return it == pools_.end() ? nullptr : it->second.get();
}

Error Encode::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  std::string name;
  if (!pools_.empty() && r.header.Has("Accept-Encoding")) {
    // Kept per thread: filled and read before anything here can wait.
    thread_local std::vector<std::string> tokens;
    AcceptedEncodingsInto(r, Prefer, tokens);
    for (std::string& token : tokens) {
      // The tokens are already in order of preference, so the first one with a pool wins. If none
      // has one, name stays empty and the response still passes through the wrapper, which can add
      // Vary.
      if (pools_.contains(token)) {
        name = std::move(token);
        break;
      }
    }
  }
  if (!name.empty() && r.header.Has("If-None-Match")) {
    std::vector<std::string> values = r.header.Values("If-None-Match");
    std::string joined;
    for (size_t i = 0; i < values.size(); i++) {
      if (i > 0) joined += ", ";
      joined += values[i];
    }
    // The handler knows only its own tags, so the coding added by Init is taken out again:
    // "abc-gzip" goes back to "abc".
    const std::string suffix = "-" + name + "\"";
    std::string undone;
    for (size_t pos = 0;;) {
      size_t at = joined.find(suffix, pos);
      if (at == std::string::npos) {
        undone.append(joined, pos);
        break;
      }
      undone.append(joined, pos, at - pos);
      undone += '"';
      pos = at + suffix.size();
    }
    // Several header lines are written back as one joined line; a single value without the suffix
    // is left untouched.
    if (undone != joined || values.size() > 1) r.header.Set("If-None-Match", undone);
  }

  responseWriter rw(w, std::move(name), *this, r.method == "CONNECT");
  Error err = next.ServeHTTP(rw, r);
  // Keeps Close from starting compression on the strength of a Content-Length after the handler
  // has failed.
  if (err) rw.Disable();
  Error close_err = rw.Close();
  if (close_err) {
    // A compressed stream without its end is a truncated body: never let it pass for
    // a complete response.
    logger_.Error("finishing compressed response", logger::Err(close_err));
    // The handler's own error takes precedence; the one from closing is then only logged.
    if (!err) {
      if (rw.WroteBody()) http::Abort();
      return close_err;
    }
  }
  return err;
}

Error Encode::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive name
  std::vector<std::string> formats = d.RemainingArgs();
  std::map<std::string, quarnhttp::ResponseMatcher> matchers;
  bool block_encoders = false;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string sub = d.Val();
    if (sub == "minimum_length") {
      std::string v;
      if (!d.NextArg()) return d.ArgErr();
      v = d.Val();
      int64_t n = 0;
      if (!quarnhttp::ParseDecimalInt(v, n)) return errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", v);
      MinLength = n;
    } else if (sub == "match") {
      // Steps back so that the parser reads the word "match" itself, which is the key the result
      // is fetched under.
      d.Prev();
      if (Error err = quarnhttp::ParseNamedResponseMatcher(d, matchers)) return err;
      Matcher = matchers["match"];
    } else {
      const std::string id = "http.encoders." + sub;
      auto mod = quarnfile::UnmarshalModule(d, id);
      if (!mod.ok()) return mod.error();
      if (dynamic_cast<const Encoding*>(mod->get()) == nullptr) {
        return errors::Errorf("module %s is not an HTTP encoding; is %s", id, (*mod)->TypeName());
      }
      // Kept as JSON because Provision loads the modules from EncodingsRaw.
      EncodingsRaw[sub] = json::Raw(quarnconfig::JSON(**mod));
      Prefer.push_back(sub);
      block_encoders = true;
    }
  }
  // The default applies when no coding is named at all, so a block with only minimum_length still
  // gets zstd and gzip.
  if (!block_encoders && formats.empty()) formats = {"zstd", "gzip"};
  for (const std::string& f : formats) {
    const std::string id = "http.encoders." + f;
    Result<quarn::ModuleInfo> info = quarn::GetModule(id);
    if (!info.ok()) return errors::Errorf("finding encoder module '%s': %v", id, info.error());
    quarn::ModulePtr inst = info->New();
    if (dynamic_cast<const Encoding*>(inst.get()) == nullptr) {
      return errors::Errorf("module %s is not an HTTP encoding", id);
    }
    EncodingsRaw[f] = json::Raw(quarnconfig::JSON(*inst));
    // Codings from the block were added earlier, so they are preferred over those on the directive
    // line.
    Prefer.push_back(f);
  }
  return {};
}

}  // namespace encode
