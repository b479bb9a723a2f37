// The restore engine in process: the part selection, the comparison of a
// document with a service, the requests each mode plans, and the progress
// line, without a service or the program.
#include <gtest/gtest.h>

#include "cmd/plan.h"
#include "cmd/progress.h"
#include "notifier/emitter.h"

namespace tarn::cmd {
namespace {

class PlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(notifier::Init()); }
};

constexpr const char* kA = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kC = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

std::string tenant(const char* id, const char* name) {
  return std::string(R"({"id":")") + id + R"(","name":")" + name +
         R"(","messaging":null,"contact":null,"auth":{"type":"none"}})";
}

Config document(const std::string& json) {
  Config c;
  const Err err = c.UnmarshalJSON(json);
  EXPECT_FALSE(err) << (err ? err->Text() : "");
  return c;
}

// The requests of a plan, one line each ("POST tenants", "DELETE tenants/ID"),
// phases separated by "|".
std::string requests(const PartPlan& plan) {
  std::string out;
  for (const Phase& phase : plan.phases) {
    if (!out.empty()) out += " | ";
    std::string line;
    const Err err = ForEachStep(phase, [&line](const Step& step) -> Err {
      for (const PlannedRequest& r : step.requests) line += (line.empty() ? "" : ", ") + r.method + " " + r.path;
      return nullptr;
    });
    EXPECT_FALSE(err) << err->Text();
    out += line;
  }
  return out;
}

