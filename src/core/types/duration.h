// Durations: signed 64-bit nanosecond counts, with the two text forms the
// system reads (unit-suffix "1h30m", ISO 8601 "PT1H30M") and the text form
// it writes ("1h30m0s", "1.5ms", "0s").
//
// Thread-safety: values; all functions are reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::text {
struct Spec;
}

namespace tarn {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Milliseconds() const { return ns_ / 1'000'000; }
  constexpr double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }
  constexpr bool IsZero() const { return ns_ == 0; }

  // Go's text form: "0s", "1.5ms", "1m30s", "1h30m0s", "-2s".
  std::string String() const;

  friend constexpr auto operator<=>(Duration, Duration) = default;
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ns_ - b.ns_); }
  friend constexpr Duration operator-(Duration a) { return Duration(-a.ns_); }
  friend constexpr Duration operator*(int64_t n, Duration d) { return Duration(n * d.ns_); }
  friend constexpr Duration operator*(Duration d, int64_t n) { return Duration(n * d.ns_); }

 private:
  int64_t ns_ = 0;
};

constexpr Duration Nanosecond{1};
constexpr Duration Microsecond{1'000};
constexpr Duration Millisecond{1'000'000};
constexpr Duration Second{1'000'000'000};
constexpr Duration Minute{60'000'000'000};
constexpr Duration Hour{3'600'000'000'000};

// Parses the unit-suffix form ("300ms", "-1.5h", "2h45m", "0"). Fails with a
// plain error whose text reads like Go's: `time: invalid duration "10"`,
// `time: missing unit in duration "10"`.
Result<Duration> ParseDuration(std::string_view text);
// Parses the ISO 8601 form ("P1DT2H", "PT0.5S"); fails with
// "\"%s\" is not an ISO8601 duration" when no part is given or the text does
// not match.
Result<Duration> ParseISO8601Duration(std::string_view text);
// Parses either form: ISO 8601 when the first non-blank character is 'P'.
Result<Duration> ParseAnyDuration(std::string_view text);
// Reads an environment variable holding a duration in either form; unset,
// empty or unreadable gives `fallback`.
Duration DurationFromEnv(const char* name, Duration fallback);

// Formatting hook: %v and %s give String(), %d the nanoseconds.
void FormatValue(std::string& out, const text::Spec& spec, const Duration& d);
std::string_view GoTypeName(const Duration*);

}  // namespace tarn
