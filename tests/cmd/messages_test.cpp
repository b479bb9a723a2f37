// Verbose, Error and Die: what reaches the log and the error stream.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "cmd/root.h"
#include "cmd/utils.h"
#include "core/errors/errors.h"
#include "core/log/stream.h"
#include "support/tempdir.h"

namespace tarn::cmd {
namespace {

using testing::TempDir;

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::StreamOptions o;
    o.filter = log::LevelSet::Parse("INFO");
    o.unbuffered = true;
    Log = log::Logger::Create("tarn-cli", log::NewFileStream((dir_ / "run.log").string(), o));
    ConfigureMessages({});
  }
  void TearDown() override {
    Log = log::Logger();
    ConfigureMessages({});
  }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(dir_.Read("run.log"));
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  TempDir dir_{"tarn-messages"};
};

TEST_F(MessagesTest, VerboseEchoesOnlyWithTheOption) {
  ::testing::internal::CaptureStderr();
  Verbose("Reading %s (%d, %t)", "config.json", 3, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ConfigureMessages({.verbose = true});
  ::testing::internal::CaptureStderr();
  Verbose("Reading %s", "again");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Reading again\n");

  const auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["msg"], "Reading config.json (3, true)");
  EXPECT_EQ(r[0]["level"], 30);
  EXPECT_FALSE(r[0].contains("err"));
}

// Texts from outside inside a message (a name, an identifier, an error
// from a server) cannot steer the terminal; the message's own line breaks
// and tabs stay.
TEST_F(MessagesTest, ControlCharactersReachTheTerminalEscaped) {
  ::testing::internal::CaptureStderr();
  Error("Failed to add %s,\n\t%s", "tenant \x1b[2J\r", errors::NotFound.With("Tenant", std::string("x\a")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to add tenant \\x1b[2J\\r,\n\tTenant x\\a Not Found\n");
}

TEST_F(MessagesTest, ErrorLogsAndPrintsTheSameText) {
  const Err err = errors::NotFound.With("Proxy", std::string("main"));
  ::testing::internal::CaptureStderr();
  Error("Failed to retrieve proxy from Quillon, error: %s", err);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Failed to retrieve proxy from Quillon, error: Proxy main Not Found\n");

  const auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["msg"].get<std::string>() + "\n", printed);
  EXPECT_EQ(r[0]["level"], 50);
  EXPECT_EQ(r[0]["err"]["id"], "error.notfound");
  EXPECT_EQ(r[0]["err"]["type"], "error");

  // An error beyond the placeholders is attached, on both sides alike.
  ::testing::internal::CaptureStderr();
  Error("Failed to index %s", "name", err);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to index name\n");
  const auto again = records();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["msg"], "Failed to index name");
  EXPECT_EQ(again[1]["err"]["id"], "error.notfound");
}

TEST_F(MessagesTest, FailWritesTheFatalRecordAndGivesTheExitCode) {
  // A buffered log: the records reach the file when the run flushes it.
  log::StreamOptions o;
  o.filter = log::LevelSet::Parse("INFO");
  Log = log::Logger::Create("tarn-cli", log::NewFileStream((dir_ / "die.log").string(), o));
  Log.Infof("before");
  ::testing::internal::CaptureStderr();
  const int code = Fail(3, "Failed to save backup to %s, error: %s", "out.json", NewPlain("disk full"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to save backup to out.json, error: disk full\n");
  EXPECT_EQ(code, 3);
  Log.Flush();
  const std::string text = dir_.Read("die.log");
  std::istringstream in(text);
  std::vector<nlohmann::json> r;
  for (std::string l; std::getline(in, l);) r.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(r.size(), 2u) << text;
  EXPECT_EQ(r[0]["msg"], "before");
  EXPECT_EQ(r[1]["level"], 60);
  EXPECT_EQ(r[1]["msg"], "Failed to save backup to out.json, error: disk full");
  EXPECT_EQ(r[1]["err"]["text"], "disk full");
}

}  // namespace
}  // namespace tarn::cmd