TEST_F(PlanTest, PartsAreSelectedByNameAndSkipped) {
  struct Case {
    const char* parts;
    const char* skip;
    std::vector<Part> want;  // empty: the selection fails
    const char* error;
  };
  const Case cases[] = {
      {"", "", {Part::Proxy, Part::Destinations, Part::Storages, Part::Commander, Part::Tenants}, ""},
      {"tenants, proxy", "", {Part::Proxy, Part::Tenants}, ""},
      {"", "tenants,commander", {Part::Proxy, Part::Destinations, Part::Storages}, ""},
      {"storages,tenants", "tenants", {Part::Storages}, ""},
      {"tenant",
       "",
       {},
       "unknown part \"tenant\" in --parts (known: proxy, destinations, storages, tenants, commander)"},
      {" , ", "", {}, "--parts names no part"},
      {"proxy", "proxy", {}, "--parts proxy and --skip proxy leave no part to work on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parts) + " / " + c.skip);
    auto [set, err] = ParseParts(c.parts, c.skip);
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err->Text();
    for (Part p : kAllParts) {
      EXPECT_EQ(set.Has(p), std::find(c.want.begin(), c.want.end(), p) != c.want.end()) << PartName(p);
    }
  }
}

TEST_F(PlanTest, ComparisonMatchesByIdentifierAndNamesTheFieldsThatDiffer) {
  const Config doc = document(R"({"proxy":"http://a:1","tenants":[)" + tenant(kA, "Same") + "," + tenant(kB, "New") +
                              "," + tenant(kC, "Added") + "]}");
  const Config service =
      document(R"({"proxy":"http://b:2","tenants":[)" + tenant(kA, "Same") + "," + tenant(kB, "Old") +
               R"(,{"id":"00000000-0000-4000-8000-000000000001","name":"Gone",)"
               R"("messaging":null,"contact":null,"auth":{"type":"none"}}]})");
  auto [diffs, err] = Compare(doc, service, PartSet::All());
  ASSERT_FALSE(err);
  ASSERT_EQ(diffs.size(), 5u);
  const PartDifferences& proxy = diffs[0];
  ASSERT_EQ(proxy.differences.size(), 1u);
  EXPECT_EQ(proxy.differences[0].kind, Difference::Kind::Change);
  EXPECT_EQ(proxy.differences[0].fields, std::vector<std::string>{"value"});

  const PartDifferences& tenants = diffs[4];
  EXPECT_EQ(tenants.part, Part::Tenants);
  EXPECT_EQ(tenants.same, 1u);
  ASSERT_EQ(tenants.differences.size(), 3u);
  // Additions and changes in document order, then what only the service has.
  EXPECT_EQ(tenants.differences[0].kind, Difference::Kind::Change);
  EXPECT_EQ(tenants.differences[0].id, kB);
  EXPECT_EQ(tenants.differences[0].fields, std::vector<std::string>{"name"});
  EXPECT_EQ(tenants.differences[1].kind, Difference::Kind::Add);
  EXPECT_EQ(tenants.differences[1].name, "Added");
  EXPECT_EQ(tenants.differences[2].kind, Difference::Kind::Remove);
  EXPECT_EQ(tenants.differences[2].name, "Gone");
  // A part neither side holds has no difference.
  EXPECT_TRUE(diffs[2].differences.empty());
}

// Enough entries to pass the spool's buffer, so that the service's entries
// are read back from its file: duplicates of a key, a restarted answer;
// with the table of slots in memory and in a file.
TEST_F(PlanTest, ComparisonOfManyEntriesReadsBackWhatDiffersFromTheSpool) {
  auto entry = [](int i, const std::string& body) {
    const std::string key = "key-" + std::to_string(i);
    return Entry{key, key, "entry " + std::to_string(i), R"({"id":")" + key + R"(","body":)" + body + "}"};
  };
  const std::string filler = "\"" + std::string(200, 'x') + "\"";
  for (const uint64_t tableInMemory : {PartComparison::kTableInMemory, uint64_t{0}}) {
    SCOPED_TRACE(tableInMemory);
    PartComparison c(Part::Tenants, tableInMemory);
    // An answer read again: what came before the restart no longer counts.
    ASSERT_FALSE(c.AddService(entry(-1, filler)));
    ASSERT_FALSE(c.RestartService());
    for (int i = 0; i < 2000; ++i) ASSERT_FALSE(c.AddService(entry(i, i % 500 == 7 ? "\"old\"" : filler)));
    // Two entries with one key: the first is compared, neither is only on
    // the service.
    ASSERT_FALSE(c.AddService(entry(3, "\"second\"")));
    for (int i = 0; i < 1990; ++i) ASSERT_FALSE(c.AddDocument(entry(i, i == 3 ? "\"second\"" : filler)));
    ASSERT_FALSE(c.AddDocument(entry(5000, filler)));
    ASSERT_FALSE(c.AddDocument(Entry{"", "", "no identifier", "{}"}));
    const tarn::Err err = c.Finish();
    ASSERT_FALSE(err) << err->Text();
    const PartDifferences& pd = c.Differences();
    std::vector<std::string> seen;
    for (const Difference& d : pd.differences) {
      const char* kind = d.kind == Difference::Kind::Add ? "+" : d.kind == Difference::Kind::Change ? "~" : "-";
      seen.push_back(kind + d.name + (d.fields.empty() ? "" : " " + d.fields.front()));
    }
    const std::vector<std::string> want = {
        "~entry 3 body",  "~entry 7 body", "~entry 507 body", "~entry 1007 body", "~entry 1507 body", "+entry 5000",
        "+no identifier", "-entry 1990",   "-entry 1991",     "-entry 1992",      "-entry 1993",      "-entry 1994",
        "-entry 1995",    "-entry 1996",   "-entry 1997",     "-entry 1998",      "-entry 1999"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(pd.same, 1990u - 5u);
    // Judged again, as a sync does when it reads the document once more.
    using Kind = std::optional<Difference::Kind>;
    const std::pair<Entry, Kind> again[] = {{entry(0, filler), std::nullopt},
                                            {entry(7, filler), Difference::Kind::Change},
                                            {entry(3, filler), std::nullopt},
                                            {entry(5000, filler), Difference::Kind::Add}};
    for (const auto& [e, want] : again) {
      auto [kind, jerr] = c.Judge(e);
      ASSERT_FALSE(jerr) << jerr->Text();
      EXPECT_EQ(kind, want) << e.name;
    }
  }
}

// Additions are made one by one from the held records: every part's, in
// document order; absent storages and tenants are left out.
TEST_F(PlanTest, AdditionsComeFromTheHeldRecordsInOrder) {
  const Config doc =
      document(std::string(R"({"proxy":"http://proxy.local:3128",)") +
               R"("destinations":[{"type":"slack","id":"s1","URL":"http://127.0.0.1:1/hook","channel":"#a"},)"
               R"({"type":"discord","id":"d2","URL":"http://127.0.0.1:1/hook"}],)"
               R"("storages":[null,{"name":"Box","provider":"box","config":null,"type":"storage",)"
               R"("id":"9a1d3c52-0d6e-4f0a-8d4c-2b8f0e6f7a11"},null],)"
               R"("tenants":[null,)" +
               tenant(kA, "One") + ",null," + tenant(kB, "Two") + R"(],"defaultCommander":{"type":"commander","id":")" +
               kC + R"("}})");
  struct Case {
    Part part;
    std::string want;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {Part::Proxy, "POST proxy", {""}},
      {Part::Destinations, "POST notifier/emitters, POST notifier/emitters", {"s1", "d2"}},
      {Part::Storages, "POST storages", {"9a1d3c52-0d6e-4f0a-8d4c-2b8f0e6f7a11"}},
      {Part::Tenants, "POST tenants, POST tenants", {kA, kB}},
      {Part::Commander, "POST commander", {kC}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(PartName(k.part));
    auto [plan, err] = PlanPart(doc, k.part, Mode::Additive, nullptr, false);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(requests(plan), k.want);
    ASSERT_EQ(plan.phases.size(), 1u);
    std::vector<std::string> ids;
    for (const Step& step : AllSteps(plan.phases[0].source)) ids.push_back(step.id);
    EXPECT_EQ(ids, k.ids);
  }
}

TEST_F(PlanTest, EachModePlansItsRequests) {
  const Config doc = document(R"({"tenants":[)" + tenant(kA, "Same") + "," + tenant(kB, "New") + "]}");
  const Config service =
      document(R"({"tenants":[)" + tenant(kA, "Same") + "," + tenant(kB, "Old") + "," + tenant(kC, "Gone") + "]}");
  const std::string a = kA, b = kB, c = kC;
  struct Case {
    const char* name;
    Mode mode;
    bool prune;
    std::string want;
    size_t unchanged;
  };
  const Case cases[] = {
      {"additive", Mode::Additive, false, "POST tenants, POST tenants", 0},
      {"overwrite", Mode::Overwrite, false,
       "DELETE tenants/" + a + ", DELETE tenants/" + b + ", DELETE tenants/" + c + " | POST tenants, POST tenants", 0},
      // The changed entry is replaced in one step: its deletion, then its addition.
      {"sync", Mode::Sync, false, "DELETE tenants/" + b + ", POST tenants", 1},
      {"sync and prune", Mode::Sync, true, "DELETE tenants/" + c + " | DELETE tenants/" + b + ", POST tenants", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [plan, err] = PlanPart(doc, Part::Tenants, k.mode, &service, k.prune);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(requests(plan), k.want);
    EXPECT_EQ(plan.unchanged, k.unchanged);
  }
  // A replacement counts as one step of its own kind.
  auto [sync, err] = PlanPart(doc, Part::Tenants, Mode::Sync, &service, false);
  ASSERT_FALSE(err);
  ASSERT_EQ(sync.StepCount(), 1u);
  EXPECT_EQ(sync.phases[0].steps[0].kind, StepKind::Replace);
}

// A part the document holds empty: left alone unless the document says it
// holds it, then emptied by the modes that delete what the document lacks.
TEST_F(PlanTest, APartHeldEmptyIsEmptiedOnlyWhenTheDocumentSaysSo) {
  const Config service = document(R"({"tenants":[)" + tenant(kA, "One") + "]}");
  const Config silent = document(R"({"proxy":"http://a:1"})");
  const Config says = document(R"({"proxy":"http://a:1","parts":["proxy","tenants"]})");
  struct Case {
    const char* name;
    const Config& doc;
    Mode mode;
    bool prune;
    bool inPlay;
    std::string want;
  };
  const std::string gone = std::string("DELETE tenants/") + kA;
  const Case cases[] = {
      {"overwrite, silent", silent, Mode::Overwrite, false, false, ""},
      {"overwrite, says", says, Mode::Overwrite, false, true, gone},
      {"sync and prune, says", says, Mode::Sync, true, true, gone},
      {"sync, says", says, Mode::Sync, false, false, ""},
      {"additive, says", says, Mode::Additive, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PartsInPlay(c.doc, PartSet::All(), c.mode, c.prune).Has(Part::Tenants), c.inPlay);
    EXPECT_EQ(OverwriteDeletes(c.doc, Part::Tenants), &c.doc == &says);
    if (!c.inPlay) continue;
    auto [plan, err] = PlanPart(c.doc, Part::Tenants, c.mode, &service, c.prune);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(requests(plan), c.want);
  }
  // The single slots cannot be deleted: a document that says it holds no
  // commander leaves the service's.
  EXPECT_FALSE(OverwriteDeletes(document(R"({"parts":["commander"]})"), Part::Commander));
}

}  // namespace
}  // namespace tarn::cmd

namespace tarn::cmd {
namespace {

// The progress line for a given state: the rate, and what is left in
// seconds, minutes or hours; nothing but the count before any entry is done.
TEST(ProgressLine, SaysTheRateAndWhatIsLeft) {
  struct Case {
    size_t done, total;
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      {0, 20000, 0.0, "Restoring the Tenants: 0/20000"},
      {0, 20000, 3.0, "Restoring the Tenants: 0/20000"},
      {1234, 20000, 3.0, "Restoring the Tenants: 1234/20000, 411/s, about 46s left"},
      {100, 20000, 10.0, "Restoring the Tenants: 100/20000, 10/s, about 33m10s left"},
      {10, 200000, 10.0, "Restoring the Tenants: 10/200000, 1/s, about 55h33m left"},
      {20000, 20000, 40.0, "Restoring the Tenants: 20000/20000, 500/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Progress::Line("Restoring the Tenants", c.done, c.total, c.seconds), c.want);
  }
  EXPECT_EQ(Progress::BytesLine("Reading the configuration", 2, 5, 3'100'000, 2.0),
            "Reading the configuration: 2/5 parts, 3.1 MB read, 1.6 MB/s");
  EXPECT_EQ(Progress::BytesLine("Reading the configuration", 0, 5, 0, 0.0),
            "Reading the configuration: 0/5 parts, 0 B read");
}

}  // namespace
}  // namespace tarn::cmd
