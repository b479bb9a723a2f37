// Helpers of the end-to-end tests: running the real tarn-cli against
// sandbox services, reading documents, states and logs.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/tempdir.h"

namespace e2e {

using nlohmann::json;
using tarn::testing::RunResult;
using tarn::testing::SandboxProcess;
using tarn::testing::TempDir;

inline std::string TarnProgram() {
  return TARN_BINARY_DIR "/src/cmd/tarn-cli";
}
// The sample configuration of the demo, reused as the seed of a service.
std::string SampleConfig();

// A small configuration that the sample does not hold: one destination,
// one storage and one tenant, and another proxy.
json ExistingConfig();

// Starts a sandbox; fails the test when it does not come up.
std::unique_ptr<SandboxProcess> StartSandbox(bool legacy, const std::string& config = {},
                                             const std::string& faults = {});

// A test with its own home and working folder, so that no configuration
// file of the machine is read.
class E2ETest : public ::testing::Test {
 protected:
  // Runs tarn-cli with `args`, `input` on standard input, and `env` added
  // to the environment.
  RunResult Tarn(const std::vector<std::string>& args, const std::string& input = {},
                 const tarn::testing::Environment& env = {}) const;
  // Runs tarn-cli through /bin/sh with a prelude of shell commands (limits).
  RunResult TarnUnder(const std::string& prelude, const std::vector<std::string>& args) const;
  // Runs a shell script with "$0" the tarn-cli program, `args` as "$@" and
  // the program's folder first on PATH (so that a printed "tarn-cli ..."
  // command runs as printed).
  RunResult Shell(const std::string& script, const std::vector<std::string>& args = {},
                  const tarn::testing::Environment& env = {}) const;
  // Runs tarn-cli on a pseudo-terminal (standard input, output and error),
  // typing `typed` at it; what the terminal showed comes back in `out`,
  // with the terminal's "\r\n" line ends turned into "\n".
  RunResult OnTerminal(const std::vector<std::string>& args, const std::string& typed = {},
                       const tarn::testing::Environment& env = {}) const;
  // --host, --port, --user, --password of a sandbox.
  static std::vector<std::string> Connection(const SandboxProcess& s, const std::string& user = "admin",
                                             const std::string& password = "admin");

  TempDir dir_{"tarn-e2e"};
  // Added to the environment of every run.
  tarn::testing::Environment env_;
};

// Concatenates argument lists.
std::vector<std::string> Args(std::initializer_list<std::vector<std::string>> parts);

// The state of a sandbox as JSON (members "proxy", "destinations",
// "storages", "tenants", maybe "defaultCommander").
json State(const SandboxProcess& s);
// A list in the order of its entries' identifiers (other values as they
// are), and a state with each of its lists in that order: what restores
// with several jobs keep, since they add entries side by side.
json ByID(json list);
json StateByID(const SandboxProcess& s);
// The requests a sandbox saw, as "METHOD /path" lines in order.
std::vector<std::string> RequestLines(const SandboxProcess& s);
// The log records of a JSON-lines file.
std::vector<json> LogRecords(const std::string& text);
// The "msg" of every record in order.
std::vector<std::string> Messages(const std::vector<json>& records);
// Whether some message starts with `prefix`.
bool HasMessage(const std::vector<json>& records, const std::string& prefix);

}  // namespace e2e
