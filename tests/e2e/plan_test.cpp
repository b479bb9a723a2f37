// Comparing a document with a service: `diff`, `restore --dry-run`,
// `restore --sync`/`--prune`, the explicit `--overwrite`, `validate`,
// `--parts`/`--skip`, snapshots and interruption.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "e2e/support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Adds to the shared fixture a way to list snapshot files, which the tests count to tell whether a
// restore took one.
class PlanTest : public E2ETest {
 protected:
  // The snapshots written under the test's home (no XDG_STATE_HOME set).
  std::vector<fs::path> Snapshots() const {
    std::vector<fs::path> out;
    const fs::path dir = dir_ / ".local/state/tarn-cli/snapshots";
    // A folder that was never created means no snapshot yet, so an empty list comes back instead
    // of the iterator throwing.
    if (!fs::exists(dir)) return out;
    // The iteration order is unspecified; callers only look at the count or at a list with a
    // single entry.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
};

// The sample service with one storage renamed, one tenant missing and one
// extra destination.
json driftedConfig() {
  json state = json::parse(SampleConfig());
  state["storages"][1]["name"] = "Renamed attachments";
  // The test checks that this value never shows up in diff output, which names changed fields
  // only.
  state["storages"][1]["config"]["container"] = "secret-container-name";
  // Erasing the third tenant leaves it only in the document, so diff reports it as one to add.
  state["tenants"].erase(state["tenants"].begin() + 2);
  // The appended destination exists only on the service; the tests expect it under the id
  // old-slack.
  state["destinations"].push_back(ExistingConfig()["destinations"][0]);
  return state;
}

// Whether every request but the login is a GET.
bool onlyReads(const std::vector<std::string>& lines) {
  // The login POST is the one write allowed. An empty log also counts as only reads, since all_of
  // is true on an empty range.
  return std::all_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return l == "POST /api/v1/auth/login" || l.starts_with("GET "); });
}

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  // count_if returns a signed difference, which is never negative here, so the cast only matches
  // the size_t counts it is compared with.
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Exit codes under test: 0 with no differences, 2 with some, 1 for any failure.
TEST_F(PlanTest, DiffExitCodesTextAndJSON) {
  dir_.Write("sample.json", SampleConfig());
  auto same = StartSandbox(false, SampleConfig());
  auto r = Tarn(Args({{"diff", "-i", "sample.json"}, Connection(*same)}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No differences.\nSummary: 0 to add, 0 to change, 0 only on the service\n");
  // Comparing must not change the service: every request after the login is a GET.
  EXPECT_TRUE(onlyReads(RequestLines(*same)));

  auto drifted = StartSandbox(false, driftedConfig().dump());
  r = Tarn(Args({{"diff", "-i", "sample.json"}, Connection(*drifted)}));
  EXPECT_EQ(r.exitCode, 2) << r.err;
  const json sample = json::parse(SampleConfig());
  const std::string storageID = sample["storages"][1]["id"];
  const std::string tenantID = sample["tenants"][2]["id"];
  // Each changed entry is printed as a marker, the quoted name, the id and the names of the fields
  // that differ.
  EXPECT_NE(r.out.find("storages:\n  ~ \"Attachments (Azure)\" " + storageID + ": name, config.container\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("tenants:\n  + \"Initech Helpdesk\" " + tenantID + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  - \"slack (topic default)\" old-slack\n"), std::string::npos) << r.out;
  // 1 to add is the erased tenant, 1 to change is the renamed storage, and 1 only on the service
  // is the appended destination.
  EXPECT_TRUE(r.out.ends_with("Summary: 1 to add, 1 to change, 1 only on the service\n")) << r.out;
  // Values never appear, only the names of the fields.
  EXPECT_EQ(r.out.find("secret-container-name"), std::string::npos);
  EXPECT_EQ(r.out.find("Renamed"), std::string::npos);

  r = Tarn(Args({{"diff", "-i", "sample.json", "--output-format", "json"}, Connection(*drifted)}));
  EXPECT_EQ(r.exitCode, 2) << r.err;
  const json out = json::parse(r.out);
  // The JSON summary holds the same three counts as the text summary line.
  EXPECT_EQ(out.at("summary"), json::parse(R"({"add":1,"change":1,"onlyOnService":1})"));
  EXPECT_EQ(out.at("different"), true);
  EXPECT_EQ(out["parts"]["storages"]["change"][0]["fields"], json::parse(R"(["name","config.container"])"));
  EXPECT_EQ(out["parts"]["destinations"]["onlyOnService"][0]["id"], "old-slack");
  // A part with no difference is still listed, with three empty lists.
  EXPECT_EQ(out["parts"]["proxy"], json::parse(R"({"add":[],"change":[],"onlyOnService":[]})"));

  // Selected parts only.
  r = Tarn(
      Args({{"diff", "-i", "sample.json", "--parts", "proxy,storages", "--skip", "storages"}, Connection(*drifted)}));
  // Skipping storages out of proxy,storages leaves only proxy, which does not differ, so the exit
  // code is 0 even on the drifted service.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // Any failure is 1.
  struct Failure {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases are wrong credentials, an input file that does not exist, an unknown output format
  // and an unknown part name.
  const Failure failures[] = {
      {Args({{"diff", "-i", "sample.json"}, Connection(*drifted, "admin", "nope")}),
       "Failed to compare with 127.0.0.1. Error: Invalid Credentials"},
      {Args({{"diff", "-i", "missing.json"}, Connection(*drifted)}), "Failed to read Quillon Configuration from"},
      {Args({{"diff", "-i", "sample.json", "--output-format", "yaml"}, Connection(*drifted)}),
       "Error: invalid argument \"yaml\" for \"--output-format\" flag"},
      {Args({{"diff", "-i", "sample.json", "--parts", "proxies"}, Connection(*drifted)}),
       "Error: invalid argument \"proxies\" for \"--parts\" flag"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.err);
    r = Tarn(f.args);
    EXPECT_EQ(r.exitCode, 1);
    // Only the start of each message is fixed, so the rest may carry detail such as the path.
    EXPECT_TRUE(r.err.starts_with(f.err)) << r.err;
    // A failure writes nothing to stdout, not even a partial result.
    EXPECT_EQ(r.out, "");
  }
}

// The sandbox started with true plays the older server that diff may read but restore must refuse.
TEST_F(PlanTest, DiffReadsALegacyServerButRestoreRefusesIt) {
  auto legacy = StartSandbox(true, R"({"proxy":"http://legacy-proxy.example:8080",
      "tenants":[{"id":"535cba82-768b-4b5e-8f68-80090aae30c0","name":"Legacy Co","messaging":null,"contact":null,
                  "auth":{"type":"basic"}}]})");
  // A backup from the legacy service, compared with that same service, should find no difference.
  auto backup = Tarn(Args({{"backup", "-o", "legacy.json", "--parts", "proxy,tenants"}, Connection(*legacy)}));
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  auto r = Tarn(Args({{"diff", "-i", "legacy.json"}, Connection(*legacy)}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // Without -i the document comes from the text given as Tarn's second argument; only the proxy
  // URL differs.
  r = Tarn(Args({{"diff"}, Connection(*legacy)}), R"({"proxy":"http://new-proxy.example:8080"})");
  EXPECT_EQ(r.exitCode, 2) << r.err;
  // The proxy is a single value, so its one changed field is reported as value.
  EXPECT_NE(r.out.find("proxy:\n  ~ \"proxy\": value\n"), std::string::npos) << r.out;

  // Plain restore, dry run and sync are each refused the same way.
  for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{{}, {"--dry-run"}, {"--sync"}}) {
    // The log is cleared so each mode's requests are checked on their own.
    legacy->ClearRequests();
    r = Tarn(Args({{"restore", "-i", "legacy.json"}, mode, Connection(*legacy)}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "Failed to restore Quillon Configuration to 127.0.0.1, \n127.0.0.1 looks like a Braelgate 2.x server: "
              "tarn-cli can read it (backup, diff) but cannot restore into it\n");
    // The refusal comes after the login and before any other request, reads included.
    EXPECT_EQ(RequestLines(*legacy), std::vector<std::string>{"POST /api/v1/auth/login"});
  }
}

TEST_F(PlanTest, DryRunSendsOnlyReads) {
  json doc = json::parse(SampleConfig());
  doc["overwrite"] = true;
  dir_.Write("overwrite.json", doc.dump());
  auto service = StartSandbox(false, ExistingConfig().dump());
  // The state is kept to show later that the dry run changed nothing.
  const json before = State(*service);

  auto r = Tarn(Args({{"restore", "--dry-run", "-i", "overwrite.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(onlyReads(RequestLines(*service)));
  EXPECT_EQ(State(*service), before);
  // A dry run takes no snapshot, even in overwrite mode.
  EXPECT_TRUE(Snapshots().empty());
  // Each part's deletions come before its additions, parts in restore order.
  std::vector<std::string> lines;
  // The output is split on newlines; a last piece with no newline would be dropped, and the plan
  // output ends with one.
  for (size_t from = 0, nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(r.out.substr(from, nl - from));
  }
  ASSERT_GE(lines.size(), 6u);
  // The method is padded so the path starts in the same column for POST and DELETE, followed by
  // two spaces, the quoted name and the id.
  EXPECT_EQ(lines[0], "POST   /api/v1/proxy  \"proxy\"");
  // old-slack is deleted before the document's destination is posted, within the destinations
  // part.
  EXPECT_EQ(lines[1], "DELETE /api/v1/notifier/emitters/old-slack  \"slack (topic default)\" old-slack");
  EXPECT_EQ(lines[2],
            "POST   /api/v1/notifier/emitters  \"slack (topic default)\" 8b271347-893f-4830-ade7-91526f840291");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DELETE /api/v1/storages/0e3b7c1e-3f4a-4d55-9c1a-6a5f7b0d2c11  \"Old\" "
                      "0e3b7c1e-3f4a-4d55-9c1a-6a5f7b0d2c11"),
            lines.end());
  // 1 proxy, 1+8 destinations, 1+4 storages, 1 commander, 1+3 tenants.
  EXPECT_EQ(lines.back(), "Plan: 20 requests (17 POST, 3 DELETE)");

  // --exit-code: 2 when there is something to do, 0 when not.
  r = Tarn(Args({{"restore", "--dry-run", "--exit-code", "-i", "overwrite.json"}, Connection(*service)}));
  // --exit-code makes a plan with requests exit 2, like diff with differences.
  EXPECT_EQ(r.exitCode, 2) << r.err;
  // A plan that cannot be written is a failure, not an empty plan.
  r = TarnUnder("exec >/dev/full", Args({{"restore", "--dry-run", "-i", "overwrite.json"}, Connection(*service)}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Failed to write the plan, error: write /dev/stdout: no space left on device\n"),
            std::string::npos)
      << r.err;
  // Restoring the service's own state with --sync leaves nothing to do, so --exit-code gives 0.
  r = Tarn(Args({{"restore", "--dry-run", "--exit-code", "--sync"}, Connection(*service)}), before.dump());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Plan: no request\n");
  EXPECT_TRUE(onlyReads(RequestLines(*service)));
  EXPECT_EQ(State(*service), before);
}

TEST_F(PlanTest, SyncTouchesOnlyWhatDiffersAndPruneDeletesTheRest) {
  dir_.Write("sample.json", SampleConfig());
  auto service = StartSandbox(false, driftedConfig().dump());
  // The document is the full sample and the service is the drifted copy, so sync has one storage
  // to replace and one tenant to add.
  auto r = Tarn(Args({{"restore", "--sync", "-i", "sample.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The changed storage was replaced, the missing tenant added, nothing
  // else written; the extra destination stays.
  const json sample = json::parse(SampleConfig());
  const std::string storageID = sample["storages"][1]["id"];
  auto lines = RequestLines(*service);
  std::vector<std::string> writes;
  for (const auto& l : lines) {
    // Everything that is neither a GET nor the login counts as a write.
    if (!l.starts_with("GET ") && l != "POST /api/v1/auth/login") writes.push_back(l);
  }
  // A changed storage is replaced with a DELETE then a POST. The extra destination gets no request
  // because --prune is not set.
  EXPECT_EQ(writes, (std::vector<std::string>{"DELETE /api/v1/storages/" + storageID, "POST /api/v1/storages",
                                              "POST /api/v1/tenants"}));
  json state = State(*service);
  json storages = state.at("storages");
  // Replacing keeps the count at 4, and the sample's version of the storage is now stored as it
  // is.
  EXPECT_EQ(storages.size(), 4u);
  EXPECT_NE(std::find(storages.begin(), storages.end(), sample["storages"][1]), storages.end());
  EXPECT_EQ(state.at("tenants").size(), 3u);
  // 9 destinations: the sample's 8 plus the service's extra one.
  EXPECT_EQ(state.at("destinations").size(), 9u);

  // Replacing deletes, so a snapshot of the service before it was written.
  auto snapshots = Snapshots();
  // Exactly one snapshot, taken because the replacement needed a DELETE.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_NE(r.err.find("Snapshot of the current configuration written to " + snapshots[0].string()), std::string::npos)
      << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(snapshots[0].c_str(), &st), 0);
  // Only the owner may read or write the snapshot, since it holds the whole configuration.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // dir_.Read takes a path relative to the test folder.
  json snapshot = json::parse(dir_.Read(fs::relative(snapshots[0], dir_.path()).string()));
  // The snapshot holds the storages before the replacement, renamed entry included.
  EXPECT_EQ(snapshot.at("storages"), driftedConfig().at("storages"));

  // A second sync writes nothing at all (and takes no snapshot).
  service->ClearRequests();
  // -v is what makes the restore print its summary line on stderr.
  r = Tarn(Args({{"restore", "--sync", "-v", "-i", "sample.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(onlyReads(RequestLines(*service)));
  // 17 unchanged is every entry of the sample: 1 proxy, 8 destinations, 4 storages, 1 commander
  // and 3 tenants.
  EXPECT_NE(r.err.find("Restore complete: 0 added, 0 replaced, 0 deleted, 17 unchanged ("), std::string::npos) << r.err;
  EXPECT_EQ(Snapshots().size(), 1u);

  // With --prune, what only the service has goes too.
  service->ClearRequests();
  // --no-snapshot keeps the snapshot count at one even though pruning deletes.
  r = Tarn(Args({{"restore", "--sync", "--prune", "--no-snapshot", "-i", "sample.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The single DELETE is the extra destination; the sample's destinations already match, so none
  // is posted.
  EXPECT_EQ(countPrefix(RequestLines(*service), "DELETE "), 1u);
  EXPECT_EQ(countPrefix(RequestLines(*service), "POST /api/v1/notifier"), 0u);
  state = State(*service);
  for (const char* part : {"destinations", "storages", "tenants", "defaultCommander"}) {
    // After pruning, each of these parts holds exactly what the document has.
    EXPECT_EQ(ByID(state.at(part)), ByID(sample.at(part))) << part;
  }
  EXPECT_EQ(Snapshots().size(), 1u);

  // Options that do not go together.
  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"--sync", "--overwrite"}, {"--prune"}, {"--exit-code"}}) {
    // --sync and --overwrite together, --prune without --sync and --exit-code without --dry-run
    // each fail with 1.
    r = Tarn(Args({{"restore", "-i", "sample.json"}, bad, Connection(*service)}));
    EXPECT_EQ(r.exitCode, 1) << bad[0];
  }
}

// The document's overwrite flag sets the mode unless an --overwrite option is given, which wins in
// either direction.
TEST_F(PlanTest, AnExplicitOverwriteDecidesTheMode) {
  struct Case {
    bool document;
    std::vector<std::string> option;
    bool deletes;
  };
  const Case cases[] = {
      {false, {}, false},
      {true, {}, true},
      {false, {"--overwrite"}, true},
      {false, {"--overwrite=true"}, true},
      {true, {"--overwrite=false"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "document " << c.document << " "
                                    << (c.option.empty() ? "(no option)" : c.option[0]));
    json doc = json::parse(SampleConfig());
    doc["overwrite"] = c.document;
    auto service = StartSandbox(false, ExistingConfig().dump());
    // The document comes in as input; --no-snapshot keeps overwrite runs from writing snapshots in
    // the shared home.
    auto r = Tarn(Args({{"restore", "--no-snapshot"}, c.option, Connection(*service)}), doc.dump());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Overwrite mode deletes 3 entries of the existing service, one of them a tenant, so 3 tenants
    // remain instead of 4.
    EXPECT_EQ(countPrefix(RequestLines(*service), "DELETE "), c.deletes ? 3u : 0u);
    EXPECT_EQ(State(*service).at("tenants").size(), c.deletes ? 3u : 4u);
  }
}

TEST_F(PlanTest, SnapshotBeforeAnOverwriteAndAFailedOneStopsIt) {
  json doc = json::parse(SampleConfig());
  doc["overwrite"] = true;
  dir_.Write("overwrite.json", doc.dump());

  // A snapshot that cannot be written: nothing changes.
  auto service = StartSandbox(false, ExistingConfig().dump());
  const json before = State(*service);
  // A folder that does not exist makes the snapshot write fail before any change.
  auto r =
      Tarn(Args({{"restore", "-i", "overwrite.json", "--snapshot", "no/such/folder/snap.json"}, Connection(*service)}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Failed to write the snapshot to no/such/folder/snap.json, nothing was changed."))
      << r.err;
  // Only reads reached the service: the snapshot is written before the first write request.
  EXPECT_TRUE(onlyReads(RequestLines(*service)));
  EXPECT_EQ(State(*service), before);

  // One that cannot be read: nothing changes either.
  service->SetFaults(R"({"rules":[{"method":"GET","path":"/api/v1/tenants","status":403}]})");
  r = Tarn(Args({{"restore", "-i", "overwrite.json"}, Connection(*service)}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Failed to read the current configuration of 127.0.0.1 for the snapshot")) << r.err;
  EXPECT_TRUE(onlyReads(RequestLines(*service)));
  EXPECT_EQ(State(*service), before);
  // Faults are cleared so the next restore can read everything.
  service->ClearFaults();

  // A named snapshot holds the service as it was; then the restore runs.
  r = Tarn(Args({{"restore", "-i", "overwrite.json", "--snapshot", "snap.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With a named snapshot, stderr holds only the line naming the file.
  EXPECT_EQ(r.err, "Snapshot of the current configuration written to snap.json\n");
  json snapshot = json::parse(dir_.Read("snap.json"));
  // The commander is not compared; the four parts listed must equal the state from before the
  // restore.
  for (const char* part : {"proxy", "destinations", "storages", "tenants"}) {
    EXPECT_EQ(snapshot.at(part), before.at(part)) << part;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "snap.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Restoring the snapshot gives the old service back.
  r = Tarn(Args({{"restore", "-i", "snap.json", "--overwrite", "--no-snapshot"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(State(*service).at("tenants"), before.at("tenants"));
  // An additive restore deletes nothing and takes no snapshot.
  r = Tarn(Args({{"restore", "--overwrite=false"}, Connection(*service)}), R"({"proxy":"http://p.example:1"})");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(PlanTest, ValidateWorksOfflineAndNamesEachProblem) {
  // The sandbox is started only so the test can check at the end that validate sent it nothing.
  auto service = StartSandbox(false);
  dir_.Write("sample.json", SampleConfig());
  auto r = Tarn(Args({{"validate", "-i", "sample.json"}, Connection(*service)}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Entries: proxy 1, destinations 8, storages 4, commander 1, tenants 3\n"
            "The document is valid.\n");

  // Seven separate faults, reported in document order, each at its own JSON path.
  json broken = json::parse(SampleConfig());
  broken["proxy"] = "not a url";
  broken["destinations"][1]["id"] = broken["destinations"][0]["id"];
  broken["destinations"][2]["type"] = "carrierpigeon";
  broken["destinations"][3]["URL"] = "ftp://discord.example/x";
  // A second default storage is reported against the first one, at storages[0].
  broken["storages"][2]["default"] = true;
  broken["storages"][3]["id"] = "not-a-uuid";
  broken["tenants"][1]["id"] = broken["tenants"][0]["id"];
  dir_.Write("broken.json", broken.dump());
  r = Tarn(Args({{"validate", "-i", "broken.json"}, Connection(*service)}));
  EXPECT_EQ(r.exitCode, 1);
  const std::string firstDestination = broken["destinations"][0]["id"];
  const std::string firstTenant = broken["tenants"][0]["id"];
  EXPECT_EQ(r.out,
            "$.proxy: invalid URL (an absolute http or https URL is needed)\n"
            "$.destinations[1].id: duplicate identifier " +
                firstDestination +
                " (first at $.destinations[0].id)\n"
                "$.destinations[2].type: unknown destination type \"carrierpigeon\"\n"
                "$.destinations[3].URL: invalid URL (an absolute http or https URL is needed)\n"
                "$.storages[2].default: more than one default storage (first at $.storages[0].default)\n"
                "$.storages[3].id: invalid UUID \"not-a-uuid\"\n"
                "$.tenants[1].id: duplicate identifier " +
                firstTenant +
                " (first at $.tenants[0].id)\n"
                "Entries: proxy 1, destinations 8, storages 4, commander 1, tenants 3\n"
                "7 problems found.\n");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  // Member names match whatever their case and the last one wins. Ids compare without case, so
  // 6BA7B810 and 6ba7b810 are duplicates, reported in lower case. --parts and --skip also limit
  // what is checked.
  const Case cases[] = {
      {{}, "{}", "$: the document holds no configuration"},
      {{}, "[1]", "$: not a JSON object"},
      {{}, R"({"storages":{"a":1}})", "$.storages: not a list"},
      {{"--parts", "tenants"}, R"({"proxy":"http://p.example:1"})", "$: the document holds no configuration"},
      {{"--skip", "proxy"}, R"({"proxy":"nope","tenants":[{"id":"x"}]})", "$.tenants[0].id: invalid UUID \"x\""},
      // The tenants are checked as they are read: a later member replaces
      // an earlier one, as the document's reader takes the last.
      {{}, "null", "$: not a JSON object"},
      {{}, R"({"tenants":[{"id":"x"}],"Tenants":{"a":1}})", "$.tenants: not a list"},
      {{},
       R"({"tenants":[{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}],"Tenants":[null,{"id":"y"}]})",
       "$.tenants[1].id: invalid UUID \"y\"\nEntries: proxy 0, destinations 0, storages 0, commander 0, tenants 1\n"},
      {{},
       R"({"tenants":[{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":5}]})",
       "$: JSON failed to unmarshal data\nCaused by:\n\tjson: cannot unmarshal number into field Tenant.name"},
      {{}, R"({"tenants":[{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"},{"id":)", "$: unexpected end of JSON input\n"},
      // So are the storages and the destinations.
      {{},
       R"({"storages":[{"id":"x"}],"Storages":null,"destinations":{"a":1}})",
       "$.destinations: not a list\nEntries: proxy 0, destinations 0, storages 0, commander 0, tenants 0\n"},
      {{},
       R"({"destinations":[{"type":"slack","id":"a"},{"type":"slack","id":"a"}],"storages":[)"
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"},{"id":"6BA7B810-9dad-11d1-80b4-00c04fd430c8"}]})",
       "$.destinations[1].id: duplicate identifier a (first at $.destinations[0].id)\n"
       "$.storages[1].id: duplicate identifier 6ba7b810-9dad-11d1-80b4-00c04fd430c8 (first at $.storages[0].id)\n"},
      {{},
       R"({"destinations":[{"type":"slack","id":"a","URL":5}]})",
       "$: JSON failed to unmarshal data\nCaused by:\n\tJSON failed to unmarshal data\nCaused by:\n\tjson: cannot "
       "unmarshal number into field Slack.URL of type string\n"},
  };
  // Each case must fail, and only the start of the output is fixed, since an Entries line may
  // follow the problems.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    r = Tarn(Args({{"validate"}, c.args}), c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  }
  // No network: the sandbox saw nothing.
  EXPECT_TRUE(RequestLines(*service).empty());
}

TEST_F(PlanTest, PartsSelectWhatIsBackedUpAndRestored) {
  auto source = StartSandbox(false, SampleConfig());
  auto r = Tarn(Args({{"backup", "--parts", "storages,tenants"}, Connection(*source)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json doc = json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // A backup holds its header keys backupDate, overwrite and parts, and only the parts it was
  // asked for.
  EXPECT_EQ(keys, (std::vector<std::string>{"backupDate", "overwrite", "parts", "storages", "tenants"}));
  EXPECT_EQ(doc.at("parts"), json::parse(R"(["storages","tenants"])"));
  // The selected parts are read after the login, concurrently, so their
  // order in the service's log is not fixed.
  auto lines = RequestLines(*source);
  ASSERT_FALSE(lines.empty());
  // The login stays first; only the concurrent reads after it are sorted before comparing.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"POST /api/v1/auth/login", "GET /api/v1/storages", "GET /api/v1/tenants"}));

  r = Tarn(Args({{"backup", "--skip", "destinations,commander"}, Connection(*source)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  doc = json::parse(r.out);
  EXPECT_FALSE(doc.contains("destinations"));
  // The commander part is stored under the key defaultCommander.
  EXPECT_FALSE(doc.contains("defaultCommander"));
  EXPECT_TRUE(doc.contains("proxy"));

  auto target = StartSandbox(false);
  // A space after the comma is allowed in the list, and skipping commander leaves only proxy.
  r = Tarn(Args({{"restore", "--parts", "proxy, commander", "--skip", "commander"}, Connection(*target)}),
           SampleConfig());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json state = State(*target);
  EXPECT_EQ(state.at("proxy"), json::parse(SampleConfig()).at("proxy"));
  // A fresh sandbox answers with an empty tenant list, and nothing was restored into it.
  EXPECT_EQ(state.at("tenants"), json::array());
  EXPECT_FALSE(state.contains("defaultCommander"));
  // Restoring only the proxy sends one write after the login.
  EXPECT_EQ(RequestLines(*target), (std::vector<std::string>{"POST /api/v1/auth/login", "POST /api/v1/proxy"}));

  // An unknown part name is refused by --skip as it is by --parts.
  r = Tarn(Args({{"backup", "--skip", "everything"}, Connection(*target)}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid argument \"everything\" for \"--skip\" flag")) << r.err;
}

TEST_F(PlanTest, InterruptedRestoreEndsWithASummary) {
  // Every answer takes 100 ms; 60 tenants take six seconds.
  json doc = json::object();
  doc["tenants"] = json::array();
  for (int i = 0; i < 60; ++i) {
    // 36 characters plus the terminating NUL: a 24 character prefix and 12 zero-padded digits, so
    // 7 gives 00000000-0000-4000-8000-000000000007.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    doc["tenants"].push_back({{"id", id}, {"name", "Tenant " + std::to_string(i)}, {"auth", {{"type", "basic"}}}});
  }
  dir_.Write("tenants.json", doc.dump());
  SandboxProcess::Options so;
  so.program = tarn::testing::SandboxProgram();
  so.faults = R"({"delayMs":100})";
  // The state file lets the shell below watch how many tenants the service has stored so far.
  so.extraArgs = {"--state-file", (dir_ / "state.json").string()};
  auto service = std::make_unique<SandboxProcess>(so);
  ASSERT_TRUE(service->ok()) << service->error();

  // The signal comes once five tenants are there, whatever the machine's
  // speed.
  tarn::testing::RunOptions o;
  std::vector<std::string> tarnArgs = Args({{"restore", "-i", "tenants.json"}, Connection(*service)});
  // The shell runs the tool in the background, checks the state file every 50 ms until it holds 5
  // tenant names or the tool exits, then sends SIGINT and returns the tool's exit status from
  // wait.
  o.args = {"-c",
            "\"$0\" \"$@\" & pid=$!; "
            "while kill -0 $pid 2>/dev/null && "
            "[ \"$(grep -o '\"name\":\"Tenant ' state.json 2>/dev/null | wc -l)\" -lt 5 ]; do sleep 0.05; done; "
            "kill -INT $pid; wait $pid",
            TarnProgram()};
  o.args.insert(o.args.end(), tarnArgs.begin(), tarnArgs.end());
  o.env = tarn::testing::BaseEnvironment();
  o.env["HOME"] = dir_.path().string();
  o.cwd = dir_.path();
  // A minute is far more than the six seconds a full run takes, so only a hung tool reaches the
  // timeout.
  o.timeout = std::chrono::milliseconds(60'000);
  auto r = tarn::testing::Run("/bin/sh", o);

  // 130 is 128 plus SIGINT's number 2, the usual status for a process ended by that signal.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("Restore interrupted by SIGINT: no new request was started\n"
                                           "Restore summary: ([0-9]+) done, 0 failed, ([0-9]+) not attempted\n"
                                           "To finish the restore: tarn-cli restore --sync [^\n]* -i tenants.json\n$")))
      << r.err;
  const size_t done = std::stoul(m[1]);
  const size_t notAttempted = std::stoul(m[2]);
  // No request failed, so every tenant is either done or not attempted.
  EXPECT_EQ(done + notAttempted, 60u);
  EXPECT_GT(notAttempted, 0u);
  // The request in flight finished: what was counted done is there, and
  // nothing was sent after it.
  EXPECT_EQ(State(*service).at("tenants").size(), done);
  EXPECT_EQ(countPrefix(RequestLines(*service), "POST /api/v1/tenants"), done);
}

}  // namespace
}  // namespace e2e
