// TLS connections: OpenSSL drives the protocol through an in-memory BIO, and this
// layer moves ciphertext to and from the inner net::Conn with its blocking calls.

#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/tls/internal.h"

namespace tls {
namespace {
// A non-waiting handshake step ran out of input (never leaves HandshakeStep).
const Error& ErrWouldBlock() {
  static const Error e = errors::New("tls: the handshake waits for the peer");
  return e;
}
}  // namespace

namespace detail {
namespace {

// The sum is 18437 bytes, enough for one full TLS 1.2 record: a 5-byte header, 16384 bytes of
// plaintext and 2048 bytes of growth. Blocks in the cache below carry no length, so they must all
// have this size.
constexpr size_t kInBufSize = 16384 + 2048 + 5;

// Ciphertext buffers come and go with every connection (and go while it idles): a
// few kept per thread spare the allocator's slow path for blocks this size.
class InBufCache {
 public:
  static std::unique_ptr<char[]> Take() {
    InBufCache& c = Mine();
    if (c.n_ == 0) return std::unique_ptr<char[]>(new char[kInBufSize]);
    return std::unique_ptr<char[]>(c.bufs_[--c.n_]);
  }
  // Takes ownership in every case. When 16 blocks are kept already, buf is not released and its
  // destructor frees the block on return. A block may come back on another thread than the one
  // that took it, and then joins that thread's cache.
  static void Give(std::unique_ptr<char[]> buf) {
    if (!buf) return;
    InBufCache& c = Mine();
    if (c.n_ < kKeep) c.bufs_[c.n_++] = buf.release();
  }
  ~InBufCache() {
    while (n_ > 0) delete[] bufs_[--n_];
  }

 private:
  static constexpr int kKeep = 16;
  static InBufCache& Mine() {
    thread_local InBufCache cache;
    return cache;
  }
  char* bufs_[kKeep];
  int n_ = 0;
};
constexpr size_t kMaxWriteChunk = 64 * 1024;

// BIO over the conn's buffers: reads take from in_buf, writes append to out_buf.
int BioWrite(BIO* b, const char* data, int len) {
  auto* c = static_cast<ConnImpl*>(BIO_get_data(b));
  // Takes the whole length at once, so OpenSSL sees no short or blocked write. The bytes reach the
  // peer only when FlushOut runs, so a call that may produce output needs a flush after it.
  c->out_buf.append(data, static_cast<size_t>(len));
  return len;
}

int BioRead(BIO* b, char* data, int len) {
  auto* c = static_cast<ConnImpl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t avail = c->in_end - c->in_pos;
  if (avail == 0) {
    // Two different answers for an empty buffer: 0 without a retry flag means the stream has
    // ended, while -1 with the flag becomes SSL_ERROR_WANT_READ and sends the caller to FillIn.
    if (c->in_eof) return 0;
    BIO_set_retry_read(b);
    return -1;
  }
  size_t n = std::min(avail, static_cast<size_t>(len));
  std::memcpy(data, c->in_buf.get() + c->in_pos, n);
  c->in_pos += n;
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  auto* c = static_cast<ConnImpl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL treats a failed flush as a failed handshake, so this reports success although the
      // real sending is left to FlushOut.
      return 1;
    case BIO_CTRL_PENDING:
      return c ? static_cast<long>(c->in_end - c->in_pos) : 0;
    case BIO_CTRL_WPENDING:
      return c ? static_cast<long>(c->out_buf.size()) : 0;
    default:
      return 0;
  }
}

BIO_METHOD* BioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarn-conn");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    return bm;
  }();
  return m;
}

}  // namespace

ConnImpl::~ConnImpl() {
  SSL_free(ssl);
  InBufCache::Give(std::move(in_buf));
}

