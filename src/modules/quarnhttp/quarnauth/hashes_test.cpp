/*
 * Checks the bcrypt and Argon2id modules directly, without a server. Tests make a hash with Hash
 * or build its text by hand, then pass it to Compare, which takes the parameters from that text
 * and not from its own object. So an object with zero fields can check hashes, while hashing with
 * Argon2id needs its fields set. A wrong password must come back as false without an error, and an
 * unusable stored hash as an error.
 */
#include "modules/quarnhttp/quarnauth/hashes.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/base64.h"

namespace quarnauth {
namespace {

// A small, fast Argon2id for tests that only need a valid hash.
Argon2idHash SmallArgon() {
  Argon2idHash h;
  h.time = 1;
  h.memory = 64;
  h.threads = 1;
  h.keyLen = 32;
  return h;
}

// The text lists memory, passes and parallelism in that order. The object that checks it has only
// zero fields, so Compare must read all three back from the text.
TEST(Argon2idHash, HashThenCompareWithDefaultParameters) {
  Argon2idHash h;
  h.time = 1;
  h.memory = 47104;
  h.threads = 1;
  h.keyLen = 32;
  Result<std::string> enc = h.Hash("s3cret");
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  EXPECT_TRUE(enc->starts_with("$argon2id$v=19$m=47104,t=1,p=1$")) << *enc;
  Argon2idHash fromJSON;  // all zero: only Compare and FakeHash
  Result<bool> ok = fromJSON.Compare(*enc, "s3cret");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  Result<bool> bad = fromJSON.Compare(*enc, "s3creT");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(*bad);
}

// Holds the computation against results made outside this code. The bcrypt text begins with $2y$,
// where Hash writes $2a$; the Argon2id text ends in 32 base64 characters, a key of 24 bytes (32 /
// 4 x 3).
TEST(PasswordHashes, HashesMadeByOtherToolsVerify) {
  struct Case {
    const char* name;
    const Comparer& cmp;
    const char* hash;
  };
  const Argon2idHash argon;
  const BcryptHash bcrypt;
  const Case cases[] = {
      // echo -n password | argon2 somesaltsalt -id -t 2 -k 1024 -p 2 -l 24 -e
      {"argon2", argon, "$argon2id$v=19$m=1024,t=2,p=2$c29tZXNhbHRzYWx0$uknI+0/3aPtas07wdkb4Pxeet2pZF7v4"},
      // htpasswd -nbB -C 4 user password
      {"htpasswd", bcrypt, "$2y$04$jVrUzFcqT3n0XSzQP1VOp.MSQ2NHezr8..3lA2HXkj69ujVq2u3De"},
  };
  for (const Case& c : cases) {
    Result<bool> ok = c.cmp.Compare(c.hash, "password");
    ASSERT_TRUE(ok.ok()) << c.name << ": " << ok.error().Message();
    EXPECT_TRUE(*ok) << c.name;
    Result<bool> bad = c.cmp.Compare(c.hash, "passwore");
    ASSERT_TRUE(bad.ok()) << c.name;
    EXPECT_FALSE(*bad) << c.name;
  }
}

// A full text has six parts around its dollar signs, counting the empty one in front. 256 does not
// fit the uint8_t of threads, and 4294967296 is one more than a uint32_t holds. Base64 must be
// unpadded, so the = after a 32-byte key fails. Leaving out v=, or m=, t= and p= together, is
// accepted.
TEST(Argon2idHash, DecodeHashErrors) {
  const std::string salt = text::Base64RawStdEncode("0123456789abcdef");
  const std::string key = text::Base64RawStdEncode(std::string(32, 'k'));
  struct Case {
    const char* name;
    std::string encoded;
    const char* want;  // empty: decodes
  } cases[] = {
      {"five parts", "$argon2id$v=19$m=64,t=1,p=1$" + salt, "invalid hash format"},
      {"argon2i variant", "$argon2i$v=19$m=64,t=1,p=1$" + salt + "$" + key, "unsupported variant: argon2i"},
      {"version 16", "$argon2id$v=16$m=64,t=1,p=1$" + salt + "$" + key, "incompatible version: 16"},
      {"version not a number", "$argon2id$v=x$m=64,t=1,p=1$" + salt + "$" + key, "invalid version: "},
      {"version without v=", "$argon2id$19$m=64,t=1,p=1$" + salt + "$" + key, ""},
      {"bare parameters", "$argon2id$v=19$64,1,1$" + salt + "$" + key, ""},
      {"two parameters", "$argon2id$v=19$m=64,t=1$" + salt + "$" + key, "invalid parameters"},
      {"parallelism 256", "$argon2id$v=19$m=64,t=1,p=256$" + salt + "$" + key, "invalid parallelism parameter: "},
      {"memory over 32 bits", "$argon2id$v=19$m=4294967296,t=1,p=1$" + salt + "$" + key, "invalid memory parameter: "},
      {"passes not a number", "$argon2id$v=19$m=64,t=x,p=1$" + salt + "$" + key, "invalid iterations parameter: "},
      {"padded key", "$argon2id$v=19$m=64,t=1,p=1$" + salt + "$" + text::Base64StdEncode(std::string(32, 'k')),
       "decode key: "},
      {"bad salt", "$argon2id$v=19$m=64,t=1,p=1$!!$" + key, "decode salt: "},
  };
  for (const Case& c : cases) {
    Result<Argon2idHash::Decoded> d = Argon2idHash::DecodeHash(c.encoded);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(d.ok()) << c.name << ": " << d.error().Message();
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_TRUE(d.error().Message().starts_with(c.want)) << c.name << ": " << d.error().Message();
    }
  }
}

// The text has no field for the key length, so keyLen is the length of the decoded key. Compare
// must compute those 16 bytes; 32 could never equal them.
TEST(Argon2idHash, KeyLengthComesFromTheStoredHash) {
  Argon2idHash h = SmallArgon();
  h.keyLen = 16;
  Result<std::string> enc = h.Hash("pw");
  ASSERT_TRUE(enc.ok());
  Result<Argon2idHash::Decoded> d = Argon2idHash::DecodeHash(*enc);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->params.keyLen, 16u);
  Argon2idHash other = SmallArgon();  // keyLen 32: plays no part in Compare
  Result<bool> ok = other.Compare(*enc, "pw");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
}

