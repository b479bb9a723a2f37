// What the tests of documents read and written in pieces share: the demo's
// configuration and a larger one, the program run against a sandbox, and
// the sandbox's configuration read whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/backup.h"
#include "cmd/config.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/tempdir.h"

namespace tarn::testing {

inline std::string DemoConfig() {
  std::ifstream in(TARN_SOURCE_DIR "/scripts/demo-config.json");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The demo's configuration with `extra` more tenants whose texts need
// escapes (quotes, backslashes, <, >, &, U+2028, non-ASCII): enough entries
// to pass the buffers and the pieces of a reading many times.
inline nlohmann::json LargeConfig(int extra) {
  nlohmann::json config = nlohmann::json::parse(DemoConfig());
  const nlohmann::json model = config.at("tenants").at(0);
  for (int i = 0; i < extra; ++i) {
    nlohmann::json t = model;
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    t["id"] = id;
    t["name"] = "T\u00e9nant <" + std::to_string(i) + "> & \"co\" \\ \u2028";
    config["tenants"].push_back(t);
  }
  return config;
}

// `config` with `destinations` more destinations and `storages` more
// storages, copies of its own with identifiers of their own: lists long
// enough that a restore leaves them in the document as it does the
// tenants.
inline nlohmann::json WithLongLists(nlohmann::json config, int destinations, int storages) {
  const nlohmann::json models = config.at("destinations");
  nlohmann::json storage = config.at("storages").back();
  storage["default"] = false;
  char id[40];
  for (int i = 0; i < destinations; ++i) {
    nlohmann::json d = models.at(static_cast<size_t>(i) % models.size());
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", i);
    d["id"] = id;
    config["destinations"].push_back(d);
  }
  for (int i = 0; i < storages; ++i) {
    std::snprintf(id, sizeof id, "00000000-0000-4000-a000-%012d", i);
    storage["id"] = id;
    storage["name"] = "Storage " + std::to_string(i);
    config["storages"].push_back(storage);
  }
  return config;
}

// Runs the program with `command`, the connection to `s` and `extra`, in
// `dir` (its home and working folder), with `input` on standard input.
inline RunResult RunAgainst(const SandboxProcess& s, const TempDir& dir, std::vector<std::string> command,
                            const std::vector<std::string>& extra, std::string input = {}) {
  RunOptions o;
  o.args = std::move(command);
  for (const std::string& a :
       {std::string("--host"), s.host(), std::string("--port"), std::to_string(s.port()), std::string("--user"),
        std::string("admin"), std::string("--password"), std::string("admin")}) {
    o.args.push_back(a);
  }
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = BaseEnvironment();
  o.env["HOME"] = dir.path().string();
  o.cwd = dir.path();
  o.input = std::move(input);
  return Run(TARN_BINARY_DIR "/src/cmd/tarn-cli", o);
}

// The configuration of `s`, read whole.
inline cmd::Config ServiceConfig(const SandboxProcess& s) {
  cmd::Options o;
  o.APIHost = s.host();
  o.APIPort = s.port();
  o.Username = "admin";
  o.Password = "admin";
  auto [config, err] = cmd::ReadConfigFrom(o);
  EXPECT_FALSE(err) << err->Text();
  return config;
}

}  // namespace tarn::testing