// Works in three steps: make room under ssl_mu, read from inner without it, then publish the new
// end under it again. The caller holds in_mu throughout, which keeps dst valid in the unlocked
// middle step, since Read gives the buffer away under that same lock.
Error ConnImpl::FillIn(bool no_wait) {
  char* dst;
  size_t space;
  {
    std::lock_guard lock(ssl_mu);
    // This step emptied the socket already: what the peer sends next answers what
    // the step wrote, and the poller announces it; a read now would find nothing.
    if (no_wait && in_drained && in_pos == in_end) return ErrWouldBlock();
    if (!in_buf) {
      in_buf = InBufCache::Take();
      in_pos = in_end = 0;
    }
    if (in_pos == in_end) {
      in_pos = in_end = 0;
    } else if (in_pos > 0) {
      // Moves the unread tail to the front. With in_pos 5 and in_end 105, the 100 bytes left move
      // to offset 0 and space becomes 18437 - 100 = 18337.
      std::memmove(in_buf.get(), in_buf.get() + in_pos, in_end - in_pos);
      in_end -= in_pos;
      in_pos = 0;
    }
    dst = in_buf.get() + in_end;
    space = kInBufSize - in_end;
  }
  auto n = no_wait ? inner->ReadAvailable(dst, space) : inner->Read(dst, space);
  std::lock_guard lock(ssl_mu);
  if (!n.ok()) {
    if (errors::Is(n.error(), net::ErrEOF())) in_eof = true;
    return n.error();
  }
  // Asked after the read, so it describes the socket as this fill left it. The check at the top of
  // FillIn and Conn::Drained both rely on it.
  in_drained = inner->Drained();
  if (*n == 0) return ErrWouldBlock();
  in_end += *n;
  return {};
}

// Swaps the two strings so that the blocking write runs without ssl_mu and a reader can go on
// decrypting. out_mu must stay held from before the swap until the write ends, or two flushes
// could put records on the wire out of order.
Error ConnImpl::FlushOut() {
  {
    std::lock_guard lock(ssl_mu);
    if (out_buf.empty()) return {};
    out_send.swap(out_buf);
  }
  auto w = inner->Write(out_send.data(), out_send.size());
  out_send.clear();
  if (out_send.capacity() > 16384) std::string().swap(out_send);
  if (!w.ok()) return w.error();
  return {};
}

Error ConnImpl::SSLError(int ret, const char* what) {
  // The order matters: SSL_get_error looks at the error queue, and TakeOpenSSLErrors empties it.
  int e = SSL_get_error(ssl, ret);
  std::string detail = TakeOpenSSLErrors();
  if (closed.load()) return net::ErrClosed();
  if (e == SSL_ERROR_ZERO_RETURN) return net::ErrEOF();
  if (detail.empty()) detail = text::Sprintf("error %d", e);
  return Errorf("tls: %s: %s", what, detail);
}

void ConnImpl::FillState() {
  ConnectionState s;
  s.version = static_cast<uint16_t>(SSL_version(ssl));
  s.handshake_complete = true;
  s.did_resume = SSL_session_reused(ssl) == 1;
  if (const SSL_CIPHER* ci = SSL_get_current_cipher(ssl)) s.cipher_suite = SSL_CIPHER_get_protocol_id(ci);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn) s.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  s.server_name = is_client ? server_name : hello.server_name;
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    s.peer_certificates.push_back(ToDER(leaf));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        // On a client OpenSSL's chain includes the leaf, on a server it does not. Skipping the
        // equal certificate puts the leaf first, once, for both roles.
        if (X509_cmp(x, leaf) == 0) continue;
        s.peer_certificates.push_back(ToDER(x));
      }
    }
  }
  s.verified_chains = verified_chains;
  s.ocsp_response = ocsp_response;
  state = std::move(s);
}

