// The demo's configuration, and the same with many more tenants, for the
// tests that read and write documents in pieces.
#pragma once

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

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

}  // namespace tarn::testing
