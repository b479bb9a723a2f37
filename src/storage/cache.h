// The process-wide cache of storages, `storageCache`: recently saved
// records by ID text, by name, and under "default" for the default storage.
//
// It is created at start-up (InitCache) with the entry lifetime from
// STORAGE_CACHE_EXPIRES (default 15 minutes; zero or less: never expire) and
// the clean-up interval from STORAGE_CACHE_CLEANUP (default 30 minutes; zero
// or less: no clean-up thread), both read in either duration text form.
//
// Thread-safety: the cache is safe for concurrent use. InitCache replaces
// the cache and must only run while nothing else uses it (start-up, tests).
#pragma once

#include <memory>
#include <string>

#include "core/sync/expiring_cache.h"
#include "storage/storage.h"

namespace tarn::storage {

using StorageCache = sync::ExpiringCache<std::string, std::shared_ptr<const Storage>>;

inline constexpr Duration kDefaultCacheExpires = Duration(15LL * 60 * 1'000'000'000);
inline constexpr Duration kDefaultCacheCleanup = Duration(30LL * 60 * 1'000'000'000);

struct CacheSettings {
  Duration expires = kDefaultCacheExpires;
  Duration cleanup = kDefaultCacheCleanup;
};

// The settings from STORAGE_CACHE_EXPIRES and STORAGE_CACHE_CLEANUP; unset,
// empty or unreadable values give the defaults.
CacheSettings CacheSettingsFromEnv();

// Creates the cache from the environment and starts its clean-up thread.
void InitCache();
// Creates the cache with the given settings and clock (tests).
void InitCache(const CacheSettings& settings, StorageCache::NowFn now = {});

// The process-wide cache; created from the environment on first use when
// InitCache has not run.
StorageCache& storageCache();

}  // namespace tarn::storage