// These texts are well formed, so the range check refuses them and not the decoder: 100000 passes
// exceed 1024, 4194304 KiB exceed 1048576, and the salt 1234 has 4 bytes where 8 are needed. The
// message must give the parameter and its value.
TEST(Argon2idHash, ParametersOutOfRangeAreRefused) {
  const std::string salt = text::Base64RawStdEncode("0123456789abcdef");
  const std::string key = text::Base64RawStdEncode(std::string(32, 'k'));
  struct Case {
    const char* name;
    std::string params;
    std::string salt;
    const char* want;
  } cases[] = {
      {"zero passes", "m=64,t=0,p=1", salt, "time (passes) 0"},
      {"too many passes", "m=64,t=100000,p=1", salt, "time (passes) 100000"},
      {"zero parallelism", "m=64,t=1,p=0", salt, "parallelism 0"},
      {"memory of 4 GiB", "m=4194304,t=1,p=1", salt, "memory 4194304 KiB"},
      {"short salt", "m=64,t=1,p=1", text::Base64RawStdEncode("1234"), "salt length 4"},
  };
  for (const Case& c : cases) {
    const std::string enc = "$argon2id$v=19$" + c.params + "$" + c.salt + "$" + key;
    Error err = Argon2idHash{}.CheckStoredHash(enc);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
    // Compare refuses them too, before any memory is taken.
    Result<bool> r = Argon2idHash{}.Compare(enc, "pw");
    EXPECT_FALSE(r.ok()) << c.name;
  }
  Argon2idHash h = SmallArgon();
  h.time = 0;
  EXPECT_FALSE(h.Hash("pw").ok());
  h = SmallArgon();
  h.threads = 0;
  EXPECT_FALSE(h.Hash("pw").ok());
}

// Compare gets m=3 from the text and must raise it just as Hash did. With another amount of memory
// the key would differ and the right password would fail.
TEST(Argon2idHash, MemoryBelowEightTimesParallelismIsRaised) {
  Argon2idHash h = SmallArgon();
  h.memory = 3;  // computed with 8 x 2 KiB; the text keeps 3
  h.threads = 2;
  Result<std::string> enc = h.Hash("pw");
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  EXPECT_NE(enc->find("$m=3,t=1,p=2$"), std::string::npos);
  Result<bool> ok = Argon2idHash{}.Compare(*enc, "pw");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
}

