// Byte sizes with units, as --max-answer-size takes them.
#include "core/types/size.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(SizeTest, ParsesUnitsAndRefusesNonsense) {
  struct Case {
    const char* text;
    uint64_t bytes;  // 0: refused
  };
  // Units are binary whatever the spelling: "2gb" is 2 << 30 and "512k" is 512 << 10; a bare
  // number is bytes, and spaces around it are allowed. Zero, signs, fractions, PiB and values too
  // large are refused.
  const Case cases[] = {
      {"64MiB", 64ull << 20},
      {"2GiB", 2ull << 30},
      {"2gb", 2ull << 30},
      {"512k", 512ull << 10},
      {"1000", 1000},
      {"7 B", 7},
      {" 1TiB ", 1ull << 40},
      {"", 0},
      {"MiB", 0},
      {"0", 0},
      {"-1MiB", 0},
      {"1.5GiB", 0},
      {"1PiB", 0},
      {"3 furlongs", 0},
      {"99999999999999999999", 0},
      {"9000000TiB", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSize(c.text);
    if (c.bytes == 0) {
      EXPECT_TRUE(r.err);
    } else {
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_EQ(r.value, c.bytes);
    }
  }
  EXPECT_EQ(FormatSize(64ull << 20), "64 MiB");
  EXPECT_EQ(FormatSize(1ull << 30), "1 GiB");
  // 1500 is not a whole number of KiB and is printed in bytes.
  EXPECT_EQ(FormatSize(1500), "1500 bytes");
}

}  // namespace
}  // namespace tarn
