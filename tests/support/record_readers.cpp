#include "support/record_readers.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "support/records.h"

namespace tarn::testing {

void CheckReadersAgainstHostileInput(const std::vector<Reader>& readers, const std::string& sample) {
  auto dir = CorpusDir("test_parsing");
  if (dir.empty()) {
    std::cout << "[  SKIPPED ] ../shared/testdata/json-suite is absent; corpus not checked\n";
  } else {
    for (const auto& path : CorpusFiles(dir)) {
      std::string name = path.filename().string();
      std::string text = ReadFile(path);
      auto parsed = tarn::json::Parse(text);
      bool isObject = !parsed.err && parsed.value.IsObject();
      for (const auto& r : readers) {
        tarn::Err err = r.read(text);
        if (name.rfind("n_", 0) == 0) {
          EXPECT_TRUE(err) << r.name << " accepted " << name;
        } else if (name.rfind("y_", 0) == 0 && isObject && r.acceptsAnyObject) {
          EXPECT_FALSE(err) << r.name << " refused " << name << ": " << err->Text();
        }
      }
    }
  }

  // Strict prefixes of a document are refused: every one near the start,
  // then a spread of cut points (each read is linear, so all of them would
  // make the check quadratic).
  for (size_t n = 0; n < sample.size(); n += n < 256 ? 1 : 7) {
    std::string cut = sample.substr(0, n);
    for (const auto& r : readers) EXPECT_TRUE(r.read(cut)) << r.name << " accepted the prefix " << cut;
  }

  // Deep nesting anywhere is refused without exhausting the stack.
  std::string deep = "{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  std::string deepObjects;
  for (int i = 0; i < 100'000; ++i) deepObjects += "{\"messaging\":";
  deepObjects += "1" + std::string(100'000, '}');
  for (const auto& r : readers) {
    EXPECT_TRUE(r.read(deep)) << r.name;
    EXPECT_TRUE(r.read(deepObjects)) << r.name;
  }
}

}  // namespace tarn::testing
