// Helpers shared by the record tests: the causes of an error, and the JSON
// conformance corpus (../shared/testdata/json-suite), when it is there.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors/errors.h"

namespace tarn::testing {

// The IDs along an error's chain of causes; plain errors appear as "plain"
// (or their kind name, such as "SyntaxError").
inline std::vector<std::string> Chain(const tarn::Err& err) {
  std::vector<std::string> out;
  for (tarn::Err e = err; e; e = e->Unwrap()) {
    if (auto x = std::dynamic_pointer_cast<const tarn::Error>(e)) {
      out.push_back(x->id);
    } else if (!e->KindName().empty()) {
      out.emplace_back(e->KindName());
    } else {
      out.emplace_back("plain");
    }
  }
  return out;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The conformance corpus folder, or empty when it is not there.
inline std::filesystem::path CorpusDir(const char* sub) {
  std::filesystem::path dir =
      std::filesystem::path(TARN_SOURCE_DIR) / ".." / "shared" / "testdata" / "json-suite" / sub;
  return std::filesystem::is_directory(dir) ? dir : std::filesystem::path();
}

// The corpus files in name order.
inline std::vector<std::filesystem::path> CorpusFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace tarn::testing
