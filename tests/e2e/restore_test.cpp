// `tarn-cli restore`, and the whole round trip: backup of a seeded service,
// restore into an empty one, the two services equal.
#include <algorithm>
#include <regex>

#include "e2e/support.h"

namespace e2e {
namespace {

class RestoreTest : public E2ETest {};

// The index of the first line starting with `prefix`, or -1.
int indexOf(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
  // The scan starts at `from` and returns at the first match; for the lines {"GET /a", "POST /a",
  // "POST /a"} and the prefix "POST /a" it gives 1.
  for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return static_cast<int>(i);
  }
  // -1 means no line matched, so a caller's ASSERT_GE(index, 0) catches a request that was never
  // made.
  return -1;
}
// Unlike indexOf, this walks the whole list and overwrites `found` at each match. With the lines
// above it returns 2, so comparing it with indexOf's result shows whether a matching line comes
// after the first one.
int lastIndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  int found = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) found = static_cast<int>(i);
  }
  return found;
}

// The source is seeded with SampleConfig and the target starts empty. Both pass false as the first
// argument, whereas LoginFailures passes true to get a server that refuses restores.
TEST_F(RestoreTest, RoundTripMakesTheServicesEqual) {
  auto source = StartSandbox(false, SampleConfig());
  auto target = StartSandbox(false);

  // The backup is written to backup.json in the test directory; later steps use that file both as
  // the restore input and as the reference text.
  auto backup = Tarn(Args({{"backup", "-o", "backup.json"}, Connection(*source)}));
  ASSERT_EQ(backup.exitCode, 0) << backup.err;

  // One job: the entries are added strictly in the document's order.
  auto restore = Tarn(Args({{"restore", "--jobs", "1", "-v", "-i", "backup.json"}, Connection(*target)}));
  // ASSERT rather than EXPECT, since the state comparisons below mean nothing after a failed
  // restore.
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  // Restore reports only on the error stream; standard output stays empty even with -v.
  EXPECT_EQ(restore.out, "");
  // regex_match must match the whole stream, so an extra or reordered message fails the test. The
  // 8 destinations and the 17 entries added follow from SampleConfig, and only the duration is
  // matched loosely.
  EXPECT_TRUE(std::regex_match(restore.err, std::regex("Configuration file: none\n"
                                                       "Settings from the environment: none\n"
                                                       "Reading Backup configuration from backup.json\n"
                                                       "Authenticating to 127.0.0.1 as admin\n"
                                                       "Restoring the Proxy\n"
                                                       "Restoring 8 Notifier Destinations\n"
                                                       "Restoring the Storages\n"
                                                       "Restoring the Default Commander\n"
                                                       "Restoring the Tenants\n"
                                                       "Restore complete: 17 added, 0 replaced, 0 deleted, 0 unchanged "
                                                       "\\([0-9.]+ s\\)\n")))
      << restore.err;

  // The same state, entry for entry and in the same order.
  EXPECT_EQ(State(*target), State(*source));

  // And the target's own backup is the same document, byte for byte.
  auto again = Tarn(Args({{"backup"}, Connection(*target)}));
  // Without -o the target's backup goes to standard output.
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // Keeps the text from the first `","overwrite"` onward, so everything before it, including the
  // backup date, is left out of the comparison.
  auto withoutDate = [](std::string text) {
    auto end = text.find("\",\"overwrite\"");
    return text.substr(end);
  };
  std::string first = dir_.Read("backup.json");
  // Standard output ends with one newline that the file does not have, so that newline is cut
  // before comparing.
  std::string second = again.out.substr(0, again.out.size() - 1);
  EXPECT_EQ(withoutDate(second), withoutDate(first));

  // Several jobs add storages and tenants side by side: the same entries,
  // in the order they happened to arrive in; the messages are the same.
  auto parallel = StartSandbox(false);
  // Eight jobs restore the same file into a third, empty service.
  auto jobs = Tarn(Args({{"restore", "--jobs", "8", "-v", "-i", "backup.json"}, Connection(*parallel)}));
  ASSERT_EQ(jobs.exitCode, 0) << jobs.err;
  // The same messages, but for the time the run took.
  const std::regex took("\\([0-9.]+ s\\)\n$");
  // Both streams have their trailing duration replaced with "(T)". The `$` anchor limits the
  // change to the final summary line, so every other message must be identical.
  EXPECT_EQ(std::regex_replace(jobs.err, took, "(T)\n"), std::regex_replace(restore.err, took, "(T)\n"));
  // StateByID compares entries regardless of their order, because parallel jobs add storages and
  // tenants in whatever order they arrive. Destinations are still checked in document order on the
  // next line.
  EXPECT_EQ(StateByID(*parallel), StateByID(*source));
  EXPECT_EQ(State(*parallel).at("destinations"), State(*source).at("destinations"));
}