// Alternates SSL_do_handshake, FlushOut and FillIn until OpenSSL succeeds, the input fails or a
// callback rejects the peer. It can return ErrWouldBlock halfway; the SSL object keeps its
// progress, so a later call carries on from there.
Error ConnImpl::RunHandshakeLocked(const context::Context& ctx) {
  if (setup_err) return setup_err;
  hs_ctx = ctx;
  while (true) {
    int r;
    {
      std::lock_guard lock(ssl_mu);
      ClearErrors();
      r = SSL_do_handshake(ssl);
    }
    // Sent before the result is examined: after WANT_READ the peer may be waiting for exactly
    // these bytes, and after a failure they may hold the alert that explains it.
    Error flush = FlushOut();
    if (r == 1) {
      if (flush) return flush;
      break;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ && !flush) {
      Error fill = FillIn(no_wait);
      if (fill && !in_eof) return fill;
      if (fill && in_eof && in_pos == in_end) {
        // Let OpenSSL see the end too; it fails the handshake below.
        std::lock_guard lock(ssl_mu);
        ClearErrors();
        r = SSL_do_handshake(ssl);
        ClearErrors();
        return fill;
      }
      continue;
    }
    // A callback's error comes before OpenSSL's, which would merely say that some callback failed.
    if (cb_err) return cb_err;
    if (flush) return flush;
    return SSLError(r, "handshake failed");
  }
  FillState();
  if (config->verify_connection) {
    if (Error e = config->verify_connection(state)) return e;
  }
  return {};
}

// The first caller runs the handshake while others wait on hs_mu, then find hs_done set at the
// second check and share the stored outcome. Later calls return at the first check without a lock.
Error ConnImpl::Handshake(const context::Context& ctx) {
  if (hs_done.load(std::memory_order_acquire)) return hs_err;
  std::lock_guard hs(hs_mu);
  if (hs_done.load(std::memory_order_acquire)) return hs_err;
  std::lock_guard in(in_mu);
  std::lock_guard out(out_mu);
  context::Context::CallbackId stop_id = 0;
  std::shared_ptr<net::Conn> conn = inner;
  // Closing inner is what wakes a blocked read or write when ctx ends. The lambda holds its own
  // reference, so the connection object outlives a callback that runs late.
  stop_id = ctx.AfterFunc([conn] { conn->Close(); });
  Error err = RunHandshakeLocked(ctx);
  if (stop_id) ctx.StopAfterFunc(stop_id);
  // The I/O error caused by that close is replaced by the context's own error. A handshake that
  // succeeded keeps its success.
  if (err && ctx.Done()) err = ctx.Err();
  return FinishHandshake(err);
}

Conn::HandshakeProgress ConnImpl::HandshakeStep() {
  if (hs_done.load(std::memory_order_acquire)) return Conn::HandshakeProgress::kDone;
  std::lock_guard hs(hs_mu);
  if (hs_done.load(std::memory_order_acquire)) return Conn::HandshakeProgress::kDone;
  std::lock_guard in(in_mu);
  std::lock_guard out(out_mu);
  {
    std::lock_guard lock(ssl_mu);
    in_drained = false;  // woken for new input (or just accepted): read it
  }
  no_wait = true;
  Error err = RunHandshakeLocked(context::Background());
  no_wait = false;
  // hs_done stays false here, so the next step or a blocking Handshake resumes the same handshake.
  // kDone covers failure as well; the caller gets the error from Handshake.
  if (errors::Is(err, ErrWouldBlock())) return Conn::HandshakeProgress::kWantRead;
  FinishHandshake(err);
  return Conn::HandshakeProgress::kDone;
}

// Records the handshake's outcome (locks of Handshake held).
Error ConnImpl::FinishHandshake(Error err) {
  if (err) {
    hs_err = err;
    // A failed handshake leaves the connection unusable.
    inner->Close();
  }
  hs_ctx = context::Context();
  hello.ctx = context::Context();
  hello.config = nullptr;
  // Stored last, with release order: whoever loads true with acquire also sees hs_err and state
  // complete, without taking hs_mu.
  hs_done.store(true, std::memory_order_release);
  return hs_err;
}

