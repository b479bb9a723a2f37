// `tarn-cli backup` against the sandbox service, in both of its modes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The document without its date, which differs between runs.
// The document without its date, and without the list of the parts it
// holds once that list is checked to name all five.
json WithoutDate(json doc) {
  doc.erase("backupDate");
  if (doc.contains("parts")) {
    EXPECT_EQ(doc.at("parts"), json::parse(R"(["proxy","destinations","storages","commander","tenants"])"));
    doc.erase("parts");
  }
  return doc;
}

class BackupTest : public E2ETest {};

TEST_F(BackupTest, WritesTheDocumentToStandardOutputInEveryForm) {
  auto service = StartSandbox(false, SampleConfig());
  const json sample = json::parse(SampleConfig());
  for (std::vector<std::string> output : std::vector<std::vector<std::string>>{
           {}, {"-o", "-"}, {"-o", "STDOUT"}, {"--output", ""}, {"--output=stdout"}}) {
    SCOPED_TRACE(output.empty() ? "(none)" : output.back());
    auto r = Tarn(Args({{"backup"}, Connection(*service), output}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // One compact document and one line feed.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.out.find(": "), std::string::npos);
    json doc = json::parse(r.out);
    EXPECT_TRUE(doc.at("backupDate").get<std::string>().ends_with("Z"));
    EXPECT_EQ(doc.at("overwrite"), false);
    EXPECT_EQ(WithoutDate(doc), WithoutDate(sample));
  }
}

TEST_F(BackupTest, FileIsCompleteKeepsItsModeAndOwnerAndIsReplacedOnlyOnSuccess) {
  auto service = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*service);
  dir_.Write("backup.json", "GOOD OLD BACKUP");
  ::chmod((dir_ / "backup.json").c_str(), 0644);
  // Another owner (root may give files away).
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "backup.json").c_str(), 4242, 4343), 0);
  }

  // A run that fails before writing leaves the old file alone.
  auto denied = Tarn(Args({{"backup", "-o", "backup.json"}, Connection(*service, "admin", "wrong")}));
  EXPECT_EQ(denied.exitCode, 2);
  EXPECT_EQ(dir_.Read("backup.json"), "GOOD OLD BACKUP");

  // A run whose write fails half-way (the file size limit is below the
  // document's size) reports it and leaves the old file alone too.
  auto limited = TarnUnder("ulimit -f 1; trap '' XFSZ", Args({{"backup", "-o", "backup.json"}, conn}));
  EXPECT_EQ(limited.exitCode, 1);
  EXPECT_TRUE(limited.err.starts_with("Failed to save backup to backup.json, error: ")) << limited.err;
  EXPECT_EQ(dir_.Read("backup.json"), "GOOD OLD BACKUP");

  auto ok = Tarn(Args({{"backup", "-v", "-o", "backup.json"}, conn}));
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_NE(ok.err.find("Saving Backup Data to backup.json\n"), std::string::npos) << ok.err;
  const std::string text = dir_.Read("backup.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');  // no line feed in a file
  EXPECT_EQ(WithoutDate(json::parse(text)), WithoutDate(json::parse(SampleConfig())));
  // The replaced file keeps its mode and owner; a new file is private.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "backup.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  auto fresh = Tarn(Args({{"backup", "-o", "new.json"}, conn}));
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  ASSERT_EQ(::stat((dir_ / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // No temporary file is left behind, whatever happened.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
  }
}

TEST_F(BackupTest, WritesThroughLinksAndIntoPipes) {
  auto service = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*service);

  // A symbolic link keeps pointing at the file, which gets the document.
  dir_.Write("real.json", "old");
  fs::create_symlink("real.json", dir_ / "link.json");
  auto viaLink = Tarn(Args({{"backup", "-o", "link.json"}, conn}));
  ASSERT_EQ(viaLink.exitCode, 0) << viaLink.err;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(json::parse(dir_.Read("real.json")).at("tenants").size(), 3u);

  // A named pipe is written directly.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    std::ifstream in(fifo);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  auto viaPipe = Tarn(Args({{"backup", "-o", fifo.string()}, conn}));
  reader.join();
  ASSERT_EQ(viaPipe.exitCode, 0) << viaPipe.err;
  EXPECT_EQ(json::parse(received).at("destinations").size(), 8u);

  // A device that refuses the bytes is a failure, not a backup.
  auto full = Tarn(Args({{"backup", "-o", "/dev/full"}, conn}));
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_EQ(full.err, "Failed to save backup to /dev/full, error: write /dev/full: no space left on device\n");
}

TEST_F(BackupTest, UnwritableTargets) {
  auto service = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*service);
  dir_.Write("afile", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"missing/dir/out.json", "open missing/dir/out.json: no such file or directory"},
      {"afile/out.json", "open afile/out.json: not a directory"},
      {".", "open .: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Tarn(Args({{"backup", "-o", c.path}, conn}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to save backup to " + c.path + ", error: " + c.error + "\n");
  }
  EXPECT_EQ(dir_.Read("afile"), "x");
}

