// Points in time with nanosecond precision, in UTC, and their RFC 3339 forms.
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

class Time {
 public:
  using Clock = std::chrono::system_clock;
  using Point = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

  // The zero time: 0001-01-01T00:00:00Z, as Go's zero time.
  Time() = default;
  explicit Time(Point p) : point_(p), zero_(false) {}

  static Time Now();
  // The time `ns` nanoseconds after the Unix epoch.
  static Time FromUnixNano(int64_t ns);
  bool IsZero() const { return zero_; }
  Point point() const { return point_; }
  // Nanoseconds since the Unix epoch (undefined for the zero time).
  int64_t UnixNano() const { return point_.time_since_epoch().count(); }

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped
  // ("2022-10-31T08:35:38.123456Z"); the zero time gives
  // "0001-01-01T00:00:00Z".
  std::string RFC3339Nano() const;
  // RFC 3339 with whole seconds ("2022-10-31T08:35:38Z").
  std::string RFC3339() const;
  // RFC 3339 with whole seconds in the local time zone, with its offset.
  std::string RFC3339Local() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.zero_ == b.zero_ && (a.zero_ || a.point_ == b.point_);
  }

 private:
  Point point_{};
  bool zero_ = true;
};

// Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00"); fails with a
// plain error naming the text.
Result<Time> ParseRFC3339(std::string_view text);

void FormatValue(std::string& out, const text::Spec& spec, const Time& t);
std::string_view GoTypeName(const Time*);

}  // namespace tarn
