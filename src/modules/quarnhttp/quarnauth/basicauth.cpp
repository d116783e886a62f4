// The cache key is an HMAC-SHA256 computed with the low-level digest: its state is a
// plain struct, so the key's precomputed inner and outer states copy without the
// allocations an EVP context copy makes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "modules/quarnhttp/quarnauth/quarnauth.h"
#include "platform/errors/errorf.h"
#include "platform/http/token.h"
#include "platform/task/blocking.h"
#include "platform/text/base64.h"
#include "quarn/fatal.h"
#include "quarn/replacer.h"

namespace quarnauth {

namespace {

using CacheKey = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// An HMAC output is uniform already: its first bytes make the bucket hash.
struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// The key under which check results are cached: an HMAC-SHA256 of the stored hash and
// the plaintext under a key drawn once per process, so that the cache never holds a
// password (nor a wrong guess) in a form that could be read back.
class CacheKeyer {
 public:
  // HMAC-SHA256 (RFC 2104) with the key's inner and outer blocks hashed once.
  CacheKeyer() {
    unsigned char key[32];
    if (RAND_bytes(key, sizeof key) != 1) quarn::Fatal("drawing the password cache key failed");
    unsigned char ipad[64], opad[64];
    for (size_t i = 0; i < 64; i++) {
      unsigned char k = i < sizeof key ? key[i] : 0;
      ipad[i] = k ^ 0x36;
      opad[i] = k ^ 0x5c;
    }
    if (SHA256_Init(&inner_) != 1 || SHA256_Update(&inner_, ipad, 64) != 1 || SHA256_Init(&outer_) != 1 ||
        SHA256_Update(&outer_, opad, 64) != 1) {
      quarn::Fatal("setting up the password cache key failed");
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
  }

  CacheKey Key(std::string_view stored, std::string_view plaintext) const {
    SHA256_CTX ctx = inner_;
    // The stored hash's length first: no two (stored, plaintext) pairs share the input.
    unsigned char len[8];
    uint64_t n = stored.size();
    for (int i = 0; i < 8; i++) len[i] = static_cast<unsigned char>(n >> (8 * i));
    unsigned char inner[SHA256_DIGEST_LENGTH];
    CacheKey out;
    if (SHA256_Update(&ctx, len, sizeof len) != 1 || SHA256_Update(&ctx, stored.data(), stored.size()) != 1 ||
        SHA256_Update(&ctx, plaintext.data(), plaintext.size()) != 1 || SHA256_Final(inner, &ctx) != 1) {
      quarn::Fatal("computing the password cache key failed");
    }
    ctx = outer_;
    if (SHA256_Update(&ctx, inner, sizeof inner) != 1 || SHA256_Final(out.data(), &ctx) != 1) {
      quarn::Fatal("computing the password cache key failed");
    }
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
  }

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

const CacheKeyer& Keyer() {
  static const CacheKeyer* k = new CacheKeyer;
  return *k;
}

// Concurrent calls under one key share one execution and its result.
class SingleFlight {
 public:
  Result<bool> Do(const CacheKey& key, const std::function<Result<bool>()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
      } else {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        leader = true;
      }
    }
    if (leader) {
      Result<bool> res = errors::New("password check did not finish");
      try {
        res = fn();
      } catch (...) {
        Finish(key, *call, res);
        throw;
      }
      Finish(key, *call, res);
      return res;
    }
    task::BeforeBlocking();
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
    return call->result;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<bool> result = false;
  };
  void Finish(const CacheKey& key, Call& call, const Result<bool>& res) {
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    {
      std::lock_guard lock(call.mu);
      call.result = res;
      call.done = true;
    }
    call.cv.notify_all();
  }

  std::mutex mu_;
  std::unordered_map<CacheKey, std::shared_ptr<Call>, CacheKeyHash> calls_;
};

std::atomic<uint64_t> g_cache_ids{0};

}  // namespace

class Cache {
 public:
  std::shared_mutex mu;
  SingleFlight group;
  std::unordered_map<CacheKey, bool, CacheKeyHash> entries;
  std::minstd_rand rng{std::random_device{}()};
  const uint64_t id = g_cache_ids.fetch_add(1, std::memory_order_relaxed) + 1;

