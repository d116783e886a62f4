/*
 * Makes and checks stored password hashes for bcrypt and Argon2id. In both, CheckStoredHash
 * examines only the text and its parameters, while Compare recomputes the hash with the parameters
 * held in the stored text and compares in constant time. For bcrypt, crypt_r does the work and
 * writes the text; for Argon2id, DecodeHash and Hash take apart and build the text here, and
 * DeriveArgon2id computes the key. Argon2id computations share one process-wide memory budget, so
 * a call may block until others finish.
 */
#include "modules/quarnhttp/quarnauth/hashes.h"

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/task/blocking.h"
#include "platform/text/base64.h"

namespace quarnauth {

namespace {

constexpr int kBcryptDefaultCost = 14;
constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// FakeHash gives out these two texts for use where no stored hash exists. Their parameters, cost
// 14 here and 47104 KiB, one pass and one thread below, equal the hash-password defaults, so
// checking against them costs about as much as against a default hash. Keep them in step with
// those defaults.
constexpr std::string_view kFakeBcrypt = "$2a$14$7ockX3odc7U0z/d1i6bmuesDX7A4Nb995n1eMxvTl3SD8xK4j.1kO";
constexpr std::string_view kFakeArgon2id =
    "$argon2id$v=19$m=47104,t=1,p=1$c3ZrWmEwNDRPQkxNYllmRw$8OiUiFbqMQd+HS6Qo3VAvWi70G5QRkXSAOTRBjQdbm8";

// The text of a bcrypt hash: "$2" version letter "$" two-digit cost "$" 53 characters.
Error CheckBcryptText(std::string_view h) {
  // Checked before the fixed positions are read, so no index below can run past the end.
  if (h.size() < 60) return errors::New("bcrypt: hashed password too short to be a bcrypt hash");
  if (h[0] != '$') return Errorf("bcrypt: hashes must start with '$', but the hashed password started with '%c'", h[0]);
  if (h[1] != '2') return Errorf("bcrypt: algorithm version '%c' is not supported", h[1]);
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return Errorf("bcrypt: unknown version '2%c'", h[2]);
  if (h[3] != '$' || h[6] != '$' || h.size() != 60) return errors::New("bcrypt: malformed hash");
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return errors::New("bcrypt: malformed cost");
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return Errorf("bcrypt: cost %d is outside allowed range (4,31)", cost);
  for (char c : h.substr(7)) {
    if (kBcryptAlphabet.find(c) == std::string_view::npos) return errors::New("bcrypt: malformed hash");
  }
  return {};
}

// Plaintexts bcrypt would read only in part: longer than 72 bytes, or cut at a NUL.
bool BcryptReadsAll(std::string_view plaintext) {
  return plaintext.size() <= kBcryptMaxPassword && plaintext.find('\0') == std::string_view::npos;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return early, as the length of a hash is no secret; CRYPTO_memcmp takes the
  // same time wherever the first difference lies.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Memory (KiB) of the Argon2id computations in progress, bounded by the budget.
class Argon2Budget {
 public:
  void Acquire(uint64_t kib) {
    std::unique_lock lock(mu_);
    if (used_ + kib <= kArgon2MemoryBudgetKiB) {
      used_ += kib;
      return;
    }
    // The lock is let go around BeforeBlocking so that other threads can call Release meanwhile.
    // Room may have appeared by then, which the wait checks before it sleeps.
    lock.unlock();
    task::BeforeBlocking();  // waiting for room must not stall a loop
    lock.lock();
    cv_.wait(lock, [&] { return used_ + kib <= kArgon2MemoryBudgetKiB; });
    used_ += kib;
  }
  void Release(uint64_t kib) {
    {
      std::lock_guard lock(mu_);
      used_ -= kib;
    }
    // Waiters ask for different amounts, so all are woken: the freed room may suit one and not
    // another.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
};

Argon2Budget& Budget() {
  // Never deleted, so it outlives computations still running on other threads at exit.
  static Argon2Budget* b = new Argon2Budget;
  return *b;
}

// The memory Argon2id computes with: a multiple of 4 x parallelism, at least 8 x
// parallelism.
uint32_t EffectiveMemory(uint32_t memory, uint32_t threads) {
  // threads must be at least 1, or the remainder divides by zero. With 3 threads, 100 KiB becomes
  // 96, a multiple of 12; with 4 threads, 10 KiB rounds down to 0 and is raised to 32.
  uint64_t m = memory;
  m -= m % (4ull * threads);
  return static_cast<uint32_t>(std::max<uint64_t>(m, 8ull * threads));
}

Result<std::string> DeriveArgon2id(std::string_view plaintext, std::string_view salt, uint32_t time, uint32_t memory,
                                   uint32_t threads, uint32_t key_len) {
  // Comes first because EffectiveMemory divides by threads and key_len sizes an allocation, and
  // both can come from a stored text.
  if (Error err = CheckArgon2Params(time, memory, threads, key_len, salt.size())) return err;
  const uint32_t m = EffectiveMemory(memory, threads);
  // Allocated before Acquire, so that a failed allocation cannot leave the budget taken.
  std::string key(key_len, '\0');
  task::BeforeLongWork();
  Budget().Acquire(m);
  int rc = argon2id_hash_raw(time, m, threads, plaintext.data(), plaintext.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  // Released before rc is looked at, so a failed computation gives its memory back too.
  Budget().Release(m);
  if (rc != ARGON2_OK) return Errorf("argon2id: %s", argon2_error_message(rc));
  return key;
}

template <class T>
Result<T> ParseUnsigned(std::string_view s, std::string_view prefix) {
  // The prefix is optional: "m=47104" and "47104" both give 47104. T sets the range, so "p=256" is
  // refused for uint8_t.
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseUint: parsing \"%s\": %s", s, s.empty() ? "invalid syntax" : "value out of range");
  }
  if (ec != std::errc() || p != s.data() + s.size()) return Errorf("strconv.ParseUint: parsing \"%s\": invalid syntax", s);
  return v;
}

// The parts are views into s, whose text must outlive them. Empty parts are kept: "a,,b" gives
// three.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

// Runs in CheckStoredHash and again before each derivation, so a stored text cannot ask for
// unbounded time or memory. Memory has no lower limit here because EffectiveMemory raises small
// values.
Error CheckArgon2Params(uint32_t time, uint32_t memory, uint32_t threads, uint32_t key_len, size_t salt_len) {
  if (time < 1 || time > kArgon2MaxTime) return Errorf("argon2id: time (passes) %d is outside 1 to %d", time, kArgon2MaxTime);
  if (threads < 1 || threads > 255) return Errorf("argon2id: parallelism %d is outside 1 to 255", threads);
  if (memory > kArgon2MaxMemoryKiB) {
    return Errorf("argon2id: memory %d KiB is above the limit of %d KiB", memory, kArgon2MaxMemoryKiB);
  }
  if (key_len < kArgon2MinKeyLen || key_len > kArgon2MaxKeyLen) {
    return Errorf("argon2id: key length %d is outside %d to %d bytes", key_len, kArgon2MinKeyLen, kArgon2MaxKeyLen);
  }
  if (salt_len < kArgon2MinSaltLen || salt_len > kArgon2MaxSaltLen) {
    return Errorf("argon2id: salt length %d is outside %d to %d bytes", salt_len, kArgon2MinSaltLen, kArgon2MaxSaltLen);
  }
  return {};
}

Result<std::string> generateSalt(size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    return Errorf("failed to generate salt: %w", errors::New("the random source failed"));
  }
  return s;
}

// ---- bcrypt ----

quarn::ModuleInfo BcryptHash::QuarnModule() const {
  return {"http.authentication.hashes.bcrypt", [] { return std::make_shared<BcryptHash>(); }};
}

Result<bool> BcryptHash::Compare(std::string_view hashed, std::string_view plaintext) const {
  if (Error err = CheckBcryptText(hashed)) return err;
  // bcrypt would read only a prefix of such a plaintext: it can never be the password.
  if (!BcryptReadsAll(plaintext)) return false;
  // crypt_r takes C strings, hence the copies. The whole stored hash serves as the setting:
  // version, cost and salt are read from its start.
  std::string setting(hashed), pw(plaintext);
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: not on a small stack
  task::BeforeLongWork();
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // crypt_r reports failure with a null pointer or a text that starts with '*', which no bcrypt
  // hash does.
  if (out == nullptr || out[0] == '*') return errors::New("bcrypt: the hash could not be computed");
  // out points into data, so the comparison has to come before data is wiped.
  bool match = ConstantTimeEqual(out, hashed);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

std::string BcryptHash::FakeHash() const { return std::string(kFakeBcrypt); }

Result<std::string> BcryptHash::Hash(std::string_view plaintext) const {
  if (plaintext.size() > kBcryptMaxPassword) return errors::New("bcrypt: password length exceeds 72 bytes");
  if (plaintext.find('\0') != std::string_view::npos) return errors::New("bcrypt: password holds a NUL byte");
  // The 0 that cmdHashPassword passes for a cost that does not fit an int also ends up as 14 here.
  const int c = (cost >= 4 && cost <= 31) ? cost : kBcryptDefaultCost;
  Result<std::string> rnd = generateSalt(16);
  if (!rnd.ok()) return rnd.error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(c), rnd->data(), static_cast<int>(rnd->size()), setting,
                       sizeof setting) == nullptr) {
    return errors::New("bcrypt: could not make a salt");
  }
  std::string pw(plaintext);
  auto data = std::make_unique<crypt_data>();
  task::BeforeLongWork();
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return errors::New("bcrypt: the hash could not be computed");
  // Copied while data still holds the text, since the next step wipes it.
  std::string result(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

Error BcryptHash::CheckStoredHash(std::string_view hashed) const { return CheckBcryptText(hashed); }

// ---- Argon2id ----

quarn::ModuleInfo Argon2idHash::QuarnModule() const {
  return {"http.authentication.hashes.argon2id", [] { return std::make_shared<Argon2idHash>(); }};
}

Result<Argon2idHash::Decoded> Argon2idHash::DecodeHash(std::string_view encoded) {
  std::vector<std::string_view> parts = Split(encoded, '$');
  // The leading '$' makes the first part empty, so a well-formed text has six: empty, variant,
  // version, parameters, salt and key.
  if (parts.size() != 6) return errors::New("invalid hash format");
  if (parts[1] != "argon2id") return Errorf("unsupported variant: %s", parts[1]);
  std::string_view ver = parts[2];
  if (ver.starts_with("v=")) ver.remove_prefix(2);
  Result<int> version = [&]() -> Result<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(ver.data(), ver.data() + ver.size(), v);
    if (ver.empty() || ec != std::errc() || p != ver.data() + ver.size()) {
      return Errorf("strconv.Atoi: parsing \"%s\": invalid syntax", ver);
    }
    return v;
  }();
  if (!version.ok()) return Errorf("invalid version: %w", version.error());
  // The constant is 0x13, which the text writes in decimal as v=19.
  if (*version != ARGON2_VERSION_13) return Errorf("incompatible version: %d", *version);

  std::vector<std::string_view> params = Split(parts[3], ',');
  // The three are read by position: "t=1,m=47104,p=1" fails, as "t=1" has no "m=" to strip and
  // does not start with a digit.
  if (params.size() != 3) return errors::New("invalid parameters");
  Decoded d;
  Result<uint32_t> m = ParseUnsigned<uint32_t>(params[0], "m=");
  if (!m.ok()) return Errorf("invalid memory parameter: %w", m.error());
  Result<uint32_t> t = ParseUnsigned<uint32_t>(params[1], "t=");
  if (!t.ok()) return Errorf("invalid iterations parameter: %w", t.error());
  Result<uint8_t> p = ParseUnsigned<uint8_t>(params[2], "p=");
  if (!p.ok()) return Errorf("invalid parallelism parameter: %w", p.error());
  Result<std::string> salt = text::Base64RawStdDecode(parts[4]);
  if (!salt.ok()) return Errorf("decode salt: %w", salt.error());
  Result<std::string> key = text::Base64RawStdDecode(parts[5]);
  if (!key.ok()) return Errorf("decode key: %w", key.error());
  d.params.memory = *m;
  d.params.time = *t;
  d.params.threads = *p;
  d.params.salt = *std::move(salt);
  // The text does not state the key length; it follows from the decoded key, 32 bytes for 43
  // characters of unpadded base64.
  d.params.keyLen = static_cast<uint32_t>(std::min<size_t>(key->size(), UINT32_MAX));
  d.key = *std::move(key);
  return d;
}

Error Argon2idHash::CheckStoredHash(std::string_view hashed) const {
  Result<Decoded> d = DecodeHash(hashed);
  if (!d.ok()) return d.error();
  const Argon2idHash& p = d->params;
  return CheckArgon2Params(p.time, p.memory, p.threads, p.keyLen, p.salt.size());
}

Result<bool> Argon2idHash::Compare(std::string_view hashed, std::string_view plaintext) const {
  Result<Decoded> d = DecodeHash(hashed);
  if (!d.ok()) return d.error();
  const Argon2idHash& p = d->params;
  // Uses the parameters of the stored text, not this object's own settings, so hashes made under
  // other settings still verify.
  Result<std::string> derived = DeriveArgon2id(plaintext, p.salt, p.time, p.memory, p.threads, p.keyLen);
  if (!derived.ok()) return derived.error();
  bool match = ConstantTimeEqual(*derived, d->key);
  OPENSSL_cleanse(derived->data(), derived->size());
  return match;
}

std::string Argon2idHash::FakeHash() const { return std::string(kFakeArgon2id); }

Result<std::string> Argon2idHash::Hash(std::string_view plaintext) const {
  // A configured salt is used as it is, so equal passwords then give equal texts; an empty one is
  // replaced by 16 random bytes on each call.
  std::string s = salt;
  if (s.empty()) {
    Result<std::string> g = generateSalt(16);
    if (!g.ok()) return g.error();
    s = *std::move(g);
  }
  Result<std::string> key = DeriveArgon2id(plaintext, s, time, memory, threads, keyLen);
  if (!key.ok()) return key.error();
  // DecodeHash reads this layout back by position, so the order of the fields and the unpadded
  // base64 must stay the same in both.
  return text::Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", ARGON2_VERSION_13, memory, time, threads,
                       text::Base64RawStdEncode(s), text::Base64RawStdEncode(*key));
}

}  // namespace quarnauth
