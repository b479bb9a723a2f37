/*
 * Tests ExpiringCache against a clock the test moves: entries expire once the default lifetime has
 * passed, renew when set again, and never expire when the lifetime is zero or negative. Expired
 * entries still count in Size until DeleteExpired or the background cleaner removes them. The
 * second constructor argument is the cleaner's interval, and zero starts no cleaner thread. The
 * ManualClock shares its counter with the NowFn handed to the cache, so each advance is seen by
 * the cache at once.
 */
#include "core/sync/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarn::sync {
namespace {

using Cache = ExpiringCache<std::string, int>;

// A clock the test moves by hand.
struct ManualClock {
  // The counter sits behind a shared_ptr so the lambda from fn() keeps it alive and sees later
  // advances even if the ManualClock itself is copied or destroyed.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  Cache::NowFn fn() const {
    return [ns = ns] { return Cache::Clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  void advance(Duration d) { *ns += d.Nanoseconds(); }
};

TEST(ExpiringCache, EntriesExpireAfterTheDefaultLifetime) {
  ManualClock clock;
  Cache cache(Minute, Duration(0), clock.fn());
  cache.Set("a", 1);
  // At 59 s of a 60 s lifetime the entry is still there; one more second reaches the full lifetime
  // and it is gone, so expiry happens at the lifetime itself, not after it.
  clock.advance(Duration(59'000'000'000));
  EXPECT_EQ(cache.Get("a"), 1);
  clock.advance(Second);
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  // An expired entry is still held until removed.
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.DeleteExpired(), 1u);
  EXPECT_EQ(cache.Size(), 0u);

  // Replacing an entry renews it.
  cache.Set("b", 2);
  clock.advance(Duration(40'000'000'000));
  // Setting again at 40 s restarts the lifetime: at 80 s the entry is only 40 s old and still
  // returned.
  cache.Set("b", 3);
  clock.advance(Duration(40'000'000'000));
  EXPECT_EQ(cache.Get("b"), 3);
}

TEST(ExpiringCache, ZeroOrNegativeLifetimeNeverExpires) {
  // Both a zero and a negative lifetime mean no expiry, even three hours later.
  for (Duration lifetime : {Duration(0), Duration(-5)}) {
    ManualClock clock;
    Cache cache(lifetime, Duration(0), clock.fn());
    cache.Set("k", 7);
    clock.advance(Hour + Hour + Hour);
    EXPECT_EQ(cache.Get("k"), 7);
    EXPECT_EQ(cache.DeleteExpired(), 0u);
  }
}

TEST(ExpiringCache, DeleteAndClear) {
  Cache cache(Minute, Duration(0));
  EXPECT_FALSE(cache.CleanerRunning());
  cache.Set("a", 1);
  cache.Set("b", 2);
  cache.Delete("a");
  cache.Delete("missing");
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Get("b"), 2);
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ExpiringCache, CleanupThreadRemovesExpiredEntriesAndStopsCleanly) {
  ManualClock clock;
  auto cache = std::make_unique<Cache>(Second, Duration(1'000'000), clock.fn());
  EXPECT_TRUE(cache->CleanerRunning());
  cache->Set("old", 1);
  // A per-entry lifetime of zero overrides the one-second default, so only "old" expires.
  cache->Set("forever", 2, Duration(0));
  clock.advance(Minute);
  // The clean-up runs every millisecond; wait for it a bounded while.
  for (int i = 0; i < 5000 && cache->Size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cache->Size(), 1u);
  EXPECT_EQ(cache->Get("forever"), 2);
  cache->Stop();
  EXPECT_FALSE(cache->CleanerRunning());
  cache.reset();  // a second stop from the destructor is harmless

  // A long interval does not hold up destruction.
  Cache slow(Second, Hour);
  EXPECT_TRUE(slow.CleanerRunning());
}

TEST(ExpiringCache, ConcurrentUseIsSafe) {
  // Duration(100'000) is a 100 µs cleaner interval, so the cleaner runs alongside the four
  // threads.
  Cache cache(Minute, Duration(100'000));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // (i + t) % 50 gives keys 0 to 49 shared by all threads, so they contend on the same
        // entries and Size can never exceed 50.
        std::string key = std::to_string((i + t) % 50);
        cache.Set(key, i);
        (void)cache.Get(key);
        if (i % 97 == 0) cache.Delete(key);
        if (i % 499 == 0) cache.Clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.Size(), 50u);
}

}  // namespace
}  // namespace tarn::sync
