// Runs the real tarn-cli in a temporary home and working folder with a
// clean environment.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace tarn::cmd::e2e {

// TARN_BINARY_DIR has to expand to a string literal, because the path is built by joining adjacent
// literals at compile time; the tests then run the program built in that tree by its absolute
// path.
inline const std::string kProgram = TARN_BINARY_DIR "/src/cmd/tarn-cli";
inline const std::string kFeatureProgram = TARN_BINARY_DIR "/tests/cmd/tarn-cli-feature";

// Arguments that keep a command that reaches the service away from any
// real one: a closed loopback port.
inline const std::vector<std::string> kNowhere = {"--host", "127.0.0.1", "-p", "1", "--timeout", "2s"};

// gtest builds a new fixture object for each test, so every test gets its own empty home and
// working folders.
class CliTest : public ::testing::Test {
 protected:
  testing::TempDir home_{"tarn-home"};
  testing::TempDir work_{"tarn-work"};
  // This initializer reads home_, so home_ must stay declared above env_, since members are
  // initialized in declaration order. HOME points at the temporary home, so any search of the home
  // folder sees only files a test writes there.
  testing::Environment env_ = [this] {
    auto env = testing::BaseEnvironment();
    env["HOME"] = home_.path().string();
    return env;
  }();

  // The EXPECTs record a failed start or a timeout without stopping the test, and the result is
  // still returned so the caller can check the exit code and both streams. Running in work_ puts
  // relative files such as .env and tarn-cli.log in the working folder.
  testing::RunResult run(std::vector<std::string> args, const testing::Environment& extra = {},
                         const std::string& program = kProgram) {
    testing::RunOptions o;
    o.args = std::move(args);
    o.env = env_;
    // An entry in extra replaces the fixture's value for the same name, so a test can override
    // HOME or add DEBUG for one run only.
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.cwd = work_.path();
    auto r = testing::Run(program, o);
    EXPECT_EQ(r.startError, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // A command run that gets past the command line: backup towards nowhere.
  testing::RunResult runBackup(std::vector<std::string> args, const testing::Environment& extra = {}) {
    // The caller's arguments come after kNowhere, and a later option wins over an earlier one. For
    // example, runBackup({"--timeout", "5s"}) leaves kNowhere's "2s" in place but overrides it.
    std::vector<std::string> all = {"backup"};
    all.insert(all.end(), kNowhere.begin(), kNowhere.end());
    all.insert(all.end(), args.begin(), args.end());
    return run(all, extra);
  }

  // Each non-empty line must be a whole JSON document. nlohmann::json::parse throws on a malformed
  // line, and gtest reports that as a failure of the test.
  static std::vector<nlohmann::json> parseLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (l.empty()) continue;
      out.push_back(nlohmann::json::parse(l));
    }
    return out;
  }

  // The five start-up records, field by field.
  static void expectStartup(const std::vector<nlohmann::json>& records, const std::string& configFile,
                            const std::string& destination, bool verbose) {
    // An ASSERT inside a helper only returns from the helper. It keeps the loop below from
    // indexing past the end, while the calling test goes on.
    ASSERT_GE(records.size(), 5u);
    // Order matters: record i must carry msgs[i], starting with a separator of 80 dashes.
    const std::string msgs[] = {
        std::string(80, '-'),
        "Starting tarn-cli version 1.0.16",
        "Configuration file: " + configFile,
        "Log Destination: " + destination,
        std::string("Verbose: ") + (verbose ? "true" : "false"),
    };
    // Timestamps are UTC with whole seconds and a trailing Z; a fractional part or a numeric
    // offset fails regex_match.
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (size_t i = 0; i < 5; ++i) {
      const auto& r = records[i];
      EXPECT_EQ(r["msg"], msgs[i]) << i;
      EXPECT_EQ(r["level"], 30) << i;
      EXPECT_EQ(r["name"], "tarn-cli") << i;
      EXPECT_EQ(r["topic"], "main") << i;
      EXPECT_EQ(r["scope"], "main") << i;
      EXPECT_EQ(r["tid"], 0) << i;
      EXPECT_EQ(r["v"], 0) << i;
      EXPECT_TRUE(r["pid"].is_number_integer()) << i;
      EXPECT_TRUE(r["hostname"].is_string()) << i;
      EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(), time)) << r["time"];
      // The ten fields checked above are the whole record, so any extra field fails this check.
      EXPECT_EQ(r.size(), 10u) << r.dump();
    }
  }

  // Trailing newlines are dropped first, so "a\nb\n\n" gives "b". Text without a newline comes
  // back whole, and empty text gives "".
  static std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
  }

  // Files in the working folder.
  std::vector<std::string> workFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work_.path())) names.push_back(e.path().filename());
    // Sorting makes comparisons independent of directory iteration order. Subfolders are listed by
    // name too.
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace tarn::cmd::e2e
