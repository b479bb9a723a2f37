/*
 * Holds the process-wide storage cache behind a mutex-guarded pointer. InitCache swaps in a cache
 * built from given settings, and storageCache builds one from the environment on first use when
 * none exists. Storage::updateCache stores one shared read-only copy of a record under its ID
 * text, its name and any extra keys, while deleteFromCacheByIDOrName resolves either key to the
 * record and drops its ID and name entries.
 */
#include "storage/cache.h"
#include "storage/persistence.h"

#include <mutex>

namespace tarn::storage {

namespace {

// Guards only the theCache pointer; the cache's own entries are left to ExpiringCache.
std::mutex cacheMu;
// Lives to the end of the process; its destructor stops the clean-up thread.
std::unique_ptr<StorageCache> theCache;

}  // namespace

CacheSettings CacheSettingsFromEnv() {
  CacheSettings s;
  s.expires = DurationFromEnv("STORAGE_CACHE_EXPIRES", kDefaultCacheExpires);
  s.cleanup = DurationFromEnv("STORAGE_CACHE_CLEANUP", kDefaultCacheCleanup);
  return s;
}

void InitCache() {
  InitCache(CacheSettingsFromEnv());
}

void InitCache(const CacheSettings& settings, StorageCache::NowFn now) {
  // Built before taking the lock, so starting the new cache never holds the mutex.
  auto fresh = std::make_unique<StorageCache>(settings.expires, settings.cleanup, std::move(now));
  std::unique_ptr<StorageCache> old;
  {
    std::lock_guard lock(cacheMu);
    old = std::move(theCache);
    theCache = std::move(fresh);
  }
  // `old` stops its thread here, outside the lock.
}

// The returned reference outlives the lock and stays valid only until InitCache replaces the
// cache.
StorageCache& storageCache() {
  std::lock_guard lock(cacheMu);
  if (!theCache) {
    CacheSettings s = CacheSettingsFromEnv();
    theCache = std::make_unique<StorageCache>(s.expires, s.cleanup);
  }
  return *theCache;
}

void Storage::updateCache(std::initializer_list<std::string_view> extraKeys) const {
  // One copy is shared by every key, so all lookups see the same snapshot; SetDefault adds
  // "default" through extraKeys.
  auto copy = std::make_shared<const Storage>(*this);
  auto& cache = storageCache();
  cache.Set(ID.String(), copy);
  cache.Set(Name, copy);
  for (auto key : extraKeys) cache.Set(std::string(key), copy);
}

void deleteFromCacheByIDOrName(std::string_view idOrName) {
  auto& cache = storageCache();
  auto found = cache.Get(std::string(idOrName));
  if (!found || !*found) return;
  // Only the ID and name entries are dropped; extra keys such as "default" stay until they expire.
  cache.Delete((*found)->ID.String());
  cache.Delete((*found)->Name);
}

}  // namespace tarn::storage
