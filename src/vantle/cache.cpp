/*
 * Keeps certificates in memory by hash, with an index from subject name to hashes for lookup, and
 * runs a maintenance thread over them for the life of the cache. mu_ guards cache_ and index_,
 * which must change together: each hash in the index has to exist in the cache. optionsMu_ guards
 * the options and may be taken while mu_ is held, so never take them the other way round. Lookups
 * hand out copies, which callers use without a lock and which do not follow later changes.
 */
#include "vantle/cache.h"

#include <cstdio>
#include <random>

#include "platform/errors/errorf.h"
#include "vantle/config.h"
#include "vantle/log.h"
#include "vantle/subjects.h"

namespace vantle {
namespace {

constexpr timeutil::Duration kDefaultOCSPCheckInterval = timeutil::Hour;
constexpr timeutil::Duration kDefaultRenewCheckInterval = timeutil::Minute * 10;

CacheOptions WithDefaults(CacheOptions o) {
  // Zero and negative intervals both mean unset.
  if (o.OCSPCheckInterval <= timeutil::Duration()) o.OCSPCheckInterval = kDefaultOCSPCheckInterval;
  if (o.RenewCheckInterval <= timeutil::Duration()) o.RenewCheckInterval = kDefaultRenewCheckInterval;
  // Zero stands for no limit, and a negative capacity is treated alike.
  if (o.Capacity < 0) o.Capacity = 0;
  if (!o.clock) o.clock = zorvex::acme::SystemClock();
  return o;
}

void RequireGetter(const CacheOptions& o) {
  if (!o.GetConfigForCert) {
    DefaultLogger().Fatal("cache must be initialized with a GetConfigForCert callback");
  }
}

std::string PtrText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

std::shared_ptr<Cache> Cache::NewCache(CacheOptions opts) {
  RequireGetter(opts);
  // The logger is fixed here; a Logger passed to SetOptions later does not replace it.
  std::shared_ptr<Cache> c(new Cache(opts.Logger ? *opts.Logger : DefaultLogger()));
  c->SetOptions(std::move(opts));
  // Set before the thread starts, so the thread cannot see it half assigned.
  c->stop_ = context::WithCancel(context::Background());
  // The thread gets a raw pointer: a shared one would keep the cache alive, and the destructor
  // that stops the thread would not run. Stop joins the thread before the members go away.
  c->maintenance_ = std::thread([raw = c.get()] { raw->maintainAssets(); });
  return c;
}

Cache::~Cache() { Stop(); }

void Cache::Stop() {
  // Repeated calls do nothing, and a concurrent one waits until the join is done. The maintenance
  // thread must not call Stop, as it cannot join itself.
  std::call_once(stopped_, [this] {
    if (stop_.second) stop_.second();
    if (maintenance_.joinable()) maintenance_.join();
  });
}

void Cache::SetOptions(CacheOptions opts) {
  RequireGetter(opts);
  std::unique_lock lock(optionsMu_);
  // The options are replaced as a whole: a field left unset gets its default, not its former
  // value.
  options_ = WithDefaults(std::move(opts));
}

CacheOptions Cache::Options() const {
  std::shared_lock lock(optionsMu_);
  return options_;
}

std::shared_ptr<Clock> Cache::clock() const {
  std::shared_lock lock(optionsMu_);
  return options_.clock;
}

timeutil::Duration Cache::RenewCheckInterval() const {
  std::shared_lock lock(optionsMu_);
  return options_.RenewCheckInterval;
}

void Cache::cacheCertificate(Certificate cert) {
  std::unique_lock lock(mu_);
  unsyncedCacheCertificate(std::move(cert));
}

// The caller must hold mu_ exclusively. A known hash only gains the tags it lacks; the rest of the
// cached entry stays as it is.
void Cache::unsyncedCacheCertificate(Certificate cert) {
  if (auto it = cache_.find(cert.hash); it != cache_.end()) {
    for (const std::string& tag : cert.Tags) {
      if (!it->second.HasTag(tag)) it->second.Tags.push_back(tag);
    }
    if (logger_.Enabled(logger::Level::kDebug)) {
      logger_.Debug(cert.Tags.empty() ? "certificate already cached"
                                      : "certificate already cached; appended any missing tags to cert",
                    logger::Strings("subjects", cert.Names), logger::Bool("managed", cert.managed),
                    logger::String("issuer_key", cert.issuerKey), logger::String("hash", cert.hash),
                    logger::Strings("tags", cert.Tags));
    }
    return;
  }
  int capacity;
  {
    std::shared_lock lock(optionsMu_);
    capacity = options_.Capacity;
  }
  // Makes room by evicting the first managed certificate at or after a random position in the
  // map's order. With 4 entries and r = 2, an unmanaged one at position 2 is passed over and a
  // managed one at 3 goes. Unmanaged certificates are never evicted, so the cache can grow past
  // its capacity.
  if (capacity > 0 && cache_.size() >= static_cast<size_t>(capacity)) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const size_t r = std::uniform_int_distribution<size_t>(0, cache_.size() - 1)(rng);
    size_t pos = 0;
    for (auto& [hash, c] : cache_) {
      if (pos++ >= r && c.managed) {
        logger_.Debug("cache full; evicting random certificate", logger::Strings("removing_subjects", c.Names),
                      logger::String("removing_hash", hash), logger::Strings("inserting_subjects", cert.Names),
                      logger::String("inserting_hash", cert.hash));
        // A copy, because removeCertificate still reads its argument after erasing the entry that
        // c refers to.
        Certificate victim = c;
        removeCertificate(victim);
        // Needed for more than speed: the removal has invalidated the loop's iterator.
        break;
      }
    }
  }
  for (const std::string& name : cert.Names) index_[name].push_back(cert.hash);
  if (logger_.Enabled(logger::Level::kDebug)) {
    logger_.Debug("added certificate to cache", logger::Strings("subjects", cert.Names),
                  logger::Bool("managed", cert.managed), logger::String("issuer_key", cert.issuerKey),
                  logger::String("hash", cert.hash), logger::Int("cache_size", cache_.size() + 1),
                  logger::Int("cache_capacity", capacity));
  }
  // Taken out before cert is moved, so the key does not depend on a moved-from object.
  std::string hash = cert.hash;
  cache_.insert_or_assign(std::move(hash), std::move(cert));
}

// Needs mu_ held exclusively and an argument that is not a reference into cache_. The index is
// cleaned by the Names of that argument, so they must match those cached.
void Cache::removeCertificate(const Certificate& cert) {
  for (const std::string& name : cert.Names) {
    auto it = index_.find(name);
    if (it == index_.end()) continue;
    std::erase(it->second, cert.hash);
    // Drops a name with its last hash, so that index_ does not fill up with empty lists.
    if (it->second.empty()) index_.erase(it);
  }
  cache_.erase(cert.hash);
  if (logger_.Enabled(logger::Level::kDebug)) {
    logger_.Debug("removed certificate from cache", logger::Strings("subjects", cert.Names),
                  logger::Bool("managed", cert.managed), logger::String("issuer_key", cert.issuerKey),
                  logger::String("hash", cert.hash), logger::Int("cache_size", cache_.size()));
  }
}

void Cache::replaceCertificate(const Certificate& old_cert, Certificate new_cert) {
  // Names and expiry are saved for the log line, which is written after new_cert has been moved
  // and the lock released.
  std::vector<std::string> names = new_cert.Names;
  const timeutil::Time exp = new_cert.ExpiresAt();
  {
    std::unique_lock lock(mu_);
    // Removal and insertion share one lock, so no reader finds the name without a certificate in
    // between.
    removeCertificate(old_cert);
    unsyncedCacheCertificate(std::move(new_cert));
  }
  logger_.Info("replaced certificate in cache", logger::Strings("subjects", names),
               logger::String("new_expiration", exp.String()));
}

std::vector<Certificate> Cache::getAllMatchingCerts(const std::string& name) const {
  std::shared_lock lock(mu_);
  std::vector<Certificate> out;
  auto it = index_.find(name);
  if (it == index_.end()) return out;
  out.reserve(it->second.size());
  // at() relies on index_ and cache_ agreeing; a stray hash would throw std::out_of_range.
  for (const std::string& hash : it->second) out.push_back(cache_.at(hash));
  return out;
}

std::vector<Certificate> Cache::getAllCerts() const {
  std::shared_lock lock(mu_);
  std::vector<Certificate> out;
  out.reserve(cache_.size());
  for (const auto& [_, c] : cache_) out.push_back(c);
  return out;
}

size_t Cache::Size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

Result<ConfigPtr> Cache::getConfig(const Certificate& cert) const {
  ConfigGetter getter;
  {
    std::shared_lock lock(optionsMu_);
    // The callback is copied and run without the lock, so it may read or set this cache's options
    // without deadlock.
    getter = options_.GetConfigForCert;
  }
  auto cfg = getter(cert);
  if (!cfg.ok()) return cfg.error();
  if (!*cfg) return Errorf("no configuration associated with certificate: %v;", cert.Names);
  if (!(*cfg)->certCache()) {
    return Errorf("config returned for certificate %v has nil cache; expected %s (this one)", cert.Names,
                  PtrText(this));
  }
  // Compared by address: a config tied to another cache is refused even if that cache holds the
  // same certificates.
  if ((*cfg)->certCache().get() != this) {
    return Errorf("config returned for certificate %v is not nil and points to different cache; got %s, expected %s "
                  "(this one)",
                  cert.Names, PtrText((*cfg)->certCache().get()), PtrText(this));
  }
  return *cfg;
}

std::vector<Certificate> Cache::AllMatchingCertificates(std::string_view name) const {
  std::vector<Certificate> out = getAllMatchingCerts(std::string(name));
  // Exact matches come first. Each lookup locks on its own, so the result is not one snapshot, and
  // a certificate indexed under several of these names appears several times.
  for (const std::string& candidate : WildcardCandidates(name)) {
    std::vector<Certificate> more = getAllMatchingCerts(candidate);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

void Cache::RemoveManaged(const std::vector<SubjectIssuer>& subjects) {
  std::vector<std::string> hashes;
  for (const SubjectIssuer& s : subjects) {
    for (const Certificate& c : getAllMatchingCerts(s.Subject)) {
      // An empty IssuerKey matches any issuer. The subject is looked up literally, without
      // wildcard candidates.
      if (c.managed && (s.IssuerKey.empty() || c.issuerKey == s.IssuerKey)) hashes.push_back(c.hash);
    }
  }
  Remove(hashes);
}

void Cache::Remove(const std::vector<std::string>& hashes) {
  std::unique_lock lock(mu_);
  for (const std::string& h : hashes) {
    auto it = cache_.find(h);
    // Unknown hashes are skipped, which also covers one that RemoveManaged collected twice.
    if (it == cache_.end()) continue;
    Certificate c = it->second;
    removeCertificate(c);
  }
}

}  // namespace vantle
