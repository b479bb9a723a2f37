// A restore reads its document in pieces and pushes its lists (storages,
// tenants, destinations) as it reads them a second time. What reaches the service must be what the document
// read whole holds, whatever the stored form and wherever the bytes come
// from; a document that does not read must fail as the whole text fails,
// before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cmd/backup.h"
#include "cmd/config.h"
#include "cmd/document_io.h"
#include "cmd/document_stream.h"
#include "cmd/plan.h"
#include "core/http/gzip.h"
#include "core/json/writer.h"
#include "core/text/format.h"
#include "notifier/emitter.h"
#include "streamed_fixture.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/tempdir.h"

namespace {

using nlohmann::json;
using tarn::cmd::Config;
using tarn::testing::SandboxProcess;

// The written form of each record of a list, sorted: a parallel restore
// adds them in any order.
template <typename T>
std::vector<std::string> texts(const std::vector<std::shared_ptr<T>>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) {
    if (!r) continue;
    std::string text;
    tarn::json::Writer w(text);
    if constexpr (std::is_void_v<decltype(r->WriteJSON(w))>) {
      r->WriteJSON(w);
    } else {
      EXPECT_FALSE(r->WriteJSON(w));
    }
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Where a run's document comes from: its arguments and its standard input.
struct Source {
  const char* name;
  std::vector<std::string> args;
  std::string input;
};

class StreamedRestore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(tarn::notifier::Init()); }

  static std::unique_ptr<SandboxProcess> emptySandbox() {
    SandboxProcess::Options so;
    so.program = tarn::testing::SandboxProgram();
    return std::make_unique<SandboxProcess>(so);
  }

  tarn::testing::RunResult restore(const SandboxProcess& s, std::vector<std::string> extra,
                                   std::string input = {}) const {
    extra.insert(extra.begin(), {"--jobs", "4"});
    return tarn::testing::RunAgainst(s, dir_, {"restore"}, extra, std::move(input));
  }

  tarn::testing::TempDir dir_{"tarn-streamed-restore"};
};