// Decrypts from in_buf first and touches the socket only when OpenSSL asks for more. A zero length
// returns at once, without even starting the handshake.
Result<size_t> ConnImpl::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (Error e = Handshake(context::Background())) return e;
  std::lock_guard in(in_mu);
  int chunk = static_cast<int>(std::min(len, static_cast<size_t>(INT_MAX)));
  while (true) {
    int r, e;
    bool pending_out;
    {
      std::lock_guard lock(ssl_mu);
      ClearErrors();
      r = SSL_read(ssl, buf, chunk);
      // Read under the same ssl_mu hold as SSL_read, because a writer could use the SSL object in
      // between and change what SSL_get_error reports.
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      pending_out = !out_buf.empty();
      if (in_pos == in_end && in_buf) {
        // Idle connections keep no ciphertext buffer.
        InBufCache::Give(std::move(in_buf));
        in_pos = in_end = 0;
      }
    }
    if (pending_out) {
      // Alerts or key-update answers produced while reading.
      std::lock_guard out(out_mu);
      // A failed flush is dropped when data was decrypted, so the caller still gets those bytes.
      if (Error f = FlushOut(); f && r <= 0) return f;
    }
    if (r > 0) return static_cast<size_t>(r);
    if (e == SSL_ERROR_WANT_READ) {
      if (Error f = FillIn()) {
        if (!in_eof) return f;
        continue;  // OpenSSL reports the end (close_notify or not) on the next round
      }
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return net::ErrEOF();
    return SSLError(r, "read");
  }
}

// Returns the plaintext byte count, or an error without saying how much went out before it. With
// count 0 and end set, close_notify alone is sent.
Result<size_t> ConnImpl::WriteV(const std::string_view* bufs, size_t count, bool end) {
  if (count > 1) {
    // Small pieces (headers and a body) go out as one record: one seal, one packet.
    size_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bufs[i].size();
    if (sum <= 16384) {
      thread_local std::string gather;
      gather.clear();
      for (size_t i = 0; i < count; ++i) gather.append(bufs[i]);
      std::string_view one(gather);
      // The recursion ends at once because a count of 1 skips this branch. Taking out_mu before
      // the branch would make the inner call lock it twice.
      return WriteV(&one, 1, end);
    }
  }
  std::lock_guard out(out_mu);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string_view b = bufs[i];
    while (!b.empty()) {
      size_t n = std::min(b.size(), kMaxWriteChunk);
      int r;
      {
        std::lock_guard lock(ssl_mu);
        ClearErrors();
        r = SSL_write(ssl, b.data(), static_cast<int>(n));
      }
      if (r <= 0) return SSLError(r, "write");
      b.remove_prefix(static_cast<size_t>(r));
      total += static_cast<size_t>(r);
      bool big;
      {
        std::lock_guard lock(ssl_mu);
        big = out_buf.size() >= kMaxWriteChunk;
      }
      // Keeps out_buf bounded on large writes: each 65536-byte chunk seals to more than 65536
      // bytes and is sent before the next one is encrypted.
      if (big) QUARN_RETURN_IF_ERROR(FlushOut());
    }
  }
  if (end) SealCloseNotify();
  QUARN_RETURN_IF_ERROR(FlushOut());
  return total;
}

void ConnImpl::SealCloseNotify() {
  if (close_notify_sent) return;
  // Set before the shutdown call, so a later CloseWrite, WriteFinal or Close adds no second alert,
  // even if sending this one fails.
  close_notify_sent = true;
  std::lock_guard lock(ssl_mu);
  ClearErrors();
  SSL_shutdown(ssl);
  ClearErrors();
}

Error ConnImpl::SendCloseNotify() {
  if (close_notify_sent) return {};
  SealCloseNotify();
  return FlushOut();
}

}  // namespace detail

using detail::ConnImpl;

// --- Conn ---

Conn::Conn(std::unique_ptr<ConnImpl> impl) : net::ConnWrapper(impl->inner), impl_(std::move(impl)) {}
Conn::~Conn() = default;