// FakeHash does not depend on the fields, which are zero here. The 97 characters fit a prefix of
// 31, a 16-byte salt in 22, a dollar sign and a 32-byte key in 43.
TEST(Argon2idHash, FakeHashIsValidWithTheCommandDefaults) {
  Argon2idHash h;
  std::string fake = h.FakeHash();
  EXPECT_EQ(fake.size(), 97u);
  EXPECT_TRUE(fake.starts_with("$argon2id$v=19$m=47104,t=1,p=1$"));
  EXPECT_FALSE(h.CheckStoredHash(fake));
  Result<bool> r = h.Compare(fake, "anything");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

// The prefix takes 7 characters, the salt 22 and the digest 31, which makes 60. An object of cost
// 0 can check the hash because the cost stands in the text.
TEST(BcryptHash, HashAndCompare) {
  BcryptHash h;
  h.cost = 4;
  Result<std::string> enc = h.Hash("hunter2");
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  EXPECT_TRUE(enc->starts_with("$2a$04$")) << *enc;
  EXPECT_EQ(enc->size(), 60u);
  Result<bool> ok = BcryptHash{}.Compare(*enc, "hunter2");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  Result<bool> bad = BcryptHash{}.Compare(*enc, "hunter3");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(*bad);
}

// 3 and 32 lie just outside 4 to 31. A hash of cost 14 takes 1024 times the work of cost 4, so
// further cases here are slow.
TEST(BcryptHash, CostOutsideTheRangeFallsBackTo14) {
  for (int cost : {3, 32}) {
    BcryptHash h;
    h.cost = cost;
    Result<std::string> enc = h.Hash("pw");
    ASSERT_TRUE(enc.ok());
    EXPECT_TRUE(enc->starts_with("$2a$14$")) << cost << ": " << *enc;
  }
  BcryptHash h;
  h.cost = 10;
  Result<std::string> enc = h.Hash("pw");
  ASSERT_TRUE(enc.ok());
  EXPECT_TRUE(enc->starts_with("$2a$10$"));
}

// The methods answer differently: Hash returns an error for such a password, while Compare returns
// false without one, like any other mismatch.
TEST(BcryptHash, OnlyWholePasswordsAreHashedOrMatched) {
  BcryptHash h;
  h.cost = 4;
  Result<std::string> long_pw = h.Hash(std::string(73, 'a'));
  ASSERT_FALSE(long_pw.ok());
  EXPECT_EQ(long_pw.error().Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_FALSE(h.Hash(std::string("ab\0cd", 5)).ok());

  // A 72-byte password matches itself; a longer one with the same first 72 bytes (which
  // bcrypt alone would accept) never does, nor one cut short by a NUL.
  const std::string pw72(72, 'p');
  Result<std::string> enc = h.Hash(pw72);
  ASSERT_TRUE(enc.ok());
  Result<bool> same = h.Compare(*enc, pw72);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
  Result<bool> longer = h.Compare(*enc, pw72 + "extra");
  ASSERT_TRUE(longer.ok());
  EXPECT_FALSE(*longer);
  // A C string function would see just ab in the 5-byte password below, so the two would match if
  // the NUL were ignored.
  Result<std::string> short_enc = h.Hash("ab");
  ASSERT_TRUE(short_enc.ok());
  Result<bool> nul = h.Compare(*short_enc, std::string("ab\0cd", 5));
  ASSERT_TRUE(nul.ok());
  EXPECT_FALSE(*nul);
}

TEST(BcryptHash, MalformedStoredHashes) {
  // 7 characters and 53 more make the full 60, so variants of this length get past the length
  // check and fail at the check they are meant for.
  const std::string good = "$2a$04$" + std::string(53, 'a');
  struct Case {
    const char* name;
    std::string hash;
    const char* want;
  } cases[] = {
      {"too short", "$2a$04$abc", "too short"},
      {"no dollar", "x" + good.substr(1), "must start with '$'"},
      {"version 3", "$3a$04$" + std::string(53, 'a'), "version '3'"},
      {"unknown minor", "$2c$04$" + std::string(53, 'a'), "unknown version"},
      {"cost 3", "$2a$03$" + std::string(53, 'a'), "cost 3"},
      {"bad characters", "$2a$04$" + std::string(52, 'a') + "!", "malformed"},
  };
  for (const Case& c : cases) {
    Result<bool> r = BcryptHash{}.Compare(c.hash, "pw");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

TEST(BcryptHash, FakeHashIsAValidCost14Hash) {
  BcryptHash h;
  std::string fake = h.FakeHash();
  EXPECT_EQ(fake.size(), 60u);
  EXPECT_TRUE(fake.starts_with("$2a$14$"));
  EXPECT_FALSE(h.CheckStoredHash(fake));
  EXPECT_EQ(h.FakeHash(), fake);
}

}  // namespace
}  // namespace quarnauth
