// What a run tells the operator at its end: the way out of an interrupted
// or failed restore (and that the printed command works), conflicts
// reported once per part, the additive dry run marking them, the summary
// line on a terminal, and the question before a restore that destroys.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "e2e/support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class OutcomeTest : public E2ETest {};

// A document of `n` tenants named "PREFIX i" with fixed identifiers.
json tenants(int n, const std::string& prefix) {
  json doc = json::object();
  doc["tenants"] = json::array();
  for (int i = 0; i < n; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    doc["tenants"].push_back({{"id", id}, {"name", prefix + " " + std::to_string(i)}, {"auth", {{"type", "basic"}}}});
  }
  return doc;
}

// The text after `label` up to the end of its line, or "" when absent.
std::string lineAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return {};
  const size_t start = at + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

// A script for Shell: runs tarn-cli in the background with SIGINT at its
// default (a shell starts background jobs with it ignored), waits until
// `stat` (a jq expression over the sandbox's "/_sandbox/stats" at $URL)
// reaches `atLeast`, then runs `then` ($pid is tarn-cli's) and waits for
// tarn-cli's end.
std::string signalWhen(const std::string& stat, int atLeast, const std::string& then) {
  return "env --default-signal=INT \"$0\" \"$@\" & pid=$!; "
         "while kill -0 $pid 2>/dev/null && "
         "[ \"$(curl -s --noproxy '*' \"$URL/_sandbox/stats\" | jq '" +
         stat + "')\" -lt " + std::to_string(atLeast) + " ]; do sleep 0.05; done; " + then + "; wait $pid";
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(OutcomeTest, InterruptedOverwriteNamesTheSnapshotAndTheCommandsThatFinishAndUndoIt) {
  // The service holds 2,000 tenants under old names and one more; the
  // document the same 2,000 under new names. The overwrite deletes them all
  // before it adds; the signal comes in the middle of the deletions.
  json seed = tenants(2000, "Old");
  seed["tenants"].push_back(ExistingConfig()["tenants"][0]);
  auto service = StartSandbox(false, seed.dump(), R"({"delayMs":2})");
  const json before = StateByID(*service);
  dir_.Write("tenants.json", tenants(2000, "New").dump());

  auto r =
      Shell(signalWhen(".requests", 400, "kill -INT $pid"),
            Args({{"restore", "--overwrite", "-i", "tenants.json"}, Connection(*service)}), {{"URL", service->url()}});
  ASSERT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("Restore interrupted by SIGINT: no new request was started\n"), std::string::npos) << r.err;

  const std::string snapshot = lineAfter(r.err, "Snapshot of the configuration before this restore: ");
  ASSERT_FALSE(snapshot.empty()) << r.err;
  ASSERT_TRUE(fs::exists(snapshot)) << snapshot;
  const std::string port = std::to_string(service->port());
  const std::string connection = " --host 127.0.0.1 --port " + port + " --user admin";
  const std::string finish = lineAfter(r.err, "To finish the restore: ");
  const std::string undo = lineAfter(r.err, "To undo it:            ");
  EXPECT_EQ(finish, "tarn-cli restore --sync --prune" + connection + " -i tenants.json");
  EXPECT_EQ(undo, "tarn-cli restore --overwrite" + connection + " -i " + snapshot);
  // The password never shows.
  EXPECT_EQ(r.err.find("--password"), std::string::npos) << r.err;
  // Something is missing: the run was stopped half-way.
  ASSERT_TRUE(service->ClearFaults());
  EXPECT_LT(State(*service).at("tenants").size(), 2000u);

  // The finish command, run as printed, leaves the service equal to the
  // document; the undo command puts the old configuration back.
  const tarn::testing::Environment password{{"RIMU_PASSWORD", "admin"}};
  auto finished = Shell(finish, {}, password);
  ASSERT_EQ(finished.exitCode, 0) << finished.err;
  auto same = Tarn(Args({{"diff", "-i", "tenants.json"}, Connection(*service)}));
  EXPECT_EQ(same.exitCode, 0) << same.out << same.err;

  auto undone = Shell(undo, {}, password);
  ASSERT_EQ(undone.exitCode, 0) << undone.err;
  auto back = Tarn(Args({{"diff", "-i", snapshot}, Connection(*service)}));
  EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
  EXPECT_EQ(State(*service).at("tenants").size(), before.at("tenants").size());
}