std::shared_ptr<Conn> Server(std::shared_ptr<net::Conn> conn, ConfigPtr config) {
  auto impl = std::make_unique<ConnImpl>(std::move(conn), std::move(config), false);
  auto comp = impl->config->compiled();
  if (!comp.ok()) {
    // A bad configuration does not fail here: ssl stays null, and the first handshake returns
    // setup_err before it touches ssl.
    impl->setup_err = comp.error();
  } else {
    impl->held.push_back(*comp);
    impl->ssl = SSL_new((*comp)->server);
    SSL_set_ex_data(impl->ssl, detail::ConnIndex(), impl.get());
    BIO* bio = BIO_new(detail::BioMethod());
    // The BIO and the SSL hold a raw pointer to impl. Moving the unique_ptr into Conn leaves the
    // object at the same address, so the pointer stays good.
    BIO_set_data(bio, impl.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(impl->ssl, bio, bio);
    SSL_set_accept_state(impl->ssl);
  }
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

std::shared_ptr<Conn> Client(std::shared_ptr<net::Conn> conn, ConfigPtr config) {
  return ClientWithServerName(std::move(conn), std::move(config), {});
}

std::shared_ptr<Conn> ClientWithServerName(std::shared_ptr<net::Conn> conn, ConfigPtr config,
                                           std::string server_name) {
  auto impl = std::make_unique<ConnImpl>(std::move(conn), std::move(config), true);
  const Config& cfg = *impl->config;
  // A name passed by the caller wins over the configured one.
  impl->server_name = server_name.empty() ? cfg.server_name : std::move(server_name);
  auto comp = cfg.compiled();
  if (!comp.ok()) {
    impl->setup_err = comp.error();
    return std::shared_ptr<Conn>(new Conn(std::move(impl)));
  }
  if (impl->server_name.empty() && !cfg.insecure_skip_verify) {
    impl->setup_err =
        errors::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    return std::shared_ptr<Conn>(new Conn(std::move(impl)));
  }
  impl->held.push_back(*comp);
  SSL* ssl = SSL_new((*comp)->client);
  impl->ssl = ssl;
  SSL_set_ex_data(ssl, detail::ConnIndex(), impl.get());
  BIO* bio = BIO_new(detail::BioMethod());
  BIO_set_data(bio, impl.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  const std::string& name = impl->server_name;
  bool ip = detail::IsIP(name);
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!cfg.insecure_skip_verify) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set1_host(ssl, name.c_str());
    }
  }
  std::string alpn = detail::AlpnWire(cfg.next_protos);
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  }
  if (cfg.request_ocsp) SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
  if (!cfg.client_certificates.empty() && !cfg.client_certificates[0].empty()) {
    const auto* d = cfg.client_certificates[0].data();
    SSL_use_cert_and_key(ssl, d->leaf, d->key, d->intermediates, 1);
  }
  if (cfg.client_session_cache && !name.empty()) {
    if (SSL_SESSION* s = cfg.client_session_cache->data()->Get(name)) {
      SSL_set_session(ssl, s);
      // Drops the reference Get returned; SSL_set_session took its own.
      SSL_SESSION_free(s);
    }
  }
  SSL_set_connect_state(ssl);
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Error Conn::Handshake() { return impl_->Handshake(context::Background()); }
Conn::HandshakeProgress Conn::HandshakeStep() { return impl_->HandshakeStep(); }
Error Conn::HandshakeContext(const context::Context& ctx) { return impl_->Handshake(ctx); }

ConnectionState Conn::GetConnectionState() const {
  if (!impl_->hs_done.load(std::memory_order_acquire) || impl_->hs_err) return {};
  return impl_->state;
}

const std::shared_ptr<net::Conn>& Conn::NetConn() const { return impl_->inner; }

Result<size_t> Conn::Read(char* buf, size_t len) { return impl_->Read(buf, len); }