// The user's own run in a folder of another user (root runs as "nobody"):
// a file it may write but not replace is written in place, with a warning;
// a file it may not write is refused and kept.
TEST_F(BackupTest, WritableFileInALockedFolderIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  auto service = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*service);
  constexpr uid_t kNobody = 65534;
  ::chmod(dir_.path().c_str(), 0755);
  dir_.Write("locked/mine.json", "GOOD");
  dir_.Write("locked/theirs.json", "GOOD");
  ASSERT_EQ(::chown((dir_ / "locked/mine.json").c_str(), kNobody, kNobody), 0);
  ::chmod((dir_ / "locked/mine.json").c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "locked/mine.json").c_str(), &before), 0);
  const std::string asNobody = R"(exec setpriv --reuid=65534 --regid=65534 --clear-groups "$0" "$@")";

  auto r = TarnUnder(asNobody, Args({{"backup", "-o", "locked/mine.json"}, conn}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "Warning: no temporary file can be made beside locked/mine.json (permission denied); writing it in "
            "place, so a failure now would leave it incomplete\n");
  EXPECT_EQ(json::parse(dir_.Read("locked/mine.json")).at("tenants").size(), 3u);
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "locked/mine.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0640u);

  auto refused = TarnUnder(asNobody, Args({{"backup", "-o", "locked/theirs.json"}, conn}));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "Failed to save backup to locked/theirs.json, error: open locked/theirs.json: permission denied\n");
  EXPECT_EQ(dir_.Read("locked/theirs.json"), "GOOD");
}

// A link planted by another user in a shared sticky folder is not followed
// (the kernel's protected-symlinks rule); the user's own link there is.
// Root plays the other user by giving the link away.
TEST_F(BackupTest, LinksPlantedInASharedFolderAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  auto service = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*service);
  dir_.Write("victim", "ROOT'S FILE");
  ::chmod((dir_ / "victim").c_str(), 0644);
  fs::create_directory(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 01777);
  fs::create_symlink(dir_ / "victim", dir_ / "shared/backup.json");
  ASSERT_EQ(::lchown((dir_ / "shared/backup.json").c_str(), 4242, 4242), 0);

  auto r = Tarn(Args({{"backup", "-o", "shared/backup.json"}, conn}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Failed to save backup to shared/backup.json, error: open shared/backup.json: the symbolic link "
            "shared/backup.json is not followed: it lies in a shared sticky folder and belongs to neither you nor "
            "the folder's owner\n");
  EXPECT_EQ(dir_.Read("victim"), "ROOT'S FILE");
  EXPECT_TRUE(fs::is_symlink(dir_ / "shared/backup.json"));

  // The debug log file gets the same rule: the run goes on without it.
  fs::create_symlink(dir_ / "victim", dir_ / "shared/run.log");
  ASSERT_EQ(::lchown((dir_ / "shared/run.log").c_str(), 4242, 4242), 0);
  auto logged = Tarn(Args({{"backup", "--debug", "--log", "shared/run.log"}, conn}));
  EXPECT_EQ(logged.exitCode, 0) << logged.err;
  EXPECT_NE(logged.err.find("the symbolic link shared/run.log is not followed"), std::string::npos) << logged.err;
  EXPECT_EQ(dir_.Read("victim"), "ROOT'S FILE");

  // The user's own link in the same folder is followed.
  ASSERT_EQ(::lchown((dir_ / "shared/backup.json").c_str(), 0, 0), 0);
  auto own = Tarn(Args({{"backup", "-o", "shared/backup.json"}, conn}));
  ASSERT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(json::parse(dir_.Read("victim")).at("tenants").size(), 3u);
}

