#include "core/fs/spool.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarn::fs::Scratch;

// A scratch area in memory and in a file: zero at first, written and read
// in place, zero again after a reset, and never read or written past its
// end.
TEST(ScratchTest, HoldsWhatIsWrittenInMemoryAndInAFile) {
  for (const uint64_t limit : {uint64_t{1} << 20, uint64_t{0}}) {
    SCOPED_TRACE(limit);
    Scratch s(limit);
    ASSERT_FALSE(s.Reset(100'000));
    EXPECT_EQ(s.InFile(), limit == 0);
    std::string got(16, 'x');
    ASSERT_FALSE(s.Read(99'984, got.data(), got.size()));
    EXPECT_EQ(got, std::string(16, '\0'));
    ASSERT_FALSE(s.Write(50'000, "abcdef", 6));
    ASSERT_FALSE(s.Write(99'996, "tail", 4));
    ASSERT_FALSE(s.Read(49'999, got.data(), 8));
    EXPECT_EQ(got.substr(0, 8), std::string("\0abcdef\0", 8));
    ASSERT_FALSE(s.Read(99'996, got.data(), 4));
    EXPECT_EQ(got.substr(0, 4), "tail");
    EXPECT_TRUE(s.Read(99'997, got.data(), 4));
    EXPECT_TRUE(s.Write(100'000, "x", 1));
    // A reset forgets what was written.
    ASSERT_FALSE(s.Reset(60'000));
    ASSERT_FALSE(s.Read(50'000, got.data(), 6));
    EXPECT_EQ(got.substr(0, 6), std::string(6, '\0'));
    EXPECT_EQ(s.Size(), 60'000u);
  }
}

}  // namespace
