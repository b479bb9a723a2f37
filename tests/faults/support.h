// Running tarn-cli for the fault and secret tests: a chosen environment
// and a watchdog that kills a run which outlives it, so a hang fails the
// test instead of stalling the suite.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e/support.h"

namespace faults {

using e2e::json;
using tarn::testing::RunResult;

class FaultTest : public e2e::E2ETest {
 protected:
  // Runs tarn-cli with extra environment variables; a run still going after
  // `watchdog` is killed (RunResult::timedOut).
  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::string& input = {}, std::chrono::seconds watchdog = std::chrono::seconds(90)) const {
    tarn::testing::RunOptions o;
    o.args = args;
    o.env = tarn::testing::BaseEnvironment();
    o.env["HOME"] = dir_.path().string();
    for (const auto& [k, v] : env) o.env[k] = v;
    o.cwd = dir_.path();
    o.input = input;
    o.timeout = watchdog;
    return tarn::testing::Run(e2e::TarnProgram(), o);
  }
};

}  // namespace faults
