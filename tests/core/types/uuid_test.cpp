#include <gtest/gtest.h>

#include <unordered_set>

#include "core/text/format.h"
#include "core/types/uuid.h"

namespace tarn {
namespace {

TEST(Uuid, ParsesEveryStandardForm) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view text : {
           "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "URN:UUID:6BA7B810-9dad-11d1-80b4-00c04fd430c8",
           "6ba7b8109dad11d180b400c04fd430c8",
       }) {
    auto r = Uuid::Parse(text);
    ASSERT_FALSE(r.err) << text << ": " << r.err->Text();
    EXPECT_EQ(r.value.String(), want) << text;
  }
}

TEST(Uuid, RejectsWithGoTexts) {
  struct {
    std::string_view text, want;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"abc", "invalid UUID length: 3"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"urn:uuud:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuud:\""},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto r = Uuid::Parse(c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err->Text(), c.want);
  }
}

TEST(Uuid, NewIsRandomVersion4) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::New();
    EXPECT_EQ(id.Version(), 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    EXPECT_FALSE(id.IsNil());
    const std::string s = id.String();
    EXPECT_EQ(s.size(), 36u);
    EXPECT_EQ(s, Uuid::Parse(s).value.String());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, NilOrderAndFormatting) {
  const Uuid nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.String(), "00000000-0000-0000-0000-000000000000");
  const Uuid a = Uuid::Parse("00000000-0000-0000-0000-000000000001").value;
  const Uuid b = Uuid::Parse("10000000-0000-0000-0000-000000000000").value;
  EXPECT_LT(nil, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(a, Uuid::Parse("00000000000000000000000000000001").value);
  EXPECT_EQ(text::Sprintf("%v|%s|%q", a, a, a),
            "00000000-0000-0000-0000-000000000001|00000000-0000-0000-0000-000000000001|"
            "\"00000000-0000-0000-0000-000000000001\"");
  EXPECT_EQ(text::Sprintf("%#v", a),
            "uuid.UUID{0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x1}");
}

}  // namespace
}  // namespace tarn