TEST_F(OutcomeTest, ASecondSignalEndsTheRunAtOnceWithTheWayOut) {
  auto service = StartSandbox(false, {}, R"({"delayMs":3000})");
  dir_.Write("tenants.json", tenants(20, "New").dump());
  // Each answer takes three seconds: the second signal comes while the
  // first requests are still in flight.
  auto r = Shell(signalWhen(".requests * .inFlight", 2, "kill -INT $pid; sleep 0.3; kill -INT $pid"),
                 Args({{"restore", "-i", "tenants.json"}, Connection(*service)}), {{"URL", service->url()}});
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("Restore stopped at once by a second signal"), std::string::npos) << r.err;
  EXPECT_EQ(lineAfter(r.err, "To finish the restore: "), "tarn-cli restore --sync --host 127.0.0.1 --port " +
                                                             std::to_string(service->port()) +
                                                             " --user admin -i tenants.json")
      << r.err;
}

TEST_F(OutcomeTest, AnInterruptedBackupSaysItLeftTheFileAsItWas) {
  dir_.Write("backup.json", "the old backup");
  const std::string interrupt = signalWhen(".inFlight", 1, "kill -$SIG $pid");
  for (const auto& [sig, code] : {std::pair{"INT", 130}, {"TERM", 143}}) {
    SCOPED_TRACE(sig);
    // A service of its own, so that no answer of an earlier run is in flight.
    auto service = StartSandbox(false, SampleConfig(), R"({"delayMs":3000})");
    auto r = Shell(interrupt, Args({{"backup", "-o", "backup.json"}, Connection(*service)}),
                   {{"URL", service->url()}, {"SIG", sig}});
    EXPECT_EQ(r.exitCode, code) << r.err;
    EXPECT_EQ(r.err, "Backup interrupted; backup.json left unchanged\n");
    EXPECT_EQ(dir_.Read("backup.json"), "the old backup");
  }
  auto service = StartSandbox(false, SampleConfig(), R"({"delayMs":3000})");
  auto r = Shell(interrupt, Args({{"backup", "-o", "new.json"}, Connection(*service)}),
                 {{"URL", service->url()}, {"SIG", "INT"}});
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_EQ(r.err, "Backup interrupted; new.json not written\n");
  EXPECT_FALSE(fs::exists(dir_ / "new.json"));
}

TEST_F(OutcomeTest, AnInterruptEndsTheWaitsOfARestoreAtOnce) {
  // Every tenant is answered "busy, come back in a minute": without the
  // interrupt ending the waits, the run would last minutes and the watchdog
  // would end it.
  auto service = StartSandbox(false, {}, R"({"rules":[{"method":"POST","path":"/api/v1/tenants","status":429,
      "headers":{"Retry-After":"60"}}]})");
  dir_.Write("tenants.json", tenants(8, "New").dump());
  // Four at a time: four waits of a minute fit in the retry budget, so
  // every entry is still waiting, none failed, when the interrupt comes.
  auto r =
      Shell(signalWhen(".requests", 3, "kill -INT $pid"),
            Args({{"restore", "-i", "tenants.json", "--jobs", "4"}, Connection(*service)}), {{"URL", service->url()}});
  ASSERT_FALSE(r.timedOut) << "the waits outlived the interrupt";
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("Restore summary: 0 done, 0 failed, 8 not attempted\n"), std::string::npos) << r.err;
}