TEST_F(StreamedRestore, PushesTheListsOfTheDocumentReadWholeFromEverySource) {
  json doc = tarn::testing::WithLongLists(tarn::testing::LargeConfig(1500), 2000, 1200);
  // Earlier tenants and destinations members, replaced by the last ones
  // (as a whole read takes the last), and absent entries in the last
  // tenants and storages.
  json early = json::array({doc.at("tenants").at(0)});
  early[0]["id"] = "11111111-1111-4111-8111-111111111111";
  json earlyDestinations = json::array({doc.at("destinations").at(0)});
  earlyDestinations[0]["id"] = "early";
  doc["tenants"].insert(doc["tenants"].begin(), nullptr);
  doc["tenants"].push_back(nullptr);
  doc["storages"].insert(doc["storages"].begin() + 1, nullptr);
  const std::string last = doc.at("tenants").dump();
  doc.erase("tenants");
  std::string text = doc.dump();
  text.insert(1, "\"Tenants\":" + early.dump() + ",\"Destinations\":" + earlyDestinations.dump() + ",");
  text.insert(text.size() - 1, ",\"tenants\":" + last);

  Config whole;
  ASSERT_FALSE(whole.UnmarshalJSON(text));
  ASSERT_EQ(whole.Tenants.size(), json::parse(last).size());
  ASSERT_EQ(whole.Destinations.size(), doc.at("destinations").size());

  dir_.Write("key", std::string(32, '\x05'));
  const std::string key = (dir_ / "key").string();
  tarn::cmd::WriteOptions sealed;
  sealed.gzip = true;
  sealed.encrypt = true;
  sealed.key.keyFile = key;
  dir_.Write("plain.json", text);
  dir_.Write("sealed.json.gz.enc", tarn::cmd::EncodeDocument(text, sealed).value);
  dir_.Write("gzip.json.gz", tarn::http::Gzip(text).value);

  const Source cases[] = {
      {"a file", {"-i", "plain.json"}, ""},
      {"a pipe", {}, text},
      {"a compressed pipe", {}, tarn::http::Gzip(text).value},
      {"a compressed and encrypted file", {"-i", "sealed.json.gz.enc", "--key-file", key}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = emptySandbox();
    ASSERT_TRUE(service->ok()) << service->error();
    auto r = restore(*service, c.args, c.input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Config restored = tarn::testing::ServiceConfig(*service);
    EXPECT_TRUE(texts(restored.Tenants) == texts(whole.Tenants)) << "the restored tenants differ";
    EXPECT_EQ(texts(restored.Destinations), texts(whole.Destinations));
    EXPECT_EQ(texts(restored.Storages), texts(whole.Storages));
  }
}

TEST_F(StreamedRestore, ADocumentThatDoesNotReadFailsAsReadWholeAndSendsNothing) {
  const std::string good = tarn::testing::LargeConfig(400).dump();
  const size_t tenants = good.find("\"tenants\":[");
  const size_t lateTenant = good.find("{\"auth\"", good.find("00000000-0000-4000-8000-000000000300"));
  ASSERT_NE(lateTenant, std::string::npos);
  std::string badLate = good;
  badLate.insert(lateTenant, R"({"id":"not-an-id"},)");
  std::string lateSyntax = good;
  lateSyntax.insert(good.rfind('}'), R"(,"zzz":[1,2,})");
  // A late storage and a late destination that do not read.
  std::string badStorage = good;
  badStorage.insert(good.find(",\"tenants\":[") - 1, R"(,{"id":"not-an-id"})");
  std::string badDestination = good;
  badDestination.insert(good.find(",\"overwrite\":") - 1, R"(,{"type":"carrier-pigeon","id":"x"})");
  const std::string documents[] = {
      good.substr(0, lateTenant + 40),  // cut inside a late tenant
      badLate,                          // a late tenant that does not read
      lateSyntax,                       // a fault after the tenants
      badStorage,
      badDestination,
      good.substr(0, tenants) + R"("tenants":{"a":1}})",
      R"({"storages":"many"})",
      R"({"destinations":{"a":1}})",
      R"([1,2])",
  };
  auto service = emptySandbox();
  ASSERT_TRUE(service->ok()) << service->error();
  for (const auto& text : documents) {
    Config whole;
    const tarn::Err expected = whole.UnmarshalJSON(text);
    ASSERT_TRUE(expected) << text.substr(0, 80);
    dir_.Write("bad.json", text);
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(text.substr(0, 40) + (piped ? " (piped)" : " (file)"));
      ASSERT_TRUE(service->ClearRequests());
      auto r = piped ? restore(*service, {}, text) : restore(*service, {"-i", "bad.json"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "Failed to Unmarshal Quillon Configuration, error: " + expected->Text() + "\n");
      // The document fails before the service is called at all.
      EXPECT_EQ(service->Requests(), "[]");
    }
  }
}

// A diff reads the lists of its document a second time as it compares
// them with the service's, read entry by entry: the differences are those
// of the whole document, from a file and from a compressed pipe. A sync
// pushes exactly those.
TEST_F(StreamedRestore, DiffAndSyncCompareTheListsAsTheyAreReadAgain) {
  const json restored = tarn::testing::WithLongLists(tarn::testing::LargeConfig(700), 2000, 1200);
  dir_.Write("restored.json", restored.dump());
  auto service = emptySandbox();
  ASSERT_TRUE(service->ok()) << service->error();
  auto r = restore(*service, {"-i", "restored.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  json doc = restored;
  json& tenants = doc["tenants"];
  auto at = [&](int i) -> json& { return tenants.at(static_cast<size_t>(i + 1)); };  // after the demo's tenants
  const std::string changed = at(500)["id"], gone = at(600)["id"];
  at(500)["name"] = "Renamed";
  tenants.erase(tenants.begin() + 601);
  json added = at(5);
  added["id"] = "00000000-0000-4000-8000-999999999999";
  tenants.push_back(added);
  tenants.push_back(nullptr);
  // A storage renamed, a destination the document no longer has.
  json& storage = doc["storages"].at(1000);
  storage["name"] = "Renamed storage";
  const std::string storageID = storage["id"];
  const json goneDestination = doc["destinations"].at(1500);
  doc["destinations"].erase(1500);
  const std::string text = doc.dump();
  dir_.Write("doc.json", text);

  const json want = json::parse(R"({"add":[{"id":"00000000-0000-4000-8000-999999999999","name":)" +
                                json(added["name"]).dump() + R"(}],"change":[{"id":")" + changed +
                                R"(","name":"Renamed","fields":["name"]}],"onlyOnService":[{"id":")" + gone +
                                R"(","name":)" + json(restored["tenants"].at(601)["name"]).dump() + "}]}");
  const Source cases[] = {
      {"a file", {"-i", "doc.json"}, ""},
      {"a compressed pipe", {}, tarn::http::Gzip(text).value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output-format", "json"});
    r = tarn::testing::RunAgainst(*service, dir_, {"diff"}, args, c.input);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    const json out = json::parse(r.out);
    EXPECT_EQ(out["parts"]["tenants"], want);
    EXPECT_EQ(out["parts"]["storages"]["change"],
              json::parse(R"([{"id":")" + storageID + R"(","name":"Renamed storage","fields":["name"]}])"));
    EXPECT_EQ(out["parts"]["destinations"]["onlyOnService"].size(), 1u);
    EXPECT_EQ(out["parts"]["destinations"]["onlyOnService"][0]["id"], goneDestination["id"]);
    EXPECT_EQ(out["summary"], json::parse(R"({"add":1,"change":2,"onlyOnService":2})"));
  }

  // A dry run of an additive restore makes its steps as it reads the lists
  // again and marks each addition of an entry the service holds.
  size_t additions = 2, conflicts = 0;  // the proxy and the commander, never refused
  for (const char* list : {"storages", "tenants", "destinations"}) {
    std::set<std::string> held;
    for (const json& e : restored.at(list)) held.insert(e.at("id").get<std::string>());
    for (const json& e : doc.at(list)) {
      if (e.is_null()) continue;
      ++additions;
      conflicts += held.contains(e.at("id").get<std::string>());
    }
  }
  r = tarn::testing::RunAgainst(*service, dir_, {"restore"}, {"--dry-run", "--overwrite=false", "-i", "doc.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(tarn::text::Sprintf(
      "Plan: %d requests (%d POST, 0 DELETE); %d will conflict with entries that already exist (restore --sync "
      "updates them)\n",
      additions, additions, conflicts)))
      << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 300));
  const std::string lateDestination = doc.at("destinations").at(1600).at("id");
  EXPECT_NE(r.out.find(" " + lateDestination + "  (already exists: will conflict)\n"), std::string::npos);
  EXPECT_NE(r.out.find(" 00000000-0000-4000-8000-999999999999\n"), std::string::npos);

  // A sync judges the lists again as it reads them a third time: only
  // what differs is sent, and the service then holds the document.
  ASSERT_TRUE(service->ClearRequests());
  r = tarn::testing::RunAgainst(*service, dir_, {"restore"},
                                {"--sync", "--prune", "--yes", "--no-snapshot", "--jobs", "4"},
                                tarn::http::Gzip(text).value);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> writes;
  for (const auto& request : json::parse(service->Requests())) {
    const std::string line = request.at("method").get<std::string>() + " " + request.at("path").get<std::string>();
    if (!line.starts_with("GET") && line.find("/auth/") == std::string::npos) writes.push_back(line);
  }
  std::sort(writes.begin(), writes.end());
  const std::vector<std::string> wantWrites = {
      "DELETE /api/v1/notifier/emitters/" + goneDestination["id"].get<std::string>(),
      "DELETE /api/v1/storages/" + storageID,
      "DELETE /api/v1/tenants/" + changed,
      "DELETE /api/v1/tenants/" + gone,
      "POST /api/v1/storages",
      "POST /api/v1/tenants",
      "POST /api/v1/tenants"};
  EXPECT_EQ(writes, wantWrites);
  r = tarn::testing::RunAgainst(*service, dir_, {"diff"}, {"-i", "doc.json"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // An overwrite deletes every entry the service holds, named as it reads
  // them entry by entry, then adds the document's again.
  size_t held = 0;
  for (const char* list : {"storages", "tenants", "destinations"}) {
    for (const json& e : doc.at(list)) held += !e.is_null();
  }
  ASSERT_TRUE(service->ClearRequests());
  r = tarn::testing::RunAgainst(*service, dir_, {"restore"},
                                {"--overwrite", "--yes", "--no-snapshot", "--jobs", "4", "-i", "doc.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t deleted = 0;
  for (const auto& request : json::parse(service->Requests())) deleted += request.at("method") == "DELETE";
  EXPECT_EQ(deleted, held);
  r = tarn::testing::RunAgainst(*service, dir_, {"diff"}, {"-i", "doc.json"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace

namespace tarn::cmd {
namespace {

TEST(DeferredLists, AreReadAgainFromTheSameFileAndRefusedOnceItChanged) {
  testing::TempDir dir("tarn-deferred");
  const std::string text = testing::LargeConfig(300).dump();
  dir.Write("doc.json", text);
  Options o;
  o.Input = (dir / "doc.json").string();
  OrExit<Config> held = LoadDocument(o);
  ASSERT_TRUE(held);
  OrExit<Config> deferred = LoadDocument(o, ListReading::Deferred, 0);
  ASSERT_TRUE(deferred);
  ASSERT_TRUE(deferred->Tenants.empty() && deferred->Storages.empty() && deferred->Destinations.empty());
  ASSERT_NE(deferred->DeferredTenants, nullptr);
  ASSERT_NE(deferred->DeferredStorages, nullptr);
  ASSERT_NE(deferred->DeferredDestinations, nullptr);
  EXPECT_EQ(deferred->DeferredTenants->present, held->Tenants.size());
  EXPECT_EQ(deferred->DeferredStorages->elements, held->Storages.size());
  EXPECT_EQ(deferred->DeferredDestinations->elements, held->Destinations.size());
  OrExit<Config> again = LoadDocument(o, ListReading::Deferred, 0);
  ASSERT_TRUE(again);
  // Lists whose text stays within the limit are held; a longer one is
  // left in the document.
  OrExit<Config> mixed = LoadDocument(o, ListReading::Deferred, 64 * 1024);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->DeferredStorages, nullptr);
  EXPECT_EQ(mixed->DeferredDestinations, nullptr);
  ASSERT_NE(mixed->DeferredTenants, nullptr);
  EXPECT_EQ(texts(mixed->Storages), texts(held->Storages));
  EXPECT_EQ(texts(mixed->Destinations), texts(held->Destinations));
  EXPECT_TRUE(mixed->Tenants.empty());
  ASSERT_FALSE(HoldLists(*deferred));
  EXPECT_TRUE(texts(deferred->Tenants) == texts(held->Tenants));
  EXPECT_EQ(texts(deferred->Storages), texts(held->Storages));
  EXPECT_EQ(texts(deferred->Destinations), texts(held->Destinations));

  // The same length, another content, a later time of change (file times
  // move in steps of a few milliseconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string changed = text;
  changed[changed.find("T\u00e9nant")] = 'X';
  dir.Write("doc.json", changed);
  for (const tarn::Err& err : {again->DeferredTenants->Next().err, again->DeferredDestinations->Next().err}) {
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text().find("doc.json changed since it was read"), std::string::npos) << err->Text();
  }
  // A plan shown from such a list stops at the first step it cannot make.
  auto [plan, perr] = PlanPart(*again, Part::Storages, Mode::Additive, nullptr, false);
  ASSERT_FALSE(perr);
  ASSERT_FALSE(plan.phases.empty());
  size_t shown = 0;
  const tarn::Err shownErr = ForEachStep(plan.phases.back(), [&shown](const Step&) -> tarn::Err {
    ++shown;
    return nullptr;
  });
  ASSERT_NE(shownErr, nullptr);
  EXPECT_NE(shownErr->Text().find("Failed to read the document's storages again"), std::string::npos)
      << shownErr->Text();
  EXPECT_EQ(shown, 0u);
}

// A sync of tenants left in the document plans from its comparison: the
// source reads them again and makes steps of those that differ only, and
// says beforehand how many replace an entry (what decides the snapshot
// and the confirmation).
TEST(DeferredLists, ASyncOfTenantsMakesStepsOfWhatDiffersAndCountsItsReplacements) {
  testing::TempDir dir("tarn-deferred-sync");
  const nlohmann::json doc = testing::LargeConfig(300);
  dir.Write("doc.json", doc.dump());
  Options o;
  o.Input = (dir / "doc.json").string();
  OrExit<Config> deferred = LoadDocument(o, ListReading::Deferred, 0);
  ASSERT_TRUE(deferred);
  nlohmann::json held = doc;
  const std::string changed = held["tenants"][100]["id"], added = held["tenants"][200]["id"];
  held["tenants"][100]["name"] = "Old name";
  held["tenants"].erase(200);
  Config service;
  ASSERT_FALSE(service.UnmarshalJSON(held.dump()));

  auto [plan, err] = PlanPart(*deferred, Part::Tenants, Mode::Sync, &service, false);
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(plan.phases.size(), 1u);
  const Phase& phase = plan.phases[0];
  EXPECT_EQ(phase.Size(), 2u);
  EXPECT_EQ(phase.source.replacements, 1u);
  EXPECT_EQ(plan.unchanged, doc["tenants"].size() - 2);
  std::vector<std::string> steps;
  for (size_t i = 0; i < phase.Size(); ++i) {
    const Step step = phase.source.make(i);
    std::string line = step.id;
    for (const PlannedRequest& r : step.requests) line += " " + r.method + " " + r.path;
    steps.push_back(line);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{changed + " DELETE tenants/" + changed + " POST tenants",
                                             added + " POST tenants"}));
}

}  // namespace
}  // namespace tarn::cmd
