// A backup reads its lists entry by entry and writes each entry as it is
// read. What it writes must be, byte for byte, what the whole document read
// at once writes; a part whose answer fails half-way must leave nothing of
// itself behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cmd/backup.h"
#include "cmd/config.h"
#include "cmd/redact.h"
#include "notifier/emitter.h"
#include "streamed_fixture.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/tempdir.h"

namespace {

using nlohmann::json;
using tarn::cmd::Config;
using tarn::testing::SandboxProcess;

class StreamedBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(tarn::notifier::Init()); }

  // Runs the program's backup of `s` into `name`, with `extra` arguments.
  tarn::testing::RunResult backup(const SandboxProcess& s, const std::string& name,
                                  std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"-o", (dir_ / name).string()});
    return tarn::testing::RunAgainst(s, dir_, {"backup"}, extra);
  }

  // The document of `s` read whole, then written at once, with the date
  // and parts of `written` (which the two runs cannot share otherwise).
  std::string readWhole(const SandboxProcess& s, const std::string& written, bool redact) const {
    Config config = tarn::testing::ServiceConfig(s);
    Config stored;
    EXPECT_FALSE(stored.UnmarshalJSON(written));
    config.BackupDate = stored.BackupDate;
    config.Parts = stored.Parts;
    if (redact) tarn::cmd::Redact(config);
    return config.MarshalJSON().value;
  }

  tarn::testing::TempDir dir_{"tarn-streamed"};
};

TEST_F(StreamedBackup, WritesTheBytesOfTheDocumentReadWhole) {
  SandboxProcess::Options so;
  so.program = tarn::testing::SandboxProgram();
  so.config = tarn::testing::LargeConfig(3000).dump();
  SandboxProcess service(so);
  ASSERT_TRUE(service.ok()) << service.error();
  for (bool redact : {false, true}) {
    SCOPED_TRACE(redact ? "redacted" : "in full");
    auto r = backup(service, "backup.json", redact ? std::vector<std::string>{"--redact"} : std::vector<std::string>{});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string written = dir_.Read("backup.json");
    ASSERT_GT(written.size(), 1u << 20);
    EXPECT_TRUE(written == readWhole(service, written, redact)) << "the streamed document differs";
  }
}

TEST_F(StreamedBackup, APartCutInTheMiddleOfItsAnswerIsLeftOut) {
  // The tenants' answer stops coming after its first pieces, or comes
  // compressed and cut in half: entries were already written when the part
  // fails.
  for (const char* rule : {R"({"method":"GET","path":"/api/v1/tenants","chunkBytes":4096,"chunkDelayMs":400})",
                           R"({"method":"GET","path":"/api/v1/tenants","truncateGzip":true})"}) {
    SCOPED_TRACE(rule);
    SandboxProcess::Options so;
    so.program = tarn::testing::SandboxProgram();
    so.config = tarn::testing::LargeConfig(2000).dump();
    so.faults = std::string(R"({"rules":[)") + rule + "]}";
    SandboxProcess service(so);
    ASSERT_TRUE(service.ok()) << service.error();

    // An earlier backup is kept, as with any partial backup.
    std::ofstream(dir_.path() / "kept.json") << "GOOD OLD BACKUP";
    auto kept = backup(service, "kept.json", {"--timeout", "1s"});
    EXPECT_EQ(kept.exitCode, 3) << kept.err;
    EXPECT_EQ(dir_.Read("kept.json"), "GOOD OLD BACKUP");

    std::filesystem::remove(dir_.path() / "partial.json");
    auto r = backup(service, "partial.json", {"--timeout", "1s"});
    ASSERT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(r.err.starts_with("Failed to retrieve Tenants from Quillon, error: ")) << r.err;
    EXPECT_NE(r.err.find("\nPartial backup: could not read the tenants; written to "), std::string::npos) << r.err;
    const json doc = json::parse(dir_.Read("partial.json"));
    EXPECT_FALSE(doc.contains("tenants"));
    EXPECT_EQ(doc.at("parts"), json::parse(R"(["proxy","destinations","storages","commander"])"));
    EXPECT_EQ(doc.at("storages").size(), json::parse(tarn::testing::DemoConfig()).at("storages").size());
  }
}

}  // namespace