  // Under the write lock: removes max(n/10, 1) + 1 entries at random.
  void makeRoom() {
    size_t n = entries.size();
    size_t remove = std::max<size_t>(n / 10, 1) + 1;
    for (size_t i = 0; i < remove && !entries.empty(); i++) {
      std::uniform_int_distribution<size_t> pick(0, entries.size() - 1);
      size_t pos = pick(rng);
      auto it = entries.begin();
      std::advance(it, pos);
      entries.erase(it);
    }
  }
};

namespace {

// Each thread's latest answers in front of the shared table: a hit there takes no lock
// and writes no memory another thread reads, so that one user's requests on every
// core do not contend for the table's lock. An answer is the same whenever it is
// asked (the key covers the stored hash and the password), so one kept here after the
// shared table dropped it is still right. Slots carry their cache's id: another
// configuration's cache never answers from them.
struct LocalAnswer {
  uint64_t cache_id = 0;
  CacheKey key{};
  bool same = false;
};
constexpr size_t kLocalAnswers = 64;
thread_local std::unique_ptr<std::array<LocalAnswer, kLocalAnswers>> tls_answers;

LocalAnswer& LocalSlot(const CacheKey& key) {
  if (!tls_answers) tls_answers = std::make_unique<std::array<LocalAnswer, kLocalAnswers>>();
  return (*tls_answers)[key[8] % kLocalAnswers];
}

// The decoded "user:password" of Basic credentials in the "Authorization" field, in buf
// (the stack buffer, or heap when the field is longer); cleansed by the destructor.
class DecodedCredentials {
 public:
  explicit DecodedCredentials(const http::Request& r) {
    std::string_view auth = r.header.Get("Authorization");
    constexpr std::string_view kPrefix = "Basic ";
    if (auth.size() < kPrefix.size() || !http::EqualFold(auth.substr(0, kPrefix.size()), kPrefix)) return;
    std::string_view enc = auth.substr(kPrefix.size());
    char* out = stack_;
    size_t cap = sizeof stack_;
    if (enc.size() / 4 * 3 > cap) {
      heap_.resize(enc.size() / 4 * 3);
      out = heap_.data();
      cap = heap_.size();
    }
    // Bytes written before bad input is found are cleansed too.
    used_ = std::min(cap, enc.size() * 3 / 4 + 3);
    std::optional<size_t> n = text::Base64StdDecodeTo(enc, out, cap);
    if (!n) return;
    std::string_view decoded(out, *n);
    size_t colon = decoded.find(':');
    if (colon == std::string_view::npos) return;
    username = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    ok = true;
  }
  ~DecodedCredentials() {
    OPENSSL_cleanse(stack_, std::min(used_, sizeof stack_));
    if (!heap_.empty()) OPENSSL_cleanse(heap_.data(), heap_.size());
  }
  DecodedCredentials(const DecodedCredentials&) = delete;
  DecodedCredentials& operator=(const DecodedCredentials&) = delete;

  bool ok = false;
  std::string_view username, password;

