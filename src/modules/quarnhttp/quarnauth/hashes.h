#pragma once
// Password hash modules: "http.authentication.hashes.bcrypt" (libcrypt) and
// "http.authentication.hashes.argon2id" (libargon2, RFC 9106). Both check a plaintext
// against a stored hash (Comparer) and make new hashes and a fixed hash for unknown
// users (Hasher).
//
// Limits beyond the algorithms' own: bcrypt reads at most 72 bytes and stops at a NUL
// byte, so a plaintext longer than 72 bytes or holding a NUL is never hashed and never
// matches (otherwise every password sharing its first 72 bytes would pass). Argon2id
// parameters read from a stored hash are range-checked, and the memory of concurrent
// computations is bounded process-wide, so neither a configuration nor a flood of
// unauthenticated requests can exhaust memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "quarn/modules.h"

namespace quarnauth {

class Comparer {
 public:
  virtual ~Comparer() = default;
  // Whether plaintext matches the stored hash; a mismatch is false without an error.
  virtual Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const = 0;
};

class Hasher {
 public:
  virtual ~Hasher() = default;
  // A fixed valid hash of the algorithm, compared in place of an unknown user's.
  virtual std::string FakeHash() const = 0;
  virtual Result<std::string> Hash(std::string_view plaintext) const = 0;
};

// Optional: refuses, at provisioning, a stored hash that the module could never check
// (malformed, or parameters out of range).
class StoredHashChecker {
 public:
  virtual ~StoredHashChecker() = default;
  virtual Error CheckStoredHash(std::string_view hashed) const = 0;
};

// bcrypt's input limit.
inline constexpr size_t kBcryptMaxPassword = 72;

class BcryptHash final : public quarn::Module, public Comparer, public Hasher, public StoredHashChecker {
 public:
  // Not serialised; 0 from JSON. Hash uses 14 when outside 4 to 31.
  int cost = 0;
  QUARN_JSON_FIELDS(BcryptHash)

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnauth.BcryptHash"; }

  Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const override;
  std::string FakeHash() const override;
  Result<std::string> Hash(std::string_view plaintext) const override;
  Error CheckStoredHash(std::string_view hashed) const override;
};

class Argon2idHash final : public quarn::Module, public Comparer, public Hasher, public StoredHashChecker {
 public:
  // None serialised; all zero in a module loaded from JSON.
  std::string salt;
  uint32_t time = 0;     // passes
  uint32_t memory = 0;   // KiB
  uint8_t threads = 0;   // parallelism
  uint32_t keyLen = 0;   // bytes
  QUARN_JSON_FIELDS(Argon2idHash)

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnauth.Argon2idHash"; }

  Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const override;
  std::string FakeHash() const override;
  Result<std::string> Hash(std::string_view plaintext) const override;
  Error CheckStoredHash(std::string_view hashed) const override;

  // The parameters of an encoded hash (keyLen = the decoded key's length) and its key.
  struct Decoded;
  static Result<Decoded> DecodeHash(std::string_view encoded);
};

struct Argon2idHash::Decoded {
  Argon2idHash params;
  std::string key;
};

// Ranges accepted for Argon2id parameters (stored hashes and hash-password flags).
inline constexpr uint32_t kArgon2MaxTime = 1024;
inline constexpr uint32_t kArgon2MaxMemoryKiB = 1u << 20;  // 1 GiB
inline constexpr uint32_t kArgon2MinKeyLen = 4;
inline constexpr uint32_t kArgon2MaxKeyLen = 1024;
inline constexpr size_t kArgon2MinSaltLen = 8;
inline constexpr size_t kArgon2MaxSaltLen = 1024;
// Every Argon2id computation of the process together uses at most this much memory;
// further ones wait for room.
inline constexpr uint64_t kArgon2MemoryBudgetKiB = 1u << 20;

// Argon2id parameters outside the ranges above give an error naming the parameter.
Error CheckArgon2Params(uint32_t time, uint32_t memory, uint32_t threads, uint32_t key_len, size_t salt_len);

// n bytes from the system's cryptographic random source.
Result<std::string> generateSalt(size_t n);

}  // namespace quarnauth
