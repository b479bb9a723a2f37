// An in-memory map whose entries expire after a lifetime, with an optional
// background thread that removes expired entries at a fixed interval.
//
// A lifetime of zero or less means that entries never expire; an interval
// of zero or less starts no clean-up thread. An expired entry is never
// returned, whether or not the clean-up has removed it yet. The clock can be
// replaced, so expiry can be shown without waiting.
//
// Thread-safety: every operation may be called from any thread. Lookups take
// the lock shared, changes and clean-up passes take it exclusively. The
// destructor stops the clean-up thread and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/types/duration.h"

namespace tarn::sync {

template <typename K, typename V>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  ExpiringCache(Duration defaultLifetime, Duration cleanupInterval, NowFn now = {})
      : lifetime_(defaultLifetime), now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {
    if (cleanupInterval > Duration(0)) {
      cleaner_ = std::thread([this, interval = capped(cleanupInterval)] { cleanLoop(interval); });
    }
  }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;
  ~ExpiringCache() { Stop(); }

  // Stores `value` under `key` with the default lifetime, replacing any entry.
  void Set(const K& key, V value) { Set(key, std::move(value), lifetime_); }
  // Stores `value` under `key` with its own lifetime (<= 0: never expires).
  void Set(const K& key, V value, Duration lifetime) {
    std::optional<Clock::time_point> expires;
    if (lifetime > Duration(0)) expires = now_() + capped(lifetime);
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), expires});
  }
  // The value under `key`, unless absent or expired.
  std::optional<V> Get(const K& key) const {
    auto now = now_();
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }
  // Removes the entry under `key`, if any.
  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    entries_.erase(key);
  }
  // Removes every entry.
  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }
  // Removes the expired entries now; gives how many were removed.
  size_t DeleteExpired() {
    auto now = now_();
    std::unique_lock lock(mu_);
    return std::erase_if(entries_, [&](const auto& e) { return expired(e.second, now); });
  }
  // The number of entries held, expired ones included until removed.
  size_t Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }
  bool CleanerRunning() const { return cleaner_.joinable(); }

  // Stops the clean-up thread and waits for it; later calls do nothing.
  void Stop() {
    {
      std::lock_guard lock(stopMu_);
      stopping_ = true;
    }
    stopCv_.notify_all();
    if (cleaner_.joinable()) cleaner_.join();
  }

 private:
  struct Entry {
    V value;
    std::optional<Clock::time_point> expires;
  };

  // Keeps time arithmetic clear of overflow: anything beyond a century is as
  // good as forever.
  static Clock::duration capped(Duration d) {
    constexpr auto century = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 100));
    auto c = std::chrono::duration_cast<Clock::duration>(d.Chrono());
    return c > century ? century : c;
  }

  static bool expired(const Entry& e, Clock::time_point now) { return e.expires && *e.expires <= now; }

  void cleanLoop(Clock::duration interval) {
    std::unique_lock lock(stopMu_);
    while (!stopping_) {
      if (stopCv_.wait_for(lock, interval, [this] { return stopping_; })) break;
      lock.unlock();
      DeleteExpired();
      lock.lock();
    }
  }

  Duration lifetime_;
  NowFn now_;
  mutable std::shared_mutex mu_;
  std::map<K, Entry> entries_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread cleaner_;
};

}  // namespace tarn::sync