// An interrupt that stops what a restore reads before it changes anything
// (the sync's reading of the service, the snapshot's) ends it as an
// interrupt, not as a failure, and nothing was sent.
TEST_F(OutcomeTest, AnInterruptWhileTheServiceIsReadEndsTheRestoreAsAnInterrupt) {
  auto service =
      StartSandbox(false, ExistingConfig().dump(), R"({"rules":[{"method":"GET","path":"/api/v1/*","delayMs":2000}]})");
  const json before = StateByID(*service);
  dir_.Write("tenants.json", tenants(3, "New").dump());
  for (const char* mode : {"--sync", "--overwrite"}) {
    SCOPED_TRACE(mode);
    auto r =
        Shell(signalWhen(".inFlight", 1, "kill -TERM $pid"),
              Args({{"restore", mode, "-y", "-i", "tenants.json"}, Connection(*service)}), {{"URL", service->url()}});
    EXPECT_EQ(r.exitCode, 143) << r.err;
    EXPECT_NE(r.err.find("Restore interrupted by SIGTERM: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed"), std::string::npos) << r.err;
    EXPECT_EQ(StateByID(*service), before);
  }
}

TEST_F(OutcomeTest, ASpentRetryBudgetEndsTheRunWithTheRestNotAttempted) {
  // A service busy for ever: the first tenant uses up two seconds of
  // waiting, and the nine others are not tried at all.
  auto service = StartSandbox(false, {}, R"({"rules":[{"method":"POST","path":"/api/v1/tenants","status":503,
      "headers":{"Retry-After":"1"}}]})");
  dir_.Write("tenants.json", tenants(10, "New").dump());
  auto r = Tarn(Args({{"restore", "--jobs", "1", "--retry-budget", "2s", "-i", "tenants.json"}, Connection(*service)}));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("the run's retry budget of 2s is spent"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The retry budget (--retry-budget 2s) is spent: no entry was attempted after it\n"
                       "Restore summary: 0 done, 1 failed, 9 not attempted\n"),
            std::string::npos)
      << r.err;
  const auto lines = RequestLines(*service);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /api/v1/tenants"), 3);
}

TEST_F(OutcomeTest, AServiceThatGoesAwayEndsTheRunAtOnce) {
  // The service stops while 40 tenants are being added: the run ends at the
  // first refused connection instead of trying every entry left.
  auto service = StartSandbox(false, {}, R"({"delayMs":100})");
  dir_.Write("tenants.json", tenants(40, "New").dump());
  RunResult r;
  std::thread run([&] { r = Tarn(Args({{"restore", "--jobs", "2", "-i", "tenants.json"}, Connection(*service)})); });
  for (int i = 0; i < 600; ++i) {
    const std::string stats = service->Stats();
    if (!stats.empty() && json::parse(stats).at("requests").get<int>() >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  service->Stop();
  run.join();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("nothing is listening on 127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("127.0.0.1 stopped answering (nothing listens at its address): no entry was attempted after "
                       "that\n"),
            std::string::npos)
      << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("Restore summary: ([0-9]+) done, ([0-9]+) failed, ([0-9]+) "
                                           "not attempted")))
      << r.err;
  EXPECT_LE(std::stoul(m[2]), 4u) << r.err;
  EXPECT_GT(std::stoul(m[3]), 20u) << r.err;
}

TEST_F(OutcomeTest, ASnapshotFolderOthersCouldChangeStopsTheRestore) {
  // The snapshot is what "undo" restores: a folder in which someone else
  // could replace it is refused, before anything is deleted.
  auto service = StartSandbox(false, ExistingConfig().dump());
  const json before = State(*service);
  dir_.Write("sample.json", SampleConfig());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* why;
  };
  const Case cases[] = {
      {"anyone may write it", [](const fs::path& d) { fs::permissions(d, fs::perms::all); }, "anyone may write "},
      {"its group may write it",
       [](const fs::path& d) { fs::permissions(d, fs::perms::owner_all | fs::perms::group_all); },
       "its group may write "},
      {"another user owns it", [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
       "belongs to another user"},
      {"a parent anyone may write", [](const fs::path& d) { fs::permissions(d.parent_path(), fs::perms::all); },
       "anyone may write "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir_ / c.name;
    const fs::path snapshots = state / "tarn-cli/snapshots";
    fs::create_directories(snapshots);
    fs::permissions(state / "tarn-cli", fs::perms::owner_all);
    fs::permissions(snapshots, fs::perms::owner_all);
    c.spoil(snapshots);
    auto r = Tarn(Args({{"restore", "--overwrite", "-i", "sample.json"}, Connection(*service)}), {},
                  {{"XDG_STATE_HOME", state.string()}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Failed to write the snapshot, nothing was changed. Error: the snapshot folder is not "
                         "private: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(State(*service), before);
    EXPECT_TRUE(fs::is_empty(snapshots));
  }
}

TEST_F(OutcomeTest, ASnapshotPutsBackEmptyPartsToo) {
  // The target holds nothing; an overwrite fills it. Its snapshot says
  // that every part was empty, so restoring it empties them again.
  auto target = StartSandbox(false);
  const json empty = State(*target);
  dir_.Write("sample.json", SampleConfig());
  auto r = Tarn(Args({{"restore", "--overwrite", "-i", "sample.json"}, Connection(*target)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string snapshot = lineAfter(r.err, "Snapshot of the current configuration written to ");
  ASSERT_FALSE(snapshot.empty()) << r.err;
  EXPECT_EQ(json::parse(dir_.Read(fs::relative(snapshot, dir_.path()).string())).at("parts"),
            json::parse(R"(["proxy","destinations","storages","commander","tenants"])"));
  auto undo = Tarn(Args({{"restore", "--overwrite", "-i", snapshot}, Connection(*target)}));
  ASSERT_EQ(undo.exitCode, 0) << undo.err;
  json state = State(*target);
  for (const char* part : {"destinations", "storages", "tenants"}) EXPECT_EQ(state.at(part), empty.at(part)) << part;

  // A backup of an empty service says so too; a sync with --prune of it
  // empties those parts, a plain sync leaves them.
  auto source = StartSandbox(false);
  ASSERT_EQ(Tarn(Args({{"backup", "-o", "empty.json"}, Connection(*source)})).exitCode, 0);
  ASSERT_TRUE(target->SetState(SampleConfig()));
  auto sync = Tarn(Args({{"restore", "--sync", "--no-snapshot", "-i", "empty.json"}, Connection(*target)}));
  ASSERT_EQ(sync.exitCode, 0) << sync.err;
  EXPECT_EQ(State(*target).at("tenants").size(), 3u);
  auto prune = Tarn(Args({{"restore", "--sync", "--prune", "--no-snapshot", "-i", "empty.json"}, Connection(*target)}));
  ASSERT_EQ(prune.exitCode, 0) << prune.err;
  state = State(*target);
  for (const char* part : {"destinations", "storages", "tenants"}) EXPECT_EQ(state.at(part), json::array()) << part;
}

TEST_F(OutcomeTest, ASignalAtThePassphrasePromptGivesTheTerminalItsEchoBack) {
  // On a terminal, the backup asks for its passphrase with the echo off; a
  // SIGTERM then must not leave the terminal without echo.
  auto service = StartSandbox(false, SampleConfig());
  std::string command = "'" + TarnProgram() + "' backup --encrypt -o backup.enc";
  for (const auto& a : Connection(*service)) command += " '" + a + "'";
  command +=
      " & pid=$!; "
      "while kill -0 $pid 2>/dev/null && ! stty -a | grep -q -- ' -echo '; do sleep 0.05; done; "
      "kill -TERM $pid; wait $pid; echo; stty -a";
  tarn::testing::RunOptions o;
  o.args = {"-qec", command, "/dev/null"};
  o.env = tarn::testing::BaseEnvironment();
  o.env["HOME"] = dir_.path().string();
  o.env["SHELL"] = "/bin/sh";
  o.cwd = dir_.path();
  o.timeout = std::chrono::milliseconds(60'000);
  auto r = tarn::testing::Run("/usr/bin/script", o);
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_NE(r.out.find("Backup passphrase: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Backup interrupted; backup.enc not written"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" echo "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" -echo "), std::string::npos) << r.out;
}

TEST_F(OutcomeTest, ConflictsAreReportedOncePerPartWithTheFix) {
  auto service = StartSandbox(false);
  ASSERT_EQ(Tarn(Args({{"restore"}, Connection(*service)}), SampleConfig()).exitCode, 0);
  dir_.Write("sample.json", SampleConfig());

  // The dry run of the same additive restore marks what will be refused.
  auto plan = Tarn(Args({{"restore", "--dry-run", "--exit-code", "-i", "sample.json"}, Connection(*service)}));
  EXPECT_EQ(plan.exitCode, 2) << plan.err;
  EXPECT_EQ(occurrences(plan.out, "  (already exists: will conflict)\n"), 15u) << plan.out;
  EXPECT_NE(plan.out.find("POST   /api/v1/proxy  \"proxy\"\n"), std::string::npos) << plan.out;
  EXPECT_TRUE(
      plan.out.ends_with("Plan: 17 requests (17 POST, 0 DELETE); 15 will conflict with entries that "
                         "already exist (restore --sync updates them)\n"))
      << plan.out;

  auto r = Tarn(Args({{"restore", "--jobs", "1", "-i", "sample.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 1) << r.err;
  // One full block per part (the storages' also in their early message),
  // then one line per part and the fix.
  EXPECT_EQ(occurrences(r.err, "Argument tenant is invalid"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "Argument storage is invalid"), 2u) << r.err;
  EXPECT_EQ(occurrences(r.err, "already exists (409"), 4u) << r.err;
  EXPECT_NE(r.err.find("\n\n3 more storages already exist on the service\n"
                       "2 more tenants already exist on the service\n"
                       "Entries that already exist are updated by `restore --sync`\n"
                       "Restore summary: 2 done, 8 failed, 7 not attempted\n"
                       "To finish the restore: tarn-cli restore --sync --host 127.0.0.1 --port " +
                       std::to_string(service->port()) + " --user admin -i sample.json\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("-i sample.json\n")) << r.err;
}

TEST_F(OutcomeTest, ASuccessfulRunSaysWhatHappenedOnATerminalOnly) {
  auto source = StartSandbox(false, SampleConfig());
  auto target = StartSandbox(false);
  const std::regex backupLine(
      "Backup complete: 5 parts, 17 entries, [0-9.]+ kB written to backup.json "
      "\\([0-9.]+ s\\)\n$");
  const std::regex restoreLine("Restore complete: 17 added, 0 replaced, 0 deleted, 0 unchanged \\([0-9.]+ s\\)\n$");

  // Off a terminal, as scripts and cron see it: nothing.
  auto quiet = Tarn(Args({{"backup", "-o", "backup.json"}, Connection(*source)}));
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");

  auto backup = OnTerminal(Args({{"backup", "-o", "backup.json"}, Connection(*source)}));
  ASSERT_EQ(backup.exitCode, 0) << backup.out;
  EXPECT_TRUE(std::regex_search(backup.out, backupLine)) << backup.out;

  auto restore = OnTerminal(Args({{"restore", "-i", "backup.json"}, Connection(*target)}));
  ASSERT_EQ(restore.exitCode, 0) << restore.out;
  EXPECT_TRUE(std::regex_search(restore.out, restoreLine)) << restore.out;

  // A sync with nothing to do counts what it left alone; --quiet silences it.
  auto sync = OnTerminal(Args({{"restore", "--sync", "-i", "backup.json"}, Connection(*target)}));
  ASSERT_EQ(sync.exitCode, 0) << sync.out;
  EXPECT_NE(sync.out.find("Restore complete: 0 added, 0 replaced, 0 deleted, 17 unchanged ("), std::string::npos)
      << sync.out;
  auto silenced = OnTerminal(Args({{"restore", "--sync", "--quiet", "-i", "backup.json"}, Connection(*target)}));
  ASSERT_EQ(silenced.exitCode, 0) << silenced.out;
  EXPECT_EQ(silenced.out, "");
}

TEST_F(OutcomeTest, ADestructiveRestoreAsksOnATerminal) {
  auto service = StartSandbox(false, ExistingConfig().dump());
  dir_.Write("sample.json", SampleConfig());
  const json before = State(*service);
  const auto args = Args({{"restore", "--overwrite", "-i", "sample.json"}, Connection(*service)});

  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string typed;
    bool terminal;
    bool asked;
    bool proceeds;
  };
  const Case cases[] = {
      {"answered no", {}, "n\n", true, true, false}, {"no answer", {}, "", true, true, false},
      {"answered yes", {}, "y\n", true, true, true}, {"--yes", {"--yes"}, "", true, false, true},
      {"-y", {"-y"}, "", true, false, true},         {"off a terminal", {}, "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->SetState(before.dump()));
    ASSERT_TRUE(service->ClearRequests());
    auto all = args;
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    RunResult r = c.terminal ? OnTerminal(all, c.typed) : Tarn(all);
    const std::string shown = r.out + r.err;
    EXPECT_EQ(shown.find("Proceed? [y/N]") != std::string::npos, c.asked) << shown;
    if (c.asked) {
      EXPECT_NE(shown.find("This restore changes 127.0.0.1:\n"
                           "  destinations: 1 deleted, 8 added\n"
                           "  storages: 1 deleted, 4 added\n"
                           "  tenants: 1 deleted, 3 added\n"),
                std::string::npos)
          << shown;
    }
    if (c.proceeds) {
      EXPECT_EQ(r.exitCode, 0) << shown;
      EXPECT_EQ(Tarn(Args({{"diff", "-i", "sample.json"}, Connection(*service)})).exitCode, 0);
    } else {
      EXPECT_EQ(r.exitCode, 1) << shown;
      EXPECT_NE(shown.find("Restore cancelled: nothing was changed"), std::string::npos) << shown;
      for (const auto& line : RequestLines(*service)) {
        EXPECT_TRUE(line == "POST /api/v1/auth/login" || line.starts_with("GET ")) << line;
      }
      EXPECT_EQ(State(*service), before);
    }
  }
}

}  // namespace
}  // namespace e2e
