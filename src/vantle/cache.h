#pragma once
// Cache: the in-memory store of certificates that every Config shares, keyed by chain
// hash, with an index from subject names to hashes, and the background maintenance
// task (renewal and OCSP checks). Records enter and leave as copies.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/context/context.h"
#include "platform/logger/logger.h"
#include "vantle/certificates.h"
#include "zorvex/acme/clock.h"

namespace vantle {

using Clock = zorvex::acme::Clock;
class Config;
using ConfigPtr = std::shared_ptr<Config>;
using ConfigGetter = std::function<Result<ConfigPtr>(const Certificate&)>;

struct CacheOptions {
  ConfigGetter GetConfigForCert;              // required
  timeutil::Duration OCSPCheckInterval;       // <= 0: 1 hour
  timeutil::Duration RenewCheckInterval;      // <= 0: 10 minutes
  int Capacity = 0;                           // 0: unlimited; < 0 stored as 0
  std::optional<logger::Logger> Logger;
  std::shared_ptr<Clock> clock;               // null: the system clock (maintenance timers, renewal decisions)
};

struct SubjectIssuer {
  std::string Subject;
  std::string IssuerKey;  // empty: any issuer
};

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  // Starts the maintenance task.
  static std::shared_ptr<Cache> NewCache(CacheOptions opts);
  ~Cache();

  void SetOptions(CacheOptions opts);
  CacheOptions Options() const;
  // Ends the maintenance task and waits for it.
  void Stop();

  void cacheCertificate(Certificate cert);
  void replaceCertificate(const Certificate& old_cert, Certificate new_cert);
  std::vector<Certificate> getAllMatchingCerts(const std::string& name) const;
  std::vector<Certificate> getAllCerts() const;
  Result<ConfigPtr> getConfig(const Certificate& cert) const;
  // Exact name first, then wildcard candidates from the left (*.b.c, *.*.c, ...).
  std::vector<Certificate> AllMatchingCertificates(std::string_view name) const;
  void RemoveManaged(const std::vector<SubjectIssuer>& subjects);
  void Remove(const std::vector<std::string>& hashes);
  size_t Size() const;

  // Caller holds mu_ for writing.
  void unsyncedCacheCertificate(Certificate cert);
  void removeCertificate(const Certificate& cert);

  const logger::Logger& logger() const { return logger_; }
  std::shared_ptr<Clock> clock() const;
  timeutil::Duration RenewCheckInterval() const;

  // One pass of each maintenance check (the timers call these).
  void RenewManagedCertificates(const context::Context& ctx);
  void updateOCSPStaples(const context::Context& ctx);

  mutable std::shared_mutex mu_;  // cache_, index_; taken before optionsMu_
  std::unordered_map<std::string, Certificate> cache_;
  std::unordered_map<std::string, std::vector<std::string>> index_;

 private:
  explicit Cache(logger::Logger l) : logger_(std::move(l)) {}
  void maintainAssets();

  mutable std::shared_mutex optionsMu_;
  CacheOptions options_;
  logger::Logger logger_;
  std::pair<context::Context, context::CancelFunc> stop_;
  std::thread maintenance_;
  std::once_flag stopped_;
};

}  // namespace vantle
