// Log destinations through the real program.
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"

namespace tarn::cmd::e2e {
namespace {

TEST_F(CliTest, LogToStderr) {
  const auto r = runBackup({"--log", "stderr"});
  std::vector<nlohmann::json> records;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("{")) records.push_back(nlohmann::json::parse(l));
  }
  expectStartup(records, "", "Logger(Unbuffered Stream to stderr, Filter: INFO)", false);
  EXPECT_EQ(workFiles(), std::vector<std::string>{});
  EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, LogToStdoutAndAFile) {
  const auto r = runBackup({"--log", "stdout,run.log"});
  const auto fromStdout = parseLines(r.out);
  const auto fromFile = parseLines(work_.Read("run.log"));
  expectStartup(fromStdout, "", "Logger(MultiStream)", false);
  expectStartup(fromFile, "", "Logger(MultiStream)", false);
  ASSERT_EQ(fromStdout.size(), fromFile.size());
  for (size_t i = 0; i < fromFile.size(); ++i) EXPECT_EQ(fromStdout[i]["msg"], fromFile[i]["msg"]);
}

TEST_F(CliTest, LogToAFileURLMakesItsFolder) {
  runBackup({"--log", "file://logs/run.log"});
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((work_ / "logs/run.log").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
  expectStartup(parseLines(work_.Read("logs/run.log")), "", "Logger(Stream to logs/run.log, Filter: INFO)", false);
}

TEST_F(CliTest, LogDestinationFromEnvironment) {
  runBackup({}, {{"LOG_DESTINATION", "env.log"}, {"LOG_LEVEL", "WARN"}});
  // Only records at WARN and above: the FATAL record of the command's end.
  const auto records = parseLines(work_.Read("env.log"));
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_GE(r["level"].get<int>(), 40) << r.dump();
}

TEST_F(CliTest, BufferedLogKeepsTheFatalRecord) {
  // Not debugging: the file is buffered, and Die still leaves everything.
  const auto r = runBackup({"--log", "run.log"});
  const auto records = parseLines(work_.Read("run.log"));
  expectStartup(records, "", "Logger(Stream to run.log, Filter: INFO)", false);
  EXPECT_EQ(records.back()["level"], 60);
  // The record holds exactly the text that ended the run on standard error.
  EXPECT_TRUE(r.err.ends_with(records.back()["msg"].get<std::string>() + "\n")) << r.err;
}

TEST_F(CliTest, LogFileThatCannotBeCreated) {
  work_.Write("blocker", "");
  const auto r = runBackup({"--log", "stdout,blocker/run.log"});
  const std::string line = "Logger error: mkdir blocker: not a directory; no more records go to blocker/run.log\n";
  size_t count = 0;
  for (size_t at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << "reported once, then dropped:\n" << r.err;
  EXPECT_EQ(r.err.find("Logger error"), r.err.find(line)) << r.err;
  // The run went on, and the other destination got every record.
  EXPECT_FALSE(lastLine(r.err).starts_with("Logger error")) << r.err;
  const auto records = parseLines(r.out);
  expectStartup(records, "", "Logger(MultiStream)", false);
  EXPECT_EQ(records.back()["level"], 60);
}

TEST_F(CliTest, GoogleCloudForm) {
  const auto r = runBackup({"--log", "stackdriver"});
  const auto records = parseLines(r.out);
  ASSERT_GE(records.size(), 5u);
  EXPECT_EQ(records[1]["message"], "Starting tarn-cli version 1.0.16");
  EXPECT_EQ(records[1]["severity"], 200);
  EXPECT_EQ(records[3]["msg"], "Log Destination: Logger(Unbuffered Stream to stdout, Filter: INFO)");
}

}  // namespace
}  // namespace tarn::cmd::e2e