 private:
  char stack_[256];
  std::string heap_;
  size_t used_ = 0;
};

}  // namespace

std::optional<BasicCredentials> ParseBasicAuth(const http::Request& r) {
  DecodedCredentials d(r);
  if (!d.ok) return std::nullopt;
  return BasicCredentials{std::string(d.username), std::string(d.password)};
}

HTTPBasicAuth::HTTPBasicAuth() : comparisons_(std::make_shared<std::atomic<int64_t>>(0)) {}
HTTPBasicAuth::~HTTPBasicAuth() = default;

quarn::ModuleInfo HTTPBasicAuth::QuarnModule() const {
  return {"http.authentication.providers.http_basic", [] { return std::make_shared<HTTPBasicAuth>(); }};
}

Error HTTPBasicAuth::Provision(quarn::Context ctx) {
  if (HashRaw.empty()) HashRaw = json::Raw(std::string(R"({"algorithm":"bcrypt"})"));
  auto loaded = ctx.LoadModule(*this, &HTTPBasicAuth::HashRaw);
  if (!loaded.ok()) return Errorf("loading password hasher module: %v", loaded.error());
  hash_module_ = *loaded;
  Hash = dynamic_cast<const Comparer*>(hash_module_.get());
  if (Hash == nullptr) return errors::New("hash is required");
  if (const auto* h = dynamic_cast<const Hasher*>(hash_module_.get())) fake_password_ = h->FakeHash();
  const auto* checker = dynamic_cast<const StoredHashChecker*>(hash_module_.get());

  std::shared_ptr<quarn::Replacer> repl = quarn::NewReplacer();
  for (size_t i = 0; i < AccountList.size(); i++) {
    Account acct = AccountList[i];
    acct.Username = repl->ReplaceKnown(acct.Username, "");
    acct.Password = repl->ReplaceKnown(acct.Password, "");
    if (Accounts.contains(acct.Username)) {
      return Errorf("account %d: username is not unique: %s", i, acct.Username);
    }
    if (acct.Username.empty() || acct.Password.empty()) {
      return Errorf("account %d: username and password are required", i);
    }
    if (acct.Password.starts_with('$')) {
      acct.password = acct.Password;
    } else {
      Result<std::string> dec = text::Base64StdDecode(acct.Password);
      if (!dec.ok()) return Errorf("base64-decoding password: %v", dec.error());
      acct.password = *std::move(dec);
    }
    // A stored hash the module could never check (or whose parameters are out of
    // range) is refused now, not at the first login.
    if (checker != nullptr) {
      if (Error err = checker->CheckStoredHash(acct.password)) return Errorf("account %d: %v", i, err);
    }
    Accounts.emplace(acct.Username, std::move(acct));
  }
  AccountList.clear();
  if (HashCache) cache_ = std::make_shared<Cache>();
  return {};
}

Result<AuthResult> HTTPBasicAuth::Authenticate(http::ResponseWriter& w, http::Request& r) {
  DecodedCredentials creds(r);
  if (!creds.ok) return promptForCredentials(w, {});
  auto it = Accounts.find(creds.username);
  const bool known = it != Accounts.end();
  // An unknown user costs the same work as a real one.
  Result<bool> same = known ? correctPassword(it->second.password, creds.password)
                            : correctPassword(fake_password_, creds.password);
  if (!same.ok()) return promptForCredentials(w, same.error());
  if (!*same || !known) return promptForCredentials(w, {});
  AuthResult res;
  res.user.ID = creds.username;
  res.authenticated = true;
  return res;
}

Result<bool> HTTPBasicAuth::correctPassword(std::string_view stored, std::string_view plaintext) {
  auto compare = [&]() -> Result<bool> {
    comparisons_->fetch_add(1, std::memory_order_relaxed);
    return Hash->Compare(stored, plaintext);
  };
  if (!cache_) return compare();
  const CacheKey key = Keyer().Key(stored, plaintext);
  LocalAnswer& local = LocalSlot(key);
  if (local.cache_id == cache_->id && local.key == key) return local.same;
  bool found = false, same = false;
  {
    std::shared_lock lock(cache_->mu);
    auto it = cache_->entries.find(key);
    if (it != cache_->entries.end()) {
      found = true;
      same = it->second;
    }
  }
  if (!found) {
    Result<bool> res = cache_->group.Do(key, compare);
    if (!res.ok()) return res;
    same = *res;
    std::unique_lock lock(cache_->mu);
    if (!cache_->entries.contains(key)) {
      if (cache_->entries.size() >= kCacheMaxEntries) cache_->makeRoom();
      cache_->entries.emplace(key, same);
    }
  }
  local.cache_id = cache_->id;
  local.key = key;
  local.same = same;
  return same;
}

Result<AuthResult> HTTPBasicAuth::promptForCredentials(http::ResponseWriter& w, Error err) const {
  std::string realm = Realm.empty() ? "restricted" : Realm;
  w.Header().Set("Www-Authenticate", "Basic realm=\"" + realm + "\"");
  if (err) return err;
  return AuthResult{};
}

size_t HTTPBasicAuth::CacheSize() const {
  if (!cache_) return 0;
  std::shared_lock lock(cache_->mu);
  return cache_->entries.size();
}

std::vector<std::string> HTTPBasicAuth::CacheKeys() const {
  std::vector<std::string> out;
  if (!cache_) return out;
  std::shared_lock lock(cache_->mu);
  for (const auto& [k, v] : cache_->entries) out.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
  return out;
}

int64_t HTTPBasicAuth::Comparisons() const { return comparisons_->load(); }

}  // namespace quarnauth
