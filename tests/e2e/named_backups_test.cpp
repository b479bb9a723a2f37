// Backups named in a folder, their retention, listing and --latest, with
// the real program against sandbox services.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e/support.h"

namespace e2e {
namespace {

// Runs the real program against sandbox services and checks the backup files it leaves in the
// fixture's folder "loc".
class NamedBackupsTest : public E2ETest {
 protected:
  // The files of the folder "loc", sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "loc")) {
      out.push_back(e.path().filename().string());
    }
    // Sorting by name puts timestamped backups of one origin oldest first, so the tests take
    // back() as the newest.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The files of "loc" that are backups of `s`.
  std::vector<std::string> backupsOf(const SandboxProcess& s) const {
    std::vector<std::string> out;
    const std::string origin = s.host() + "-" + std::to_string(s.port()) + "-";
    for (const std::string& f : files()) {
      if (f.starts_with(origin)) out.push_back(f);
    }
    return out;
  }
  // The trailing slash makes the program treat the path as a folder of backups; "x.json" without
  // one is refused below as "not a location".
  std::string location() const { return (dir_.path() / "loc").string() + "/"; }
};

TEST_F(NamedBackupsTest, KeepsTheNewestAndLeavesOtherFilesAlone) {
  auto service = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*service);
  // These three files are not backups of this service: "elsewhere-" has another origin, the others
  // no timestamp. Retention must leave all three.
  dir_.Write("loc/notes.txt", "mine");
  dir_.Write("loc/config.json", "{}");
  dir_.Write("loc/elsewhere-20200101T000000Z.json", "{}");

  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    auto r = Tarn(Args({{"backup", "-o", location(), "--keep", "3", "-v"}, conn}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto now = backupsOf(*service);
    ASSERT_FALSE(now.empty());
    // The newest backup of this origin is the one this run wrote.
    made.push_back(now.back());
    if (i >= 3) {
      // With --keep 3, the fourth run (i = 3) removes made[0] and the fifth (i = 4) removes
      // made[1], each named in the verbose output.
      EXPECT_NE(r.err.find("Removed " + location() + made[static_cast<size_t>(i) - 3]), std::string::npos) << r.err;
    }
  }
  // Only made[2], made[3] and made[4] are left.
  EXPECT_EQ(backupsOf(*service), std::vector<std::string>(made.begin() + 2, made.end()));
  for (const char* f : {"notes.txt", "config.json", "elsewhere-20200101T000000Z.json"}) {
    EXPECT_NE(std::find(files().begin(), files().end(), f), files().end()) << f;
  }
  EXPECT_EQ(dir_.Read("loc/notes.txt"), "mine");

  // A dry run says what it would remove and removes nothing.
  auto dry = Tarn(Args({{"backup", "-o", location(), "--keep", "1", "--dry-run"}, conn}));
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  // The dry run still writes its own backup, so keeping 1 would remove all three earlier ones,
  // made[2] to made[4].
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_NE(dry.err.find("Would remove " + location() + made[i]), std::string::npos) << dry.err;
  }
  // Three kept plus the dry run's new one; nothing was removed.
  EXPECT_EQ(backupsOf(*service).size(), 4u);