// Each form gets the same document on standard input: no flag, "-i -", "-i STDIN", and --input=
// with an empty value.
TEST_F(RestoreTest, StandardInputInEveryForm) {
  const std::string doc = R"({"proxy":"http://p.example:3128"})";
  for (std::vector<std::string> input :
       std::vector<std::vector<std::string>>{{}, {"-i", "-"}, {"-i", "STDIN"}, {"--input="}}) {
    // Failures are labelled with the last argument of the form, or "(none)" when no flag is given.
    SCOPED_TRACE(input.empty() ? "(none)" : input.back());
    // Each form gets a fresh service, so a proxy set by one iteration cannot make a later one
    // pass.
    auto service = StartSandbox(false);
    auto r = Tarn(Args({{"restore"}, Connection(*service), input}), doc);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(State(*service).at("proxy"), "http://p.example:3128");
  }
}

TEST_F(RestoreTest, FileAsArgument) {
  dir_.Write("doc.json", R"({"proxy":"http://p.example:3128"})");
  auto service = StartSandbox(false);
  // The document is named as a positional argument instead of with -i.
  auto r = Tarn(Args({{"restore", "-v", "doc.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The newlines on both sides make sure the message is matched as a whole line.
  EXPECT_NE(r.err.find("\nReading Backup configuration from doc.json\n"), std::string::npos) << r.err;
  EXPECT_EQ(State(*service).at("proxy"), "http://p.example:3128");

  // Named twice, or two documents: a usage error before anything is sent.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Two cases name the file both positionally and through --input, in either order. The third case
  // gives two positional files, and its message counts and echoes them.
  const Case cases[] = {
      {{"doc.json", "-i", "other.json"},
       "Error: the document is named twice, as the argument \"doc.json\" and with --input; give one of them\n"},
      {{"--input=doc.json", "doc.json"},
       "Error: the document is named twice, as the argument \"doc.json\" and with --input; give one of them\n"},
      {{"a.json", "b.json"}, "Error: tarn-cli restore takes one FILE, 2 arguments given: a.json b.json\n"},
  };
  // Requests made by the successful restore above are cleared, so the check at the end sees only
  // what the bad invocations sent.
  service->ClearRequests();
  for (const auto& c : cases) {
    auto bad = Tarn(Args({{"restore"}, c.args, Connection(*service)}));
    EXPECT_EQ(bad.exitCode, 1);
    // Every usage error is followed by the same help hint line.
    EXPECT_EQ(bad.err, c.err + "Run 'tarn-cli restore --help' for usage.\n");
  }
  // Not even a login was sent, which shows the arguments are checked before any connection is
  // made.
  EXPECT_TRUE(RequestLines(*service).empty());
}

TEST_F(RestoreTest, TerminalInputIsRefused) {
  // script(1) gives the program a terminal as its standard input.
  auto service = StartSandbox(false);
  std::string command = TarnProgram();
  // The command line is parsed again by a shell inside script, so each connection argument is
  // wrapped in single quotes.
  for (const auto& a : Connection(*service)) command += " '" + a + "'";
  tarn::testing::RunOptions o;
  // script's -q keeps it quiet, -e returns the child's exit status, -c gives the command, and
  // /dev/null discards the typescript file.
  o.args = {"-qec", command + " restore", "/dev/null"};
  o.env = tarn::testing::BaseEnvironment();
  // HOME and the working directory both point at the test directory, which keeps the run away from
  // the real home.
  o.env["HOME"] = dir_.path().string();
  o.cwd = dir_.path();
  // The timeout only bounds a hang: a program that waits on the terminal is killed, and timedOut
  // then reports it.
  o.timeout = std::chrono::milliseconds(60'000);
  // Under script the program writes to the pseudo-terminal, whose output script copies to its own
  // standard output. That is why the message is looked for in r.out.
  const auto r = tarn::testing::Run("/usr/bin/script", o);
  EXPECT_FALSE(r.timedOut) << "it waited for the terminal";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Failed to read Quillon Configuration from standard input, error: standard input is a "
                       "terminal; give the document as a file (tarn-cli restore backup.json) or through a pipe"),
            std::string::npos)
      << r.out;
  // Terminal input is refused before any request, including the login.
  EXPECT_TRUE(RequestLines(*service).empty());
}

TEST_F(RestoreTest, EmptyDocumentPushesNothing) {
  auto service = StartSandbox(false, SampleConfig());
  const json before = State(*service);
  // "{}" arrives on standard input at a service that already holds SampleConfig.
  auto r = Tarn(Args({{"restore", "-v"}, Connection(*service)}), "{}");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // There is no "Reading" line because the input is standard input, and no "Restoring" line
  // because the document names no kind; all four counts are zero.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("Configuration file: none\n"
                                                 "Settings from the environment: none\n"
                                                 "Authenticating to 127.0.0.1 as admin\n"
                                                 "Restore complete: 0 added, 0 replaced, 0 deleted, 0 unchanged "
                                                 "\\([0-9.]+ s\\)\n")))
      << r.err;
  // The login is the only request: nothing is read or written for kinds the document leaves out.
  EXPECT_EQ(RequestLines(*service), std::vector<std::string>{"POST /api/v1/auth/login"});
  // The whole state matches the snapshot taken before the run.
  EXPECT_EQ(State(*service), before);
}

TEST_F(RestoreTest, OverwriteDeletesBeforeAdding) {
  const json existing = ExistingConfig();
  json doc = json::parse(SampleConfig());
  // Overwrite is set inside the document, not on the command line; the second half of the test
  // shows that an explicit option overrides it.
  doc["overwrite"] = true;

  auto service = StartSandbox(false, existing.dump());
  auto r = Tarn(Args({{"restore"}, Connection(*service)}), doc.dump());
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // Only the document's entries remain.
  json expected = json::parse(SampleConfig());
  // (Destinations in order; storages and tenants were added side by side.)
  json state = State(*service);
  // Destinations are compared in order, while storages and tenants go through ByID because they
  // were added concurrently.
  EXPECT_EQ(state.at("destinations"), expected.at("destinations"));
  EXPECT_EQ(ByID(state.at("storages")), ByID(expected.at("storages")));
  EXPECT_EQ(ByID(state.at("tenants")), ByID(expected.at("tenants")));

  // For each kind: read what exists, delete it, then add.
  auto lines = RequestLines(*service);
  struct Kind {
    std::string path;
    std::string deleted;
  };
  // For each path, the id of one entry of ExistingConfig that the overwrite has to delete.
  const Kind kinds[] = {{"/api/v1/notifier/emitters", "old-slack"},
                        {"/api/v1/storages", "0e3b7c1e-3f4a-4d55-9c1a-6a5f7b0d2c11"},
                        {"/api/v1/tenants", "8d2f8a4e-1b7c-4e8e-9a7d-2f1e0c3b4a59"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    // Each kind must appear as GET, then DELETE, then the first POST. lastIndexOf equal to `del`
    // shows that no later DELETE of that kind follows.
    int get = indexOf(lines, "GET " + k.path);
    int del = indexOf(lines, "DELETE " + k.path + "/" + k.deleted);
    int firstPost = indexOf(lines, "POST " + k.path);
    ASSERT_GE(get, 0);
    ASSERT_GT(del, get);
    ASSERT_GT(firstPost, del);
    EXPECT_EQ(lastIndexOf(lines, "DELETE " + k.path), del);
  }

  // Given explicitly, the option decides it: --overwrite=false only adds,
  // even when the document says true.
  auto kept = StartSandbox(false, existing.dump());
  // An explicit --overwrite=false wins over the document's true.
  auto added = Tarn(Args({{"restore", "--overwrite=false"}, Connection(*kept)}), doc.dump());
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(indexOf(RequestLines(*kept), "DELETE "), -1);
  json keptState = State(*kept);
  // 9, 5 and 4 are SampleConfig's 8 destinations, 4 storages and 3 tenants, each plus one existing
  // entry, so nothing was deleted.
  EXPECT_EQ(keptState.at("destinations").size(), 9u);
  EXPECT_EQ(keptState.at("storages").size(), 5u);
  EXPECT_EQ(keptState.at("tenants").size(), 4u);
}

TEST_F(RestoreTest, FailedPushesAreGatheredAndTheOthersStillMade) {
  // The sandbox answers POST /api/v1/proxy with 500 and refuses entries with the listed names with
  // 409.
  auto service = StartSandbox(false, "", R"({
    "rules": [{"method":"POST","path":"/api/v1/proxy","status":500}],
    "refuseNames": ["Local cache", "Globex Sales"]})");
  // SampleConfig has 17 entries: the proxy, 8 destinations, 4 storages, the default commander and
  // 3 tenants.
  auto r = Tarn(Args({{"restore"}, Connection(*service)}), SampleConfig());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const std::string storageFailure =
      "error.runtime\n"
      "Caused by:\n"
      "\t1 Errors:\n"
      "Argument storage is invalid (value: Local cache)\n"
      "Caused by:\n"
      "\tThe storage Local cache is refused (409 error.http.conflict)\n";
  const std::string tenantFailure =
      "error.runtime\n"
      "Caused by:\n"
      "\t1 Errors:\n"
      "Argument tenant is invalid (value: Globex Sales)\n"
      "Caused by:\n"
      "\tThe tenant Globex Sales is refused (409 error.http.conflict)\n";
  // The storage failure is printed once as it happens and again in the gathered list of 3 errors.
  // The summary counts 14 + 3 = 17, and the suggested command carries the sandbox's port and
  // --sync.
  EXPECT_EQ(r.err, "Failed to update Storages to Quillon, error: " + storageFailure + "\n" +
                       "Failed to restore Quillon Configuration to 127.0.0.1, \n"
                       "error.runtime\n"
                       "Caused by:\n"
                       "\t3 Errors:\n"
                       "Failed to restore proxy\n"
                       "Caused by:\n"
                       "\tInjected fault (500 error.sandbox)\n"
                       "Failed to restore Storages\n"
                       "Caused by:\n"
                       "\t" +
                       storageFailure +
                       "\n"
                       "Failed to restore Tenants\n"
                       "Caused by:\n"
                       "\t" +
                       tenantFailure + "\n\n" + "Restore summary: 14 done, 3 failed, 0 not attempted\n" +
                       "To finish the restore: tarn-cli restore --sync --host 127.0.0.1 --port " +
                       std::to_string(service->port()) +
                       " --user admin -i -   (the same document on standard input)\n");

  // Everything else was pushed.
  json state = State(*service);
  // The proxy stays empty after its 500, and only the refused storage and tenant are missing: 3 of
  // 4 storages and 2 of 3 tenants remain.
  EXPECT_EQ(state.at("proxy"), "");
  EXPECT_EQ(state.at("destinations").size(), 8u);
  EXPECT_EQ(state.at("storages").size(), 3u);
  EXPECT_EQ(state.at("tenants").size(), 2u);
  EXPECT_TRUE(state.contains("defaultCommander"));
}

TEST_F(RestoreTest, LoginFailures) {
  auto service = StartSandbox(false);
  // A wrong password gives the 401 as a single message with no summary.
  auto denied = Tarn(Args({{"restore"}, Connection(*service, "admin", "nope")}), SampleConfig());
  EXPECT_EQ(denied.exitCode, 1);
  EXPECT_EQ(denied.err,
            "Failed to restore Quillon Configuration to 127.0.0.1, \nInvalid Credentials (401 error.unauthorized)\n");

  // A legacy server is never written to: the 404 login ends the run.
  auto legacy = StartSandbox(true);
  auto notFound = Tarn(Args({{"restore"}, Connection(*legacy)}), SampleConfig());
  EXPECT_EQ(notFound.exitCode, 1);
  EXPECT_EQ(notFound.err,
            "Failed to restore Quillon Configuration to 127.0.0.1, \n127.0.0.1 looks like a Braelgate 2.x server: "
            "tarn-cli can read it (backup, diff) but cannot restore into it\n");
  // Against the legacy server the login is the only request made.
  EXPECT_EQ(RequestLines(*legacy), std::vector<std::string>{"POST /api/v1/auth/login"});

  // A host value that is no host name is a command-line error.
  auto badHost = Tarn({"restore", "--host", "bad host"}, "{}");
  EXPECT_EQ(badHost.exitCode, 1);
  EXPECT_TRUE(badHost.err.starts_with("Error: invalid argument \"bad host\" for \"--host\" flag: ")) << badHost.err;
}

TEST_F(RestoreTest, UnreadableAndInvalidDocumentsPushNothing) {
  auto service = StartSandbox(false);
  const std::string sample = SampleConfig();
  // `"tenants": [` is 12 characters long, so +13 keeps one more character after the bracket. If
  // the match starts at 100, the file holds characters 0 to 112.
  dir_.Write("truncated.json", sample.substr(0, sample.find("\"tenants\": [") + 13));
  // Cut in the middle of its last tenant, after every other entry: nothing
  // of what comes before is pushed either.
  dir_.Write("cut-in-an-entry.json", sample.substr(0, sample.rfind("\"name\"") + 9));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;  // expected start of the error stream
  };
  // The cases cover a missing file, a directory, empty standard input, two truncations, a JSON
  // array, and a destination of unknown type.
  const Case cases[] = {
      {{"-i", "missing.json"},
       "",
       "Failed to read Quillon Configuration from missing.json, error: open missing.json: no such file or directory\n"},
      {{"-i", "."}, "", "Failed to read Quillon Configuration from ., error: read .: is a directory\n"},
      {{}, "", "Failed to Unmarshal Quillon Configuration, error: unexpected end of JSON input\n"},
      {{"-i", "truncated.json"},
       "",
       "Failed to Unmarshal Quillon Configuration, error: unexpected end of JSON input\n"},
      {{"-i", "cut-in-an-entry.json"},
       "",
       "Failed to Unmarshal Quillon Configuration, error: unexpected end of JSON input\n"},
      {{}, "[1,2]", "Failed to Unmarshal Quillon Configuration, error: JSON failed to unmarshal data\n"},
      {{},
       R"({"destinations":[{"type":"nosuchtype"}]})",
       "Failed to Unmarshal Quillon Configuration, error: JSON failed to unmarshal data\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = Tarn(Args({{"restore"}, Connection(*service), c.args}), c.input);
    EXPECT_EQ(r.exitCode, 1);
    // Only the start of each stream is checked, because more text may follow the first message.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // Across every case no request was sent, so the document is read and parsed completely before
  // the login.
  EXPECT_TRUE(RequestLines(*service).empty());
}

TEST_F(RestoreTest, PushesKeepTheirTenSecondTimeoutWithoutTheOption) {
  // The first proxy push is answered after 10.5 seconds: the client's own
  // time-out ends that attempt and the retry succeeds. (--timeout, when
  // given, applies instead: see the transport tests.)
  auto service = StartSandbox(false, "", R"({"rules":[
      {"method":"POST","path":"/api/v1/proxy","delayMs":10500,"times":1}]})");
  // --log writes structured records to run.log, which LogRecords parses below.
  auto r = Tarn(Args({{"restore", "--log", (dir_ / "run.log").string()}, Connection(*service)}),
                R"({"proxy":"http://p.example:3128"})");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(State(*service).at("proxy"), "http://p.example:3128");
  bool timedOut = false;
  for (const auto& record : LogRecords(dir_.Read("run.log"))) {
    const std::string msg = record.value("msg", "");
    // The retry message naming the "/10s)" limit proves the built-in ten-second limit applied,
    // since no --timeout was given.
    if (msg.starts_with("Temporary failed to send request") && msg.find("/10s)") != std::string::npos) {
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
  // The record at index 5 belongs to the restore scope.
  EXPECT_EQ(LogRecords(dir_.Read("run.log"))[5].at("scope"), "restore");
}

// A newer service's records carry members this version does not know; a
// backup keeps them and a restore gives them back.
TEST_F(RestoreTest, UnknownMembersAtEveryLevelComeBack) {
  // ordered_json keeps members in insertion order, so the added members come after the known ones
  // in the seeded records.
  nlohmann::ordered_json seed = nlohmann::ordered_json::parse(SampleConfig());
  // Adds two members this version does not know: a nested object and a boolean.
  auto addTo = [](nlohmann::ordered_json& record) {
    record["sinceV9"] = {{"window", "PT5M"}, {"ratio", 0.25}};
    record["enabled2"] = false;
  };
  for (auto& s : seed["storages"]) addTo(s);
  for (auto& d : seed["destinations"]) addTo(d);
  for (auto& t : seed["tenants"]) {
    addTo(t);
    // A tenant's auth object also gets them, to cover a nested level.
    addTo(t["auth"]);
  }
  addTo(seed["defaultCommander"]);
  auto source = StartSandbox(false, seed.dump());
  auto target = StartSandbox(false);

  auto backup = Tarn(Args({{"backup", "-o", "b.json"}, Connection(*source)}));
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  const json doc = json::parse(dir_.Read("b.json"));
  // The backup document still carries the unknown members, both in a storage and deep inside a
  // tenant's auth.
  EXPECT_EQ(doc.at("storages").at(0).at("sinceV9").at("window"), "PT5M");
  EXPECT_EQ(doc.at("tenants").at(0).at("auth").at("enabled2"), false);
  auto restore = Tarn(Args({{"restore", "-i", "b.json"}, Connection(*target)}));
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  // Storages and tenants arrive in any order with several jobs.
  EXPECT_EQ(StateByID(*target), StateByID(*source));
  // Destinations keep their order, so index 0 is the same record as in the seed.
  EXPECT_EQ(State(*target).at("destinations").at(0).at("sinceV9").at("ratio"), 0.25);
}

}  // namespace
}  // namespace e2e