Result<size_t> Conn::Write(const char* buf, size_t len) {
  std::string_view v(buf, len);
  return WriteV(&v, 1);
}

namespace {
Result<size_t> WriteThrough(ConnImpl* c, const std::string_view* bufs, size_t count, bool end) {
  if (c->closed.load()) return net::ErrClosed();
  // Counted before the handshake, so Close also sees a write that is still waiting there. Leave
  // undoes the count on every return path.
  c->active_writes.fetch_add(1);
  struct Leave {
    ConnImpl* c;
    ~Leave() { c->active_writes.fetch_sub(1); }
  } leave{c};
  if (Error e = c->Handshake(context::Background())) return e;
  return c->WriteV(bufs, count, end);
}
}  // namespace

Result<size_t> Conn::WriteV(const std::string_view* bufs, size_t count) {
  return WriteThrough(impl_.get(), bufs, count, false);
}

Result<size_t> Conn::WriteFinal(const std::string_view* bufs, size_t count) {
  return WriteThrough(impl_.get(), bufs, count, true);
}

Error Conn::Close() {
  if (impl_->closed.exchange(true)) return net::ErrClosed();
  // A close while a write is blocked only breaks the write: no close_notify then.
  if (impl_->active_writes.load() == 0 && impl_->hs_done.load() && !impl_->hs_err &&
      impl_->out_mu.try_lock()) {
    // Bounds the farewell: a peer that has stopped reading can hold Close for about 5 seconds, not
    // for good.
    impl_->inner->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
    impl_->SendCloseNotify();
    impl_->out_mu.unlock();
  }
  return impl_->inner->Close();
}

Error Conn::CloseWrite() {
  if (!impl_->hs_done.load()) return errors::New("tls: CloseWrite called before handshake complete");
  if (impl_->hs_err) return impl_->hs_err;
  {
    std::lock_guard out(impl_->out_mu);
    QUARN_RETURN_IF_ERROR(impl_->SendCloseNotify());
  }
  return impl_->inner->CloseWrite();
}


bool Conn::HasBuffered() const {
  if (impl_->inner->HasBuffered()) return true;
  std::lock_guard lock(impl_->ssl_mu);
  if (!impl_->ssl) return false;
  // True means bytes are held in memory, not that Read will return at once: in_buf may hold just
  // part of a record.
  return impl_->in_pos != impl_->in_end || SSL_pending(impl_->ssl) > 0;
}

bool Conn::Drained() const {
  if (impl_->inner->HasBuffered()) return false;
  std::lock_guard lock(impl_->ssl_mu);
  return impl_->ssl && impl_->in_drained && impl_->in_pos == impl_->in_end && SSL_pending(impl_->ssl) == 0;
}

Error Conn::WaitReadable() {
  // Bytes already taken off the socket no longer make it readable, so waiting on inner first could
  // block while data is at hand.
  if (HasBuffered()) return {};
  return impl_->inner->WaitReadable();
}

Result<size_t> Conn::ReadAvailable(char* buf, size_t len) {
  // Not the inner connection's: its bytes are ciphertext.
  return net::Conn::ReadAvailable(buf, len);
}


Result<std::shared_ptr<Conn>> Dial(const context::Context& ctx, const net::Dialer& dialer,
                                   std::string_view network, std::string_view address,
                                   ConfigPtr config) {
  auto raw = dialer.DialContext(ctx, network, address);
  if (!raw.ok()) return raw.error();
  std::string name;
  if (config->server_name.empty()) {
    std::string_view host = address;
    // Cuts the port, then the brackets: "[::1]:443" becomes "[::1]" and then "::1", a form IsIP
    // accepts.
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    name = std::string(host);
  }
  auto conn = ClientWithServerName(std::move(*raw), std::move(config), std::move(name));
  if (Error e = conn->HandshakeContext(ctx)) {
    conn->Close();
    return e;
  }
  return conn;
}


}  // namespace tls
