// A create is never carried out twice: a service that stores an entry and
// then answers late, drops the connection or closes a kept one gets the
// POST once (or a second time only after the entry was looked up and found
// missing), and the restore reports the entry done.
#include <algorithm>

#include "faults/support.h"

namespace faults {
namespace {

using e2e::Args;

// One destination without an identifier (the service gives it one), one
// storage and one tenant.
json document() {
  return json::parse(R"({
    "destinations": [{"type":"slack","URL":"https://hooks.slack.example/services/T0/B0/abc","topic":"default",
                      "channel":"#alerts"}],
    "storages": [{"name":"Files","default":true,"provider":"local","config":{"local_path":"/srv/files"},
                  "type":"storage","id":"5b1c0a9e-8f0e-4c4b-9a51-3f6d2e7c1a10","purgeDelay":300000}],
    "tenants": [{"id":"7a6e3c1d-2b4f-4e8a-9c0d-1e2f3a4b5c6d","name":"Acme","messaging":null,"contact":null,
                 "auth":{"type":"basic"}}]
  })");
}

size_t posts(const tarn::testing::SandboxProcess& s, const std::string& path) {
  const auto lines = e2e::RequestLines(s);
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), "POST /api/v1/" + path));
}

TEST_F(FaultTest, ACreateThatMayHaveTakenEffectIsLookedUpBeforeItIsSentAgain) {
  struct Case {
    const char* name;
    const char* path;  // the collection whose POST misbehaves
    std::string rule;
    size_t postsSeen;  // POSTs of that collection the service saw
  };
  const Case cases[] = {
      // Stored at once, answered after the client gave up waiting.
      {"destination stored, answer late", "notifier/emitters", R"("store":true,"delayMs":3000)", 1},
      {"storage stored, answer late", "storages", R"("store":true,"delayMs":3000)", 1},
      // Stored, then the (kept) connection closed without an answer:
      // neither libcurl nor tarn-cli may send it again on a new one.
      {"tenant stored, connection dropped", "tenants", R"("store":true,"drop":true)", 1},
      {"destination stored, connection dropped", "notifier/emitters", R"("store":true,"drop":true)", 1},
      // Stored only after the look-up found nothing: the second POST is
      // answered 409, and the entry, looked up again, is the one sent.
      {"tenant stored late, second attempt refused", "tenants", R"("delayMs":2500)", 2},
  };
  const json doc = document();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string faults =
        std::string(R"({"rules":[{"method":"POST","path":"/api/v1/)") + c.path + "\"," + c.rule + R"(,"times":1}]})";
    auto service = e2e::StartSandbox(false, {}, faults);
    ASSERT_TRUE(service->ok());
    auto r = Run(Args({{"restore", "--timeout", "1s", "-v"}, Connection(*service)}), {}, doc.dump());
    ASSERT_FALSE(r.timedOut) << "the run hung";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Restore complete: 3 added, 0 replaced, 0 deleted, 0 unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(posts(*service, c.path), c.postsSeen);

    // Exactly the document's entries, once each.
    json state = e2e::State(*service);
    ASSERT_EQ(state.at("destinations").size(), 1u) << state.dump();
    EXPECT_EQ(state.at("destinations")[0].at("channel"), "#alerts");
    EXPECT_EQ(state.at("storages"), doc.at("storages"));
    EXPECT_EQ(state.at("tenants"), doc.at("tenants"));
  }
}

TEST_F(FaultTest, ACreateThatCannotBeLookedUpIsNotSentAgainBlindly) {
  // The tenant's POST is stored and its connection dropped, and the list
  // that would tell whether it took effect cannot be read.
  auto service = e2e::StartSandbox(false, {}, R"({"rules":[
      {"method":"POST","path":"/api/v1/tenants","store":true,"drop":true},
      {"method":"GET","path":"/api/v1/tenants","drop":true}]})");
  json doc = document();
  doc.erase("destinations");
  doc.erase("storages");
  auto r = Run(Args({{"restore", "--timeout", "1s"}, Connection(*service)}), {}, doc.dump());
  ASSERT_FALSE(r.timedOut) << "the run hung";
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Not sent again: cannot tell whether the request took effect"), std::string::npos) << r.err;
  EXPECT_EQ(posts(*service, "tenants"), 1u);
}

TEST_F(FaultTest, AnswersThatCannotBeReadAreFailuresNotSuccesses) {
  // A proxy answer that is not JSON: the part failed, it is not "no proxy".
  auto source = e2e::StartSandbox(false, e2e::SampleConfig(),
                                  R"({"rules":[{"method":"GET","path":"/api/v1/proxy","nonJSON":true}]})");
  dir_.Write("backup.json", "the old backup");
  auto backup = Run(Args({{"backup", "-o", "backup.json"}, Connection(*source)}));
  EXPECT_EQ(backup.exitCode, 3) << backup.err;
  EXPECT_NE(backup.err.find("Failed to retrieve proxy from Quillon, error: "), std::string::npos) << backup.err;
  EXPECT_EQ(dir_.Read("backup.json"), "the old backup");
  dir_.Write("sample.json", e2e::SampleConfig());
  auto diff = Run(Args({{"diff", "-i", "sample.json"}, Connection(*source)}));
  EXPECT_EQ(diff.exitCode, 1) << diff.out << diff.err;

  // An addition answered 200 with a page that is not the entry, and the
  // entry is not there: a failure.
  auto target =
      e2e::StartSandbox(false, {}, R"({"rules":[{"method":"POST","path":"/api/v1/tenants","nonJSON":true}]})");
  json doc = document();
  auto restore = Run(Args({{"restore"}, Connection(*target)}), {}, doc.dump());
  EXPECT_EQ(restore.exitCode, 1) << restore.err;
  EXPECT_NE(restore.err.find("the answer to the addition is not JSON and the entry is not on the service"),
            std::string::npos)
      << restore.err;
}

}  // namespace
}  // namespace faults
