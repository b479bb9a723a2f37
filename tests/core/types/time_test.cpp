#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/text/format.h"
#include "core/types/time.h"
#include "support/env_guard.h"

namespace tarn {
namespace {

TEST(Time, ParsesAndWritesRFC3339) {
  struct {
    std::string_view text, nano, whole;
  } cases[] = {
      {"2022-10-31T08:35:38Z", "2022-10-31T08:35:38Z", "2022-10-31T08:35:38Z"},
      {"2022-10-31T08:35:38.123456789Z", "2022-10-31T08:35:38.123456789Z", "2022-10-31T08:35:38Z"},
      {"2022-10-31T08:35:38.1200Z", "2022-10-31T08:35:38.12Z", "2022-10-31T08:35:38Z"},
      {"2022-10-31T08:35:38.1234567891Z", "2022-10-31T08:35:38.123456789Z", "2022-10-31T08:35:38Z"},
      {"2022-10-31T08:35:38+01:00", "2022-10-31T07:35:38Z", "2022-10-31T07:35:38Z"},
      {"2022-01-01T00:10:00-07:30", "2022-01-01T07:40:00Z", "2022-01-01T07:40:00Z"},
      {"2024-02-29T23:59:59.5+00:00", "2024-02-29T23:59:59.5Z", "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err->Text();
    EXPECT_EQ(r.value.RFC3339Nano(), c.nano);
    EXPECT_EQ(r.value.RFC3339(), c.whole);
    EXPECT_EQ(ParseRFC3339(r.value.RFC3339Nano()).value, r.value);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z").value.IsZero());
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().RFC3339Nano(), "0001-01-01T00:00:00Z");
}

TEST(Time, RejectsMalformedText) {
  struct {
    std::string_view text, want;
  } cases[] = {
      {"2022-13-01T00:00:00Z", R"(parsing time "2022-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2022-10-31T24:00:00Z", R"(parsing time "2022-10-31T24:00:00Z": hour out of range)"},
      {"2022-10-31 08:35:38Z",
       R"(parsing time "2022-10-31 08:35:38Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 08:35:38Z" as "T")"},
      {"2022-10-31T08:35:38",
       R"(parsing time "2022-10-31T08:35:38" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"22-10-31T08:35:38Z",
       R"(parsing time "22-10-31T08:35:38Z" as "2006-01-02T15:04:05Z07:00": cannot parse "22-10-31T08:35:38Z" as "2006")"},
      {"2022-10-31T08:35:38.Z",
       R"(parsing time "2022-10-31T08:35:38.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2022-10-31T08:35:38Zjunk", R"(parsing time "2022-10-31T08:35:38Zjunk": extra text: "junk")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err->Text(), c.want);
  }
}

TEST(Time, LocalFormCarriesTheOffset) {
  {
    testing::EnvGuard tz("TZ", "<+0230>-2:30");
    ::tzset();
    const Time t = ParseRFC3339("2022-10-31T08:35:38.25Z").value;
    EXPECT_EQ(t.RFC3339Local(), "2022-10-31T11:05:38+02:30");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(t.RFC3339Local(), "2022-10-31T08:35:38Z");
  }
  ::tzset();
}

TEST(Time, Formatting) {
  const Time t = ParseRFC3339("2022-10-31T08:35:38.5Z").value;
  EXPECT_EQ(text::Sprintf("%v", t), "2022-10-31 08:35:38.5 +0000 UTC");
  EXPECT_EQ(text::Sprintf("%#v", t), "time.Date(2022, time.October, 31, 8, 35, 38, 500000000, time.UTC)");
  EXPECT_EQ(text::Sprintf("%v", Time()), "0001-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace tarn
