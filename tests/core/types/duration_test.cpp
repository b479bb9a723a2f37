/*
 * Tests Duration parsing and printing, where a Duration is a signed 64-bit count of nanoseconds.
 * ParseDuration reads unit-suffix text such as 1h30m and refuses values out of range;
 * ParseISO8601Duration reads the P…T… form with fixed lengths for years, months, weeks and days.
 * ParseAnyDuration takes either form, and DurationFromEnv falls back to its default when the
 * variable is unset, empty or unreadable. String writes the suffix form, and the last loop parses
 * each text back to the same value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "core/types/duration.h"

namespace tarn {
namespace {

TEST(Duration, UnitSuffixForm) {
  struct {
    std::string_view text;
    int64_t want;
  } ok[] = {
      {"0", 0},
      {"-0", 0},
      {"1h30m", (Hour + 30 * Minute).Nanoseconds()},
      {"-1.5h", -(90 * Minute).Nanoseconds()},
      {"+5s", 5'000'000'000},
      {"1.5ms", 1'500'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"1us", 1'000},
      {"1\xC2\xB5s", 1'000},  // micro sign
      {"1\xCE\xBCs", 1'000},  // Greek mu
      {"2h45m10s1ms1ns", (2 * Hour + 45 * Minute + 10 * Second + Millisecond + Nanosecond).Nanoseconds()},
      {"0.0000000001s", 0},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  // Signs and dots at either end of the number are allowed (-0 is 0, ".5s" and "5.s" parse), both
  // the micro sign and Greek mu mean microseconds, fractions under a nanosecond are dropped (1e-10
  // s gives 0), and the whole int64 range parses, its minimum included.
  for (const auto& c : ok) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err->Text();
    EXPECT_EQ(r.value.Nanoseconds(), c.want) << c.text;
  }
  struct {
    std::string_view text, want;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"1\xE2\x82\xAC", R"(time: unknown unit "\xe2\x82\xac" in duration "1\xe2\x82\xac")"},
  };
  // The unit runs until the next digit or dot, so "1e3s" reports unit "e" and "1h 30m" unit "h ".
  // A number other than 0 needs a unit. One past the int64 maximum is refused, and 2562048h
  // overflows while 2562047h still fits. Non-ASCII bytes in messages print as \x escapes.
  for (const auto& c : bad) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err->Text(), c.want);
  }
}

TEST(Duration, ISO8601Form) {
  struct {
    std::string_view text;
    Duration want;
  } ok[] = {
      {"PT1H30M", Hour + 30 * Minute},
      {"P1D", 24 * Hour},
      {"P1W", 7 * 24 * Hour},
      {"P1Y", 365 * 24 * Hour},
      {"P1M", 30 * 24 * Hour},
      {"PT1M", Minute},
      {"P1H", Hour},  // the "T" is optional
      {"PT0.5S", 500 * Millisecond},
      {"PT1.123456789123S", Duration(1'123'456'789)},
      {"P1DT2H", 26 * Hour},
      {"P1M1M", 30 * 24 * Hour + Minute},  // months, then minutes
      {"P0D", Duration(0)},
      {"P1DT", 24 * Hour},
      {" PT5S ", 5 * Second},
  };
  // A day is 24 h, a week 7 days, a year 365 days and a month 30 days. Only seconds take a
  // fraction, cut to nine digits: PT1.123456789123S is 1'123'456'789 ns. Surrounding spaces are
  // ignored, and a T with nothing after it is accepted.
  for (const auto& c : ok) {
    auto r = ParseISO8601Duration(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err->Text();
    EXPECT_EQ(r.value, c.want) << c.text;
  }
  // Refused: no number or no unit, units out of order (P1S2H), a fraction outside seconds, a sign,
  // a second T, a repeated unit, and values too large.
  for (std::string_view text : {"P", "PT", "P1", "PX", "1D", "P1S2H", "PT1.5M", "P-1D", "PT1HT1M", "P1D1D",
                                "P99999999999999999999D", "P300000Y"}) {
    auto r = ParseISO8601Duration(text);
    ASSERT_TRUE(r.err) << text;
    EXPECT_EQ(r.err->Text(), "\"" + std::string(text) + "\" is not an ISO8601 duration");
  }
}

TEST(Duration, EitherFormAndEnvironment) {
  // ParseAnyDuration passes leading spaces on to the ISO form.
  EXPECT_EQ(ParseAnyDuration(" PT1S").value, Second);
  EXPECT_EQ(ParseAnyDuration("1m").value, Minute);
  EXPECT_TRUE(ParseAnyDuration("P").err);

  const char* name = "TARN_CORE_BASE_TEST_DURATION";
  ::unsetenv(name);
  EXPECT_EQ(DurationFromEnv(name, 3 * Second), 3 * Second);
  ::setenv(name, "", 1);
  EXPECT_EQ(DurationFromEnv(name, 3 * Second), 3 * Second);
  ::setenv(name, "10", 1);
  // "10" lacks a unit, so the default is kept instead of reporting an error.
  EXPECT_EQ(DurationFromEnv(name, 3 * Second), 3 * Second);
  ::setenv(name, "PT2M", 1);
  // The variable may hold either form.
  EXPECT_EQ(DurationFromEnv(name, 3 * Second), 2 * Minute);
  ::setenv(name, "250ms", 1);
  EXPECT_EQ(DurationFromEnv(name, 3 * Second), 250 * Millisecond);
  ::unsetenv(name);
}

TEST(Duration, TextForm) {
  struct {
    Duration d;
    std::string_view want;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(1'100), "1.1\xC2\xB5s"},
      {1500 * Microsecond, "1.5ms"},
      {Second, "1s"},
      {90 * Second, "1m30s"},
      {Hour + 30 * Minute, "1h30m0s"},
      {-2 * Second, "-2s"},
      {-1500 * Microsecond, "-1.5ms"},
      {Duration(1'000'000'001), "1.000000001s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The int64 maximum prints as 2562047h47m16.854775807s and the minimum ends in .808, one more
  // nanosecond in size.
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
  // The text form reads back.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.d.String()).value, c.d) << c.want;
}

}  // namespace
}  // namespace tarn