  // The listing: newest first, its own names only.
  auto list = Tarn({"backups", location(), "--output-format", "json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const json listed = json::parse(list.out);
  // Four backups of the service plus "elsewhere-…"; notes.txt and config.json are not listed.
  ASSERT_EQ(listed.at("backups").size(), 5u);
  // Index 0 is the dry run's backup, so made[4] comes second; the 2020 file, the oldest, comes
  // last.
  EXPECT_EQ(listed["backups"][1]["name"], made[4]);
  EXPECT_EQ(listed["backups"][4]["name"], "elsewhere-20200101T000000Z.json");
  EXPECT_EQ(listed["backups"][0]["partial"], false);
  EXPECT_EQ(listed["backups"][0]["encrypted"], false);
  auto text = Tarn({"backups", location()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("NAME")) << text.out;
  EXPECT_NE(text.out.find(made[4]), std::string::npos) << text.out;
}

TEST_F(NamedBackupsTest, AFailedOrPartialBackupRemovesNothing) {
  auto good = StartSandbox(false, SampleConfig());
  for (int i = 0; i < 2; ++i) {
    auto r = Tarn(Args({{"backup", "-o", location(), "--gzip"}, Connection(*good)}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ASSERT_EQ(backupsOf(*good).size(), 2u);
  // --gzip is what gives the backups their ".json.gz" ending.
  EXPECT_TRUE(backupsOf(*good)[0].ends_with(".json.gz"));

  // The same host and port, now failing to give its tenants.
  auto failing =
      StartSandbox(false, SampleConfig(), R"({"rules":[{"method":"GET","path":"/api/v1/tenants","status":500}]})");
  const auto conn = Connection(*failing);
  // Backups of the failing service's origin: copy the two good ones under its name.
  for (const std::string& f : backupsOf(*good)) {
    // Searching for '-' from just past the host finds the dash after the port, so the suffix keeps
    // "-<time>.json.gz" and only the origin changes.
    const std::string renamed =
        failing->host() + "-" + std::to_string(failing->port()) + f.substr(f.find('-', good->host().size() + 1));
    std::filesystem::copy_file(dir_.path() / "loc" / f, dir_.path() / "loc" / renamed);
  }
  ASSERT_EQ(backupsOf(*failing).size(), 2u);

  auto partial = Tarn(Args({{"backup", "-o", location(), "--keep", "1"}, conn}));
  // Exit 3: the tenants request failed, yet a file is written, marked ".partial.json", and --keep
  // 1 removes neither older backup.
  EXPECT_EQ(partial.exitCode, 3) << partial.err;
  const auto after = backupsOf(*failing);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after.back().ends_with(".partial.json")) << after.back();

  auto refused = Tarn(Args({{"backup", "-o", location(), "--keep", "1"}, Connection(*failing, "admin", "wrong")}));
  // A refused login exits 2 and leaves the folder as it was: no file written, none removed.
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_EQ(backupsOf(*failing), after);

  // --latest takes the newest complete one, not the newer partial one.
  auto chosen = Tarn(Args({{"validate", location(), "--latest", "--from-host",
                            failing->host() + "-" + std::to_string(failing->port()), "-v"}}));
  EXPECT_EQ(chosen.exitCode, 0) << chosen.err;
  // after[2] is the partial one; --latest passes over it and picks after[1].
  EXPECT_NE(chosen.err.find(after[1]), std::string::npos) << chosen.err;
}

TEST_F(NamedBackupsTest, RestoreTheLatestIntoAnEmptyService) {
  auto source = StartSandbox(false, SampleConfig());
  auto r = Tarn(Args({{"backup", "-o", location()}, Connection(*source)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string origin = source->host() + "-" + std::to_string(source->port());

  auto empty = StartSandbox(false);
  // --latest with --from-host picks the newest complete backup of that origin in the folder; a
  // diff exit of 0 means the restored service matches it.
  auto restored = Tarn(Args({{"restore", location(), "--latest", "--from-host", origin, "--yes"}, Connection(*empty)}));
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  auto same = Tarn(Args({{"diff", "-i", location(), "--latest", "--from-host", origin}, Connection(*empty)}));
  EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
  EXPECT_EQ(StateByID(*empty), StateByID(*source));

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case is a usage error: it exits 1 and its message must appear on stderr.
  const Case cases[] = {
      {{"validate", location()}, "is a location: add --latest"},
      {{"validate", "-i", (dir_.path() / "x.json").string(), "--latest"}, "--latest takes the newest backup"},
      {{"validate", location(), "--latest", "--from-host", "nobody"}, "No complete backup of nobody in "},
      {{"validate", (dir_.path() / "none").string() + "/", "--latest"}, "No complete backup of "},
      {{"backup", "-o", "x.json", "--keep", "2"}, "need an output location"},
      {{"backups", "x.json"}, "is not a location"},
  };
  for (const Case& c : cases) {
    auto f = Tarn(c.args);
    EXPECT_EQ(f.exitCode, 1) << f.err;
    EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
  }
}

}  // namespace
}  // namespace e2e