// The rename is made to last: the folder is synced after it.
TEST_F(BackupTest, FolderIsSyncedAfterTheRename) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  auto service = StartSandbox(false, SampleConfig());
  fs::create_directory(dir_ / "out");
  // The leak checker cannot run under a tracer.
  auto r = TarnUnder(R"(export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"; )"
                     R"(exec strace -f -qq -e trace=rename,openat,fsync -o trace.txt "$0" "$@")",
                     Args({{"backup", "-o", "out/backup.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The last three calls: the rename, the folder opened, then synced.
  std::vector<std::string> calls;
  std::istringstream in(dir_.Read("trace.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("rename(") != std::string::npos || line.find("O_DIRECTORY") != std::string::npos ||
        line.find("fsync(") != std::string::npos) {
      calls.push_back(line.substr(line.find_first_not_of(' ', line.find(' '))));  // without the pid
    }
  }
  ASSERT_GE(calls.size(), 3u) << dir_.Read("trace.txt");
  const size_t n = calls.size();
  EXPECT_TRUE(calls[n - 3].starts_with("rename(\"out/.backup.json.tmp-")) << calls[n - 3];
  EXPECT_TRUE(calls[n - 2].starts_with("openat(AT_FDCWD, \"out\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = ")) << calls[n - 2];
  const std::string fd = calls[n - 2].substr(calls[n - 2].rfind(' ') + 1);
  EXPECT_TRUE(calls[n - 1].starts_with("fsync(" + fd + ")") && calls[n - 1].ends_with(" = 0")) << calls[n - 1];
}

// A few MB that inflate to 3 GiB: the answer stops at the limit with a
// clear error instead of taking the memory (peak memory: bench/memory).
TEST_F(BackupTest, GzipBombEndsWithAClearError) {
  struct Case {
    const char* name;
    const char* path;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"the login", "/api/v1/auth/login", 2,
       "Failed to backup 127.0.0.1. Error: The data grows beyond the limit of 64 MiB"},
      {"one part", "/api/v1/storages", 3,
       "Failed to retrieve Storages from Quillon, error: The data grows beyond the limit of 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = StartSandbox(false, SampleConfig(),
                                std::string(R"({"rules":[{"path":")") + c.path + R"(","gzipBomb":3221225472}]})");
    auto r = Tarn(Args({{"backup", "--max-answer-size", "64MiB"}, Connection(*service)}));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

TEST_F(BackupTest, LoginFailures) {
  auto service = StartSandbox(false, SampleConfig());
  auto denied = Tarn(Args({{"backup"}, Connection(*service, "admin", "wrong")}));
  EXPECT_EQ(denied.exitCode, 2);
  EXPECT_EQ(denied.out, "");
  EXPECT_EQ(denied.err, "Failed to backup 127.0.0.1. Error: Invalid Credentials (401 error.unauthorized)\n");

  // A host value that is no host name is a command-line error.
  auto badHost = Tarn({"backup", "--host", "bad host", "--port", "8080"});
  EXPECT_EQ(badHost.exitCode, 1);
  EXPECT_EQ(badHost.out, "");
  EXPECT_EQ(badHost.err,
            "Error: invalid argument \"bad host\" for \"--host\" flag: invalid character \" \" in host name \"bad "
            "host\"; give a host name or an IP address\nRun 'tarn-cli backup --help' for usage.\n");
}

TEST_F(BackupTest, FailedPartsMakeAPartialBackup) {
  // Storages answer garbage, the commander a plain 404 page; the run goes on,
  // writes what it has to standard output and ends with code 3.
  auto service = StartSandbox(false, SampleConfig(), R"({"rules":[
      {"method":"GET","path":"/api/v1/storages","nonJSON":true},
      {"method":"GET","path":"/api/v1/commander","status":404,"contentType":"text/html","body":"<h1>404</h1>"}]})");
  auto r = Tarn(Args({{"backup"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("Failed to retrieve Storages from Quillon, error: JSON failed to unmarshal data"))
      << r.err;
  EXPECT_NE(r.err.find("\nFailed to retrieve Default Commander from Quillon, error: Not Found\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\nPartial backup: could not read the storages and default commander\n")) << r.err;
  json doc = json::parse(r.out);
  EXPECT_FALSE(doc.contains("storages"));
  EXPECT_FALSE(doc.contains("defaultCommander"));
  EXPECT_EQ(doc.at("tenants").size(), 3u);
  EXPECT_EQ(doc.at("destinations").size(), 8u);
}

TEST_F(BackupTest, PartialBackupKeepsTheLastGoodFile) {
  auto service = StartSandbox(false, SampleConfig(), R"({"rules":[
      {"method":"GET","path":"/api/v1/tenants","status":500}]})");
  const auto conn = Connection(*service);
  dir_.Write("backup.json", "GOOD OLD BACKUP");

  auto kept = Tarn(Args({{"backup", "-o", "backup.json"}, conn}));
  EXPECT_EQ(kept.exitCode, 3);
  EXPECT_TRUE(
      kept.err.ends_with("\nPartial backup: could not read the tenants; backup.json was kept as it was "
                         "(--allow-partial replaces it)\n"))
      << kept.err;
  EXPECT_EQ(dir_.Read("backup.json"), "GOOD OLD BACKUP");

  // A new file is written: there is nothing to lose.
  auto fresh = Tarn(Args({{"backup", "-o", "new.json"}, conn}));
  EXPECT_EQ(fresh.exitCode, 3);
  EXPECT_TRUE(fresh.err.ends_with("\nPartial backup: could not read the tenants; written to new.json all the same\n"))
      << fresh.err;
  EXPECT_FALSE(json::parse(dir_.Read("new.json")).contains("tenants"));

  auto replaced = Tarn(Args({{"backup", "-o", "backup.json", "--allow-partial"}, conn}));
  EXPECT_EQ(replaced.exitCode, 3);
  EXPECT_TRUE(replaced.err.ends_with("; written to backup.json all the same\n")) << replaced.err;
  json doc = json::parse(dir_.Read("backup.json"));
  EXPECT_FALSE(doc.contains("tenants"));
  EXPECT_EQ(doc.at("storages").size(), json::parse(SampleConfig()).at("storages").size());
}

TEST_F(BackupTest, ServiceWithoutDefaultCommander) {
  json config = json::parse(SampleConfig());
  config.erase("defaultCommander");
  // The sandbox answers {"http_status":404,...}: no commander, no message.
  auto service = StartSandbox(false, config.dump());
  auto r = Tarn(Args({{"backup", "--log", (dir_ / "run.log").string()}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(json::parse(r.out).contains("defaultCommander"));
  EXPECT_TRUE(HasMessage(LogRecords(dir_.Read("run.log")), "No default commander found"));
}

TEST_F(BackupTest, HangingPartFailsAfterItsAttempts) {
  auto service = StartSandbox(false, SampleConfig(), R"({"rules":[
      {"method":"GET","path":"/api/v1/tenants","hang":true}]})");
  auto r = Tarn(Args({{"backup", "--timeout", "1s"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("Failed to retrieve Tenants from Quillon, error: Giving up after 5 attempts")) << r.err;
  json doc = json::parse(r.out);
  EXPECT_FALSE(doc.contains("tenants"));
  EXPECT_TRUE(doc.contains("defaultCommander"));
}

TEST_F(BackupTest, LogRecordsOfARun) {
  auto service = StartSandbox(false, SampleConfig());
  auto r = Tarn(Args({{"backup", "--log", (dir_ / "run.log").string(), "-o", "out.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto records = LogRecords(dir_.Read("run.log"));
  ASSERT_GT(records.size(), 6u);
  EXPECT_EQ(records[5].at("topic"), "command");
  EXPECT_EQ(records[5].at("scope"), "backup");
  EXPECT_EQ(records[5].at("msg"), "Backing up Quillon configuration to out.json");
  auto messages = Messages(records);
  for (const char* m : {"Authenticating to 127.0.0.1 as admin", "Retrieving the Proxy",
                        "Retrieving the Notifier Destinations", "Retrieving the Storages", "Retrieving the Tenants",
                        "Retrieving the Default Commander", "Saving Backup Data to out.json"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
  }
  // Credentials never reach the log.
  const std::string log = dir_.Read("run.log");
  for (const char* secret : {"sandbox-only-password", "U0FOREJPWC1PTkxZLU5PVC1BLVJFQUwtS0VZ", "YWRtaW46YWRtaW4="}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A Braelgate 2.x server: no login endpoint, older record forms.
const char* const kLegacyConfig = R"({
  "proxy": "http://legacy-proxy.example:8080",
  "destinations": [
    {"type": "slack", "id": "1", "channel": "#ops", "URL": "https://hooks.slack.example/services/T1/B1/x?a=1&b=2"},
    {"type": "email", "id": "2", "address": "ops@example.org"},
    {"type": "slack", "id": "3", "topic": "billing", "channel": "#billing"}
  ],
  "storage": {"type": "S3", "purge_delay": 86400000, "access_key_id": "AK", "secret_access_key": "SK",
              "region": "eu-west-1", "bucket_name": "legacy-bucket"},
  "tenants": [
    {"id": "535cba82-768b-4b5e-8f68-80090aae30c0", "name": "Legacy Co",
     "messaging": {"provider": "sip", "port": 5061}, "contact": null, "auth": {"type": "basic"}}
  ]
})";

TEST_F(BackupTest, LegacyServerIsReadThroughItsOwnApi) {
  auto legacy = StartSandbox(true, kLegacyConfig);
  auto r = Tarn(Args({{"backup", "--log", (dir_ / "run.log").string()}, Connection(*legacy)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json doc = json::parse(r.out);
  EXPECT_FALSE(doc.contains("defaultCommander"));
  EXPECT_EQ(doc.at("proxy"), "http://legacy-proxy.example:8080");
  EXPECT_EQ(doc.at("destinations"), json::parse(R"([
      {"type":"slack","URL":"https://hooks.slack.example/services/T1/B1/x?a=1&b=2","id":"1","topic":"default","channel":"#ops"},
      {"type":"slack","URL":null,"id":"3","topic":"billing","channel":"#billing"}])"));
  ASSERT_EQ(doc.at("storages").size(), 1u);
  json storage = doc.at("storages")[0];
  EXPECT_EQ(storage.at("provider"), "aws");
  EXPECT_EQ(storage.at("name"), "Amazon AWS S3 Storage");
  EXPECT_EQ(storage.at("default"), true);
  EXPECT_EQ(storage.at("purgeDelay"), 86400000);
  EXPECT_EQ(storage.at("config"), json::parse(R"({"accessKeyId":"AK","bucket":"legacy-bucket",
      "region":"eu-west-1","secretAccessKey":"SK"})"));
  ASSERT_EQ(doc.at("tenants").size(), 1u);
  EXPECT_EQ(doc.at("tenants")[0].at("name"), "Legacy Co");

  auto records = LogRecords(dir_.Read("run.log"));
  EXPECT_TRUE(HasMessage(records, "We might be trying to connect to Braelgate 2.x"));
  // Every legacy request carried the legacy agent and Basic authorization.
  auto seen = json::parse(legacy->Requests());
  int legacyCalls = 0;
  for (const auto& req : seen) {
    if (req.at("path") == "/api/v1/auth/login") continue;
    ++legacyCalls;
    EXPECT_EQ(req.at("method"), "GET");
    EXPECT_EQ(req.at("headers").value("User-Agent", ""), "BRAEL Client 1.0.0");
    EXPECT_EQ(req.at("headers").value("Authorization", ""), "Basic YWRtaW46YWRtaW4=");
  }
  EXPECT_EQ(legacyCalls, 4);

  // The converted document restores into a current service.
  auto service = StartSandbox(false);
  auto restored = Tarn(Args({{"restore"}, Connection(*service)}), r.out);
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  json state = State(*service);
  EXPECT_EQ(state.at("destinations").size(), 2u);
  EXPECT_EQ(state.at("storages").size(), 1u);
  EXPECT_EQ(state.at("proxy"), "http://legacy-proxy.example:8080");

  // -v says that the legacy API is used, and why.
  const auto verbose = Tarn(Args({{"backup", "-v", "-o", "again.json"}, Connection(*legacy)}));
  EXPECT_NE(
      verbose.err.find("The login at 127.0.0.1 answered 404 Not Found: reading it as a Braelgate 2.x server through "
                       "the legacy API\n"),
      std::string::npos)
      << verbose.err;
}

TEST_F(BackupTest, LegacyRequestsKeepTheirTenSecondTimeoutWithoutTheOption) {
  // The first proxy request is answered after 10.5 seconds: with the legacy
  // client's own time-out it fails once and the retry gets the answer.
  // (--timeout, when given, applies instead: see the transport tests.)
  auto legacy = StartSandbox(true, kLegacyConfig, R"({"rules":[
      {"method":"GET","path":"/api/v1/proxy","delayMs":10500,"times":1}]})");
  auto r = Tarn(Args({{"backup", "--log", (dir_ / "run.log").string()}, Connection(*legacy)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).at("proxy"), "http://legacy-proxy.example:8080");
  bool timedOut = false;
  for (const auto& record : LogRecords(dir_.Read("run.log"))) {
    const std::string msg = record.value("msg", "");
    if (msg.starts_with("Temporary failed to send request") && msg.find("/10s)") != std::string::npos) {
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
}

TEST_F(BackupTest, LegacyPartFailuresAreReported) {
  auto legacy = StartSandbox(true, kLegacyConfig, R"({"rules":[
      {"method":"GET","path":"/api/v1/tenants","status":404,"contentType":"text/plain","body":"no"},
      {"method":"GET","path":"/api/v1/proxy","nonJSON":true}]})");
  auto r = Tarn(Args({{"backup"}, Connection(*legacy)}));
  ASSERT_EQ(r.exitCode, 3) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nPartial backup: could not read the proxy and tenants\n")) << r.err;
  EXPECT_TRUE(r.err.starts_with("Failed to retrieve proxy from Quillon, error: JSON failed to unmarshal data"))
      << r.err;
  EXPECT_NE(r.err.find("\nFailed to retrieve Tenants from Quillon, error: Not Found\n"), std::string::npos) << r.err;
  json doc = json::parse(r.out);
  EXPECT_FALSE(doc.contains("proxy"));
  EXPECT_FALSE(doc.contains("tenants"));
  EXPECT_EQ(doc.at("destinations").size(), 2u);

  // A legacy server refusing every part leaves nothing to back up: that is
  // a failure, not an empty document.
  auto denied = Tarn(Args({{"backup"}, Connection(*legacy, "admin", "wrong")}));
  EXPECT_EQ(denied.exitCode, 1);
  EXPECT_NE(denied.err.find("Failed to retrieve Storages from Quillon, error: Unauthorized\n"), std::string::npos)
      << denied.err;
  EXPECT_TRUE(
      denied.err.ends_with("Failed to backup 127.0.0.1. Error: No part of the configuration could be retrieved\n"))
      << denied.err;
  EXPECT_EQ(denied.out, "");
}

}  // namespace
}  // namespace e2e
