// The examples of the help texts, run as a user would copy them: through a
// shell, with tarn-cli on the PATH and the service named by the environment.
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/support.h"

namespace e2e {
namespace {

class HelpExamplesTest : public E2ETest {
 protected:
  // The example lines of a command's help (comments left out).
  std::vector<std::string> examples(const std::string& command) const {
    const auto help = Tarn({command, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    std::vector<std::string> out;
    std::istringstream in(help.out);
    bool inExamples = false;
    for (std::string line; std::getline(in, line);) {
      if (line == "Examples:") {
        inExamples = true;
        continue;
      }
      if (!inExamples) continue;
      if (line.starts_with("Usage:")) break;
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos || line[start] == '#') continue;
      out.push_back(line.substr(start));
    }
    return out;
  }

  // Runs one example line through the shell against `service`.
  RunResult shell(const std::string& line, const SandboxProcess& service) const {
    tarn::testing::RunOptions o;
    o.args = {"-c", "set -o pipefail 2>/dev/null; " + line};
    o.env = tarn::testing::BaseEnvironment();
    o.env["PATH"] = std::string(TARN_BINARY_DIR "/src/cmd:") + o.env["PATH"];
    o.env["HOME"] = dir_.path().string();
    o.env["RIMU_HOST"] = service.host();
    o.env["RIMU_PORT"] = std::to_string(service.port());
    o.env["TARN_BACKUP_PASSPHRASE"] = "a passphrase for the examples";
    o.cwd = dir_.path();
    o.timeout = std::chrono::milliseconds(120'000);
    return tarn::testing::Run("/bin/bash", o);
  }

  static std::unique_ptr<SandboxProcess> service(const std::string& config) {
    SandboxProcess::Options o;
    o.program = tarn::testing::SandboxProgram();
    o.password = "pa55wd";
    o.config = config;
    auto s = std::make_unique<SandboxProcess>(o);
    EXPECT_TRUE(s->ok()) << s->error();
    return s;
  }
};

TEST_F(HelpExamplesTest, BackupAndRestoreExamplesRunAsWritten) {
  const auto backupExamples = examples("backup");
  const auto restoreExamples = examples("restore");
  ASSERT_EQ(backupExamples.size(), 4u);
  ASSERT_EQ(restoreExamples.size(), 4u);

  auto source = service(SampleConfig());
  for (const auto& line : backupExamples) {
    ASSERT_TRUE(line.starts_with("tarn-cli ")) << line;
    std::filesystem::remove(dir_ / "config.json");
    const auto r = shell(line, *source);
    EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.err;
    EXPECT_EQ(r.err, "") << line;
  }
  ASSERT_TRUE(dir_.Exists("config.json"));
  ASSERT_TRUE(dir_.Exists("config.json.gz"));
  // Each name says what the file is, read from the outside in: zcat reads
  // the .gz, and the .enc is no gzip, so zcat refuses it.
  ASSERT_TRUE(dir_.Exists("config.json.gz.enc"));
  EXPECT_TRUE(dir_.Read("config.json.gz").starts_with("\x1f\x8b"));
  EXPECT_TRUE(dir_.Read("config.json.gz.enc").starts_with("\x89TARNENC"));
  EXPECT_EQ(shell("zcat config.json.gz | head -c 1", *source).out, "{");
  EXPECT_NE(shell("zcat config.json.gz.enc > /dev/null", *source).exitCode, 0);

  // Every restore example brings an empty service to the source's state.
  for (const auto& line : restoreExamples) {
    auto target = service("");
    const auto r = shell(line, *target);
    EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.err;
    EXPECT_EQ(StateByID(*target), StateByID(*source)) << line;
  }
}

TEST_F(HelpExamplesTest, DiffAndValidateExamplesRunAsWritten) {
  const auto backupExamples = examples("backup");
  const auto diffExamples = examples("diff");
  const auto validateExamples = examples("validate");
  ASSERT_EQ(diffExamples.size(), 2u);
  ASSERT_EQ(validateExamples.size(), 2u);

  auto source = service(SampleConfig());
  for (const auto& line : backupExamples) ASSERT_EQ(shell(line, *source).exitCode, 0) << line;

  // The same service: no difference, exit 0. An empty one: differences, exit 2.
  auto empty = service("");
  for (const auto& line : diffExamples) {
    ASSERT_TRUE(line.starts_with("tarn-cli ")) << line;
    const auto same = shell(line, *source);
    EXPECT_EQ(same.exitCode, 0) << line << "\n" << same.err;
    const auto differs = shell(line, *empty);
    EXPECT_EQ(differs.exitCode, 2) << line << "\n" << differs.err;
    EXPECT_NE(differs.out, same.out) << line;
    if (line.find("--output-format json") != std::string::npos) {
      EXPECT_TRUE(nlohmann::json::accept(differs.out)) << differs.out;
    }
  }

  for (const auto& line : validateExamples) {
    ASSERT_TRUE(line.starts_with("tarn-cli ") || line.starts_with("zcat ")) << line;
    const auto r = shell(line, *empty);
    EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace e2e
