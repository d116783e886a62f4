#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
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

// The key under which check results are cached: an HMAC-SHA256 of the stored hash and
// the plaintext under a key drawn once per process, so that the cache never holds a
// password (nor a wrong guess) in a form that could be read back.
class CacheKeyer {
 public:
  // HMAC-SHA256 (RFC 2104) with the key's inner and outer blocks hashed once: a key per
  // request costs two context copies and no algorithm look-up.
  CacheKeyer() {
    unsigned char key[32];
    if (RAND_bytes(key, sizeof key) != 1) quarn::Fatal("drawing the password cache key failed");
    md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    inner_ = EVP_MD_CTX_new();
    outer_ = EVP_MD_CTX_new();
    unsigned char ipad[64], opad[64];
    for (size_t i = 0; i < 64; i++) {
      unsigned char k = i < sizeof key ? key[i] : 0;
      ipad[i] = k ^ 0x36;
      opad[i] = k ^ 0x5c;
    }
    if (md_ == nullptr || inner_ == nullptr || outer_ == nullptr || EVP_DigestInit_ex(inner_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(inner_, ipad, 64) != 1 || EVP_DigestInit_ex(outer_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(outer_, opad, 64) != 1) {
      quarn::Fatal("setting up the password cache key failed");
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
  }

  std::string Key(std::string_view stored, std::string_view plaintext) const {
    thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The stored hash's length first: no two (stored, plaintext) pairs share the input.
    unsigned char len[8];
    uint64_t n = stored.size();
    for (int i = 0; i < 8; i++) len[i] = static_cast<unsigned char>(n >> (8 * i));
    unsigned char inner[EVP_MAX_MD_SIZE], out[EVP_MAX_MD_SIZE];
    unsigned int inner_len = 0, out_len = 0;
    if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, inner_) != 1 || EVP_DigestUpdate(ctx, len, sizeof len) != 1 ||
        EVP_DigestUpdate(ctx, stored.data(), stored.size()) != 1 ||
        EVP_DigestUpdate(ctx, plaintext.data(), plaintext.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, inner, &inner_len) != 1 || EVP_MD_CTX_copy_ex(ctx, outer_) != 1 ||
        EVP_DigestUpdate(ctx, inner, inner_len) != 1 || EVP_DigestFinal_ex(ctx, out, &out_len) != 1) {
      quarn::Fatal("computing the password cache key failed");
    }
    OPENSSL_cleanse(inner, sizeof inner);
    return std::string(reinterpret_cast<const char*>(out), out_len);
  }

 private:
  EVP_MD* md_ = nullptr;
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
};

const CacheKeyer& Keyer() {
  static const CacheKeyer* k = new CacheKeyer;
  return *k;
}

// Concurrent calls under one key share one execution and its result.
class SingleFlight {
 public:
  Result<bool> Do(const std::string& key, const std::function<Result<bool>()>& fn) {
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
  void Finish(const std::string& key, Call& call, const Result<bool>& res) {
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
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace

class Cache {
 public:
  std::shared_mutex mu;
  SingleFlight group;
  std::unordered_map<std::string, bool> entries;
  std::minstd_rand rng{std::random_device{}()};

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

std::optional<BasicCredentials> ParseBasicAuth(const http::Request& r) {
  std::string_view auth = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !http::EqualFold(auth.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  Result<std::string> decoded = text::Base64StdDecode(auth.substr(kPrefix.size()));
  if (!decoded.ok()) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  BasicCredentials c{decoded->substr(0, colon), decoded->substr(colon + 1)};
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return c;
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
  std::optional<BasicCredentials> creds = ParseBasicAuth(r);
  if (!creds) return promptForCredentials(w, {});
  auto it = Accounts.find(creds->username);
  Account unknown;
  const bool known = it != Accounts.end();
  if (!known) unknown.password = fake_password_;  // the same work as for a real user
  const Account& account = known ? it->second : unknown;
  Result<bool> same = correctPassword(account, creds->password);
  OPENSSL_cleanse(creds->password.data(), creds->password.size());
  if (!same.ok()) return promptForCredentials(w, same.error());
  if (!*same || !known) return promptForCredentials(w, {});
  AuthResult res;
  res.user.ID = creds->username;
  res.authenticated = true;
  return res;
}

Result<bool> HTTPBasicAuth::correctPassword(const Account& account, std::string_view plaintext) {
  auto compare = [&]() -> Result<bool> {
    comparisons_->fetch_add(1, std::memory_order_relaxed);
    return Hash->Compare(account.password, plaintext);
  };
  if (!cache_) return compare();
  std::string key = Keyer().Key(account.password, plaintext);
  {
    std::shared_lock lock(cache_->mu);
    auto it = cache_->entries.find(key);
    if (it != cache_->entries.end()) return it->second;
  }
  Result<bool> res = cache_->group.Do(key, compare);
  if (!res.ok()) return res;
  {
    std::unique_lock lock(cache_->mu);
    if (!cache_->entries.contains(key)) {
      if (cache_->entries.size() >= kCacheMaxEntries) cache_->makeRoom();
      cache_->entries.emplace(std::move(key), *res);
    }
  }
  return res;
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
  for (const auto& [k, v] : cache_->entries) out.push_back(k);
  return out;
}

int64_t HTTPBasicAuth::Comparisons() const { return comparisons_->load(); }

}  // namespace quarnauth
