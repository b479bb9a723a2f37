// Names of backups in a location, the retention rule and ages.
#include "cmd/location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/named_backups.h"
#include "support/tempdir.h"

namespace {

using tarn::cmd::BackupName;
using tarn::cmd::Expired;
using tarn::cmd::FormatBackupName;
using tarn::cmd::ParseBackupName;
using tarn::cmd::Retention;
using tarn::cmd::StoredBackup;

constexpr std::time_t kDay = 86'400;
// 2026-12-17T10:20:30Z
constexpr std::time_t kNow = 1'797'502'830;

TEST(BackupNames, FormAndReadBack) {
  struct Case {
    BackupName name;
    std::string text;
  };
  const Case cases[] = {
      {{"q.example.com", kNow, false, false, false}, "q.example.com-20261217T102030Z.json"},
      {{"q.example.com-8443", kNow, false, true, false}, "q.example.com-8443-20261217T102030Z.json.gz"},
      {{"db-1", kNow, true, true, true}, "db-1-20261217T102030Z.partial.json.gz.enc"},
      {{"h", 0, false, false, true}, "h-19700101T000000Z.json.enc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatBackupName(c.name), c.text);
    const auto back = ParseBackupName(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->origin, c.name.origin);
    EXPECT_EQ(back->time, c.name.time);
    EXPECT_EQ(back->partial, c.name.partial);
    EXPECT_EQ(back->gzip, c.name.gzip);
    EXPECT_EQ(back->encrypted, c.name.encrypted);
  }
}

TEST(BackupNames, OtherFilesAreNotBackups) {
  for (const char* name : {
           "config.json",
           "notes.txt",
           "-20261217T102030Z.json",  // no host
           "h-20261317T102030Z.json",
           "h-20260230T102030Z.json",  // no such date
           "h-20261217T102030.json",
           "h-20261217 102030Z.json",  // no stamp
           "h-20261217T102030Z.json.bak",
           "h-20261217T102030Z.enc.json",  // other suffixes
           "h-20261217T102030Z.json.enc.gz",
           ".h-20261217T102030Z.json.tmp-x",  // work in progress
           ".h-20261217T102030Z.json",
           "h20261217T102030Z.json",
       }) {
    EXPECT_FALSE(ParseBackupName(name).has_value()) << name;
  }
}

TEST(BackupNames, OriginOfAHost) {
  EXPECT_EQ(tarn::cmd::OriginOf("q.example.com", 443), "q.example.com");
  EXPECT_EQ(tarn::cmd::OriginOf("q.example.com", 8443), "q.example.com-8443");
  EXPECT_EQ(tarn::cmd::OriginOf("::1", 8080), "__1-8080");
  EXPECT_EQ(tarn::cmd::OriginOf("a/b", 443), "a_b");
}

// Backups of "h" (and one of another host), newest first, from a compact
// form: each letter a backup, "c" complete and "p" partial, one day apart,
// the first one taken now.
std::vector<StoredBackup> history(std::string_view kinds) {
  std::vector<StoredBackup> out;
  for (size_t i = 0; i < kinds.size(); ++i) {
    BackupName n{"h", kNow - static_cast<std::time_t>(i) * kDay, kinds[i] == 'p', false, false};
    out.push_back({FormatBackupName(n), n, 100});
    if (i == 1) {
      BackupName other{"other", n.time, false, false, false};
      out.push_back({FormatBackupName(other), other, 100});
    }
  }
  return out;
}

// The indexes into `kinds` of what the rule removes, oldest first.
std::vector<size_t> removed(std::string_view kinds, Retention rule) {
  const auto backups = history(kinds);
  std::vector<size_t> out;
  for (const StoredBackup& b : Expired(backups, "h", rule, kNow)) {
    EXPECT_EQ(b.name.origin, "h");
    out.push_back(static_cast<size_t>((kNow - b.name.time) / kDay));
  }
  return out;
}

TEST(Retention, KeepsWhatTheRuleSaysAndNeverTheLastComplete) {
  const tarn::Duration none;
  const tarn::Duration dayAndHalf(3 * kDay / 2 * 1'000'000'000);
  struct Case {
    const char* kinds;
    Retention rule;
    std::vector<size_t> removed;
  };
  const Case cases[] = {
      {"ccccc", {3, none}, {4, 3}},
      {"ccc", {3, none}, {}},
      {"cc", {5, none}, {}},
      {"ccccc", {0, none}, {}},  // no rule, nothing goes
      // Partial backups between kept ones stay; older ones go.
      {"cpccpc", {2, none}, {5, 4, 3}},
      {"pcpcc", {2, none}, {4}},
      // Only partial backups: nothing is complete, nothing goes.
      {"ppp", {1, none}, {}},
      // The newest complete backup stays whatever its age.
      {"pcc", {0, dayAndHalf}, {2}},
      {"ppppc", {0, dayAndHalf}, {}},
      // Either rule keeps a backup.
      {"ccccc", {1, dayAndHalf}, {4, 3, 2}},
      {"ccccc", {4, dayAndHalf}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kinds) + " keep " + std::to_string(c.rule.keep));
    EXPECT_EQ(removed(c.kinds, c.rule), c.removed);
  }
}

TEST(Ages, DaysWeeksAndDurations) {
  using tarn::cmd::ParseAge;
  EXPECT_EQ(ParseAge("30d").value.Nanoseconds(), 30 * kDay * 1'000'000'000);
  EXPECT_EQ(ParseAge("2w").value.Nanoseconds(), 14 * kDay * 1'000'000'000);
  EXPECT_EQ(ParseAge("12h").value.Nanoseconds(), 12 * 3600 * 1'000'000'000LL);
  for (const char* bad : {"", "d", "-1d", "3x", "1.5d", "99999999999d", "-2h"}) {
    EXPECT_FALSE(tarn::cmd::AgeProblem(bad).empty()) << bad;
  }
}

TEST(FolderStore, ListsOnlyItsOwnPlainFilesNewestFirst) {
  tarn::testing::TempDir dir("tarn-location");
  dir.Write("h-20261215T000000Z.json", "a");
  dir.Write("h-20261217T000000Z.partial.json", "bb");
  dir.Write("h-20261216T000000Z.json.gz.enc", "ccc");
  dir.Write("notes.json", "x");
  dir.Write(".h-20261218T000000Z.json.tmp-abc", "x");
  ASSERT_EQ(::mkdir((dir.path() / "h-20261219T000000Z.json").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("notes.json", (dir.path() / "h-20261220T000000Z.json").c_str()), 0);

  auto [store, err] = tarn::cmd::OpenStore(dir.path().string() + "/");
  ASSERT_FALSE(err) << err->Text();
  auto [backups, lerr] = store->Backups();
  ASSERT_FALSE(lerr) << lerr->Text();
  std::vector<std::string> names;
  for (const auto& b : backups) names.push_back(b.file);
  EXPECT_EQ(names, (std::vector<std::string>{"h-20261217T000000Z.partial.json", "h-20261216T000000Z.json.gz.enc",
                                             "h-20261215T000000Z.json"}));
  EXPECT_EQ(backups[1].size, 3u);
  const auto* latest = tarn::cmd::LatestComplete(backups, "h");
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->file, "h-20261216T000000Z.json.gz.enc");
  EXPECT_EQ(tarn::cmd::LatestComplete(backups, "other"), nullptr);

  // A folder that does not exist yet holds nothing.
  auto [empty, eerr] = tarn::cmd::OpenStore(dir.path().string() + "/later/");
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(empty->Backups().value.empty());
}

}  // namespace
