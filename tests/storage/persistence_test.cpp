/*
 * Checks how storage records are written to and read from the key-value store and how the
 * process-wide storage cache follows them. A record lives in a hash under config:storages:<id>,
 * with lowercased index keys for name and provider that end in the identifier. The default's
 * identifier is held apart under its own key. Saves, updates and deletes keep the store, those
 * indexes and the cache entries by identifier, name and "default" in step. The fixture replaces
 * the cache before each test, and the last tests cover the cache's settings and expiry with an
 * injected clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "db/connection.h"
#include "db/db_fixture.h"
#include "storage/cache.h"
#include "storage/persistence.h"
#include "storage/storage.h"

namespace tarn::storage {
namespace {

using db::testing::IdOf;
using db::testing::WhatOf;

// Each call gets a new identifier; the two-minute purge delay and the single config entry let a
// read-back show that both survive.
Storage make(std::string name, std::string provider, bool isDefault = false) {
  Storage s;
  s.ID = Uuid::New();
  s.Name = std::move(name);
  s.Provider = std::move(provider);
  s.Default = isDefault;
  s.PurgeDelay = Duration(120'000'000'000);
  s.Config = std::map<std::string, std::string>{{"bucket", "b1"}};
  return s;
}

// The hash key a saved storage is kept under.
std::string key(const Storage& s) {
  return "config:storages:" + s.ID.String();
}

class StoragePersistence : public db::testing::DbTest {
 protected:
  void SetUp() override {
    // The database fixture is set up first; cache entries then live fifteen minutes, longer than
    // any test, so nothing expires mid-test.
    DbTest::SetUp();
    // A fresh cache for every test, without clean-up thread.
    InitCache(CacheSettings{Duration(15LL * 60 * 1'000'000'000), Duration(0)});
  }
  // Looks an entry up by identifier, name or "default", the keys updateCache writes.
  bool cached(const std::string& k) { return storageCache().Get(k).has_value(); }
};

TEST_F(StoragePersistence, SavingTheDefaultWritesHashIndexesDefaultKeyAndCache) {
  Storage s = make("Media", "S3", true);
  Err saved = s.Save(conn_);
  ASSERT_EQ(saved, nullptr) << saved->Text() << "\n" << logs_.Plain();

  auto hash = raw_->HGetAll(key(s));
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(hash.count("Default"), 0u);  // the flag is kept apart
  const std::string id = s.ID.String();
  // Index keys carry the lowercased name and provider, so "Media" and "S3" appear as media and s3.
  EXPECT_EQ(raw_->Keys("index:*"), (std::vector<std::string>{"index:config:storages:name:media:" + id,
                                                             "index:config:storages:provider:s3:" + id}));
  auto [text, err] = conn_.GetStringValue(kDefaultStorageKey);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, id);
  EXPECT_TRUE(cached(id));
  // Cached under the name as given, unlike the lowercased index.
  EXPECT_TRUE(cached("Media"));
  EXPECT_TRUE(cached("default"));
  // Entries of one update share one copy.
  EXPECT_EQ(storageCache().Get(id)->get(), storageCache().Get("default")->get());

  // The cache answers: the store is not read.
  ASSERT_EQ(conn_.DeleteKey(kDefaultStorageKey), nullptr);
  auto [found, ferr] = FindDefaultID(conn_);
  ASSERT_EQ(ferr, nullptr);
  EXPECT_EQ(found, s.ID);

  // The record read back holds what was saved.
  Storage back;
  ASSERT_EQ(conn_.GetStructuredValue("config", id, back), nullptr);
  EXPECT_EQ(back.Name, "Media");
  EXPECT_EQ(back.PurgeDelay, s.PurgeDelay);
  EXPECT_EQ(back.Config, s.Config);
  // Default reads back false because the flag lives only in the default key, not in the hash.
  EXPECT_FALSE(back.Default);
}

// Creating a default empties the whole cache, dropping even the unrelated entry; a non-default
// create adds nothing and leaves the default key alone.
TEST_F(StoragePersistence, CreateOfADefaultClearsTheCacheAndPlainSavesLeaveItAlone) {
  Storage other = make("Other", "gcs");
  other.updateCache();
  Storage s = make("Media", "S3", true);
  ASSERT_EQ(s.Create(conn_), nullptr);
  EXPECT_EQ(storageCache().Size(), 0u);

  Storage plain = make("Plain", "gcs");
  ASSERT_EQ(plain.Create(conn_), nullptr);
  EXPECT_EQ(storageCache().Size(), 0u);
  EXPECT_EQ(raw_->Get(kDefaultStorageKey.data()).find(plain.ID.String()), std::string::npos);
}

TEST_F(StoragePersistence, EmptyIndexedFieldsCannotBeSaved) {
  // One storage without a name and one without a provider; both are refused before anything
  // reaches the store or the cache.
  for (Storage s : {make("", "S3", true), make("Named", "", true)}) {
    Err err = s.Save(conn_);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(raw_->Keys().empty());  // neither hash nor default key
    EXPECT_EQ(storageCache().Size(), 0u);
  }
}

TEST_F(StoragePersistence, FindDefaultChoosesAStoredStorageOnceWhenNoneIsRecorded) {
  Storage a = make("A", "S3"), b = make("B", "S3");
  ASSERT_EQ(a.Save(conn_), nullptr);
  ASSERT_EQ(b.Save(conn_), nullptr);
  // With two stored and none recorded either may be chosen; the choice is written to the default
  // key, so the second call returns the same one.
  auto [first, err] = FindDefaultID(conn_);
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(first == a.ID || first == b.ID);
  EXPECT_EQ(raw_->Get(std::string(kDefaultStorageKey)).find(first.String()) != std::string::npos, true);
  auto [second, err2] = FindDefaultID(conn_);
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(second, first);
  // It never fills the cache.
  EXPECT_FALSE(cached("default"));
}

TEST_F(StoragePersistence, FindDefaultFailures) {
  // An empty store gives a nil identifier and not-found for "default".
  auto [none, err] = FindDefaultID(conn_);
  EXPECT_TRUE(none.IsNil());
  EXPECT_EQ(IdOf(err), "error.notfound");
  EXPECT_EQ(WhatOf(err), "default");

  // An unparsable value is an invalid argument, with the parse failure kept as its cause.
  ASSERT_EQ(conn_.SetStringValue(kDefaultStorageKey, "not-a-uuid"), nullptr);
  auto [bad, err2] = FindDefaultID(conn_);
  EXPECT_TRUE(bad.IsNil());
  EXPECT_EQ(IdOf(err2), "error.argument.invalid");
  EXPECT_EQ(WhatOf(err2), "value");
  ASSERT_NE(As<Error>(err2)->cause, nullptr);
}

TEST_F(StoragePersistence, DeletingIsRefusedForTheDefaultAndForStoragesInUse) {
  Storage def = make("Default", "S3", true);
  ASSERT_EQ(def.Save(conn_), nullptr);
  // Swaps in an empty cache so that the refusal cannot come from a cached default.
  InitCache(CacheSettings{Duration(0), Duration(0)});  // the store alone must refuse
  Err err = DeleteByID(conn_, def.ID);
  EXPECT_EQ(IdOf(err), "error.argument.invalid");
  EXPECT_EQ(WhatOf(err), "id");
  EXPECT_FALSE(raw_->HGetAll(key(def)).empty());

  Storage used = make("Used", "S3");
  ASSERT_EQ(used.Save(conn_), nullptr);
  // A tenant's index entry that names the storage.
  ASSERT_EQ(conn_.SetStringValue("index:config:tenants:storageid:" + used.ID.String() + ":tenant-1", "tenant-1"),
            nullptr);
  // The refusal wraps a runtime error that names tenants as the reason, and the hash stays.
  Err inUse = DeleteByID(conn_, used.ID);
  EXPECT_EQ(IdOf(inUse), "error.argument.invalid");
  auto cause = std::dynamic_pointer_cast<const Error>(As<Error>(inUse)->cause);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->id, "error.runtime");
  EXPECT_EQ(cause->Text(), "Used by at least one Tenant");
  EXPECT_FALSE(raw_->HGetAll(key(used)).empty());
}

TEST_F(StoragePersistence, DeleteRemovesTheHashEveryIndexEntryAndTheCachedRecord) {
  Storage def = make("Default", "S3", true);
  ASSERT_EQ(def.Save(conn_), nullptr);
  Storage s = make("Old Name", "gcs");
  ASSERT_EQ(s.Save(conn_), nullptr);
  Storage renamed = s;
  renamed.Name = "New Name";
  // Renaming through Update caches the record again under the new name.
  ASSERT_EQ(s.Update(conn_, renamed), nullptr);
  EXPECT_TRUE(cached("New Name"));

  // Index entries survive a save: the old name still finds the storage.
  Queries byOld{{"name", {"old name"}}};
  // Query values are matched lowercased against the index keys, here the old name's entry left by
  // the first save.
  auto [ids, err] = findAllIDs(conn_, &byOld);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ids, std::vector<Uuid>{s.ID});

  // Deleting removes every index key ending in the identifier, the stale old-name entry too, while
  // the default storage is untouched.
  ASSERT_EQ(DeleteByID(conn_, s.ID), nullptr);
  EXPECT_TRUE(raw_->HGetAll(key(s)).empty());
  EXPECT_TRUE(raw_->Keys("index:*:" + s.ID.String()).empty());
  EXPECT_FALSE(cached(s.ID.String()));
  EXPECT_FALSE(cached("New Name"));
  EXPECT_FALSE(raw_->HGetAll(key(def)).empty());
}

TEST_F(StoragePersistence, FindAllIDsUnitesQueriesAndIgnoresLetterCase) {
  Storage a = make("alpha", "s3"), b = make("beta", "s3"), c = make("gamma", "gcs");
  for (auto* s : {&a, &b, &c}) ASSERT_EQ(s->Save(conn_), nullptr);

  auto [all, err] = findAllIDs(conn_);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(all.size(), 3u);

  // Values within a property and across properties are united: alpha or beta by name, or any s3
  // provider, gives a and b but not the gcs storage c.
  Queries q{{"name", {"ALPHA", "beta"}}, {"provider", {"S3"}}};
  auto [matched, err2] = findAllIDs(conn_, &q);
  ASSERT_EQ(err2, nullptr);
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[0], a.ID);  // order of first discovery
  EXPECT_EQ(matched[1], b.ID);

  // The id property is accepted in any letter case.
  for (const char* prop : {"id", "ID", "Id"}) {
    Queries byID{{prop, {c.ID.String()}}};
    auto [found, ferr] = findAllIDs(conn_, &byID);
    ASSERT_EQ(ferr, nullptr) << prop;
    EXPECT_EQ(found, std::vector<Uuid>{c.ID});
  }
  // An identifier that names no storage fails the whole call.
  Queries missing{{"name", {"alpha"}}, {"id", {Uuid::New().String()}}};
  auto [none, merr] = findAllIDs(conn_, &missing);
  EXPECT_EQ(IdOf(merr), "error.notfound");
  EXPECT_TRUE(none.empty());
}

TEST_F(StoragePersistence, KeysThatDoNotEndInAnIdentifierAreSkippedWithAWarning) {
  Storage a = make("alpha", "s3");
  ASSERT_EQ(a.Save(conn_), nullptr);
  // A key under the storages prefix whose tail is no identifier.
  ASSERT_EQ(conn_.SetStringValue("config:storages:garbage", "x"), nullptr);
  logs_.Clear();
  auto [ids, err] = findAllIDs(conn_);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ids, std::vector<Uuid>{a.ID});
  EXPECT_NE(logs_.Plain().find("Invalid Storage identifier \"config:storages:garbage\", ignoring"), std::string::npos);
}

TEST_F(StoragePersistence, UpdateWithANewIdentifierMovesTheRecord) {
  Storage def = make("Default", "S3", true);
  ASSERT_EQ(def.Save(conn_), nullptr);
  Storage held = make("Moving", "gcs");
  ASSERT_EQ(held.Save(conn_), nullptr);
  const Uuid oldID = held.ID;

  // Updating to a new identifier deletes the old hash and indexes, writes new ones, and gives held
  // the new identifier and a logger.
  Storage next = held;
  next.ID = Uuid::New();
  ASSERT_EQ(held.Update(conn_, next), nullptr);
  EXPECT_EQ(held.ID, next.ID);
  EXPECT_TRUE(raw_->HGetAll("config:storages:" + oldID.String()).empty());
  EXPECT_TRUE(raw_->Keys("index:*:" + oldID.String()).empty());
  EXPECT_FALSE(raw_->HGetAll(key(next)).empty());
  EXPECT_TRUE(static_cast<bool>(held.Logger));
  EXPECT_TRUE(cached(next.ID.String()));
  EXPECT_TRUE(cached("Moving"));
}

TEST_F(StoragePersistence, UpdateThatChangesTheDefaultFlagClearsTheCache) {
  Storage a = make("A", "S3");
  ASSERT_EQ(a.Save(conn_), nullptr);
  Storage unrelated = make("Unrelated", "S3");
  unrelated.updateCache();
  // Turning on the default flag clears the whole cache, after which the updated record is cached
  // again by name.
  Storage next = a;
  next.Default = true;
  ASSERT_EQ(a.Update(conn_, next), nullptr);
  EXPECT_FALSE(cached("Unrelated"));
  EXPECT_FALSE(cached("default"));  // cleared after SetDefault cached it
  EXPECT_TRUE(cached("A"));
  EXPECT_NE(raw_->Get(std::string(kDefaultStorageKey)).find(a.ID.String()), std::string::npos);
}

TEST(StorageCacheTest, DeletingByIdOrNameKeepsTheDefaultEntry) {
  InitCache(CacheSettings{Duration(0), Duration(0)});
  Storage s = make("Media", "S3", true);
  // The extra key makes the entry reachable as "default" too.
  s.updateCache({"default"});
  // Removes the identifier and name entries of the record the name finds, but the "default" entry
  // stays.
  deleteFromCacheByIDOrName("Media");
  EXPECT_FALSE(storageCache().Get(s.ID.String()).has_value());
  EXPECT_FALSE(storageCache().Get("Media").has_value());
  EXPECT_TRUE(storageCache().Get("default").has_value());
  deleteFromCacheByIDOrName("unknown");  // nothing to do
}

TEST(StorageCacheTest, SettingsComeFromTheEnvironment) {
  struct Case {
    const char* expires;
    const char* cleanup;
    Duration wantExpires;
    Duration wantCleanup;
  };
  // Each field is parsed on its own: ISO 8601 durations and short forms such as 90s are accepted,
  // zero and negative values are kept, and empty or unparsable text falls back to the default.
  const Case cases[] = {
      {nullptr, nullptr, kDefaultCacheExpires, kDefaultCacheCleanup},
      {"PT1M", "90s", Duration(60'000'000'000), Duration(90'000'000'000)},
      {"0", "-1s", Duration(0), Duration(-1'000'000'000)},
      {"", "soon", kDefaultCacheExpires, kDefaultCacheCleanup},
  };
  for (const auto& c : cases) {
    if (c.expires)
      setenv("STORAGE_CACHE_EXPIRES", c.expires, 1);
    else
      unsetenv("STORAGE_CACHE_EXPIRES");
    if (c.cleanup)
      setenv("STORAGE_CACHE_CLEANUP", c.cleanup, 1);
    else
      unsetenv("STORAGE_CACHE_CLEANUP");
    auto s = CacheSettingsFromEnv();
    EXPECT_EQ(s.expires, c.wantExpires) << (c.expires ? c.expires : "unset");
    EXPECT_EQ(s.cleanup, c.wantCleanup) << (c.cleanup ? c.cleanup : "unset");
  }
  unsetenv("STORAGE_CACHE_EXPIRES");
  unsetenv("STORAGE_CACHE_CLEANUP");
}

TEST(StorageCacheTest, EntriesExpireAfterTheConfiguredLifetime) {
  setenv("STORAGE_CACHE_EXPIRES", "PT1M", 1);
  setenv("STORAGE_CACHE_CLEANUP", "0", 1);
  auto settings = CacheSettingsFromEnv();
  unsetenv("STORAGE_CACHE_EXPIRES");
  unsetenv("STORAGE_CACHE_CLEANUP");
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  // The clock reads a nanosecond counter that the test advances by hand.
  InitCache(settings, [now] { return StorageCache::Clock::time_point(std::chrono::nanoseconds(now->load())); });
  // A zero clean-up interval starts no background cleaner.
  EXPECT_FALSE(storageCache().CleanerRunning());
  Storage s = make("Media", "S3");
  s.updateCache();
  *now += 59'000'000'000;
  // At 59 s the entry is still live; one more second reaches the one-minute lifetime and it is
  // gone.
  EXPECT_TRUE(storageCache().Get("Media").has_value());
  *now += 1'000'000'000;
  EXPECT_FALSE(storageCache().Get("Media").has_value());

  // Zero: never.
  InitCache(CacheSettings{Duration(0), Duration(0)},
            [now] { return StorageCache::Clock::time_point(std::chrono::nanoseconds(now->load())); });
  s.updateCache();
  *now += 365LL * 24 * 3600 * 1'000'000'000;
  // With a zero lifetime the entry is still there a year later.
  EXPECT_TRUE(storageCache().Get("Media").has_value());
}

}  // namespace
}  // namespace tarn::storage
