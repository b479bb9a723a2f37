// RFC 3339 times: formatting in UTC or local time and strict parsing.
#include "core/types/time.h"

#include <ctime>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace tarn {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// Quoted in parse errors as the expected layout; the parser reads fixed fields and never
// interprets it.
constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";

// Calendar fields of one instant; nanos stays within 0..999999999, even before 1970.
struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int64_t nanos;
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil: day 0 gives 1970-01-01, and day -1 gives 1969-12-31.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward negative infinity where '/' truncates: floorDiv(-7, 2) is -4, not -3.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The civil fields of `unixNano + offsetSeconds`.
Civil toCivil(int64_t unixNano, int64_t offsetSeconds) {
  // The seconds are floored first so the fraction stays positive: unixNano -1 gives second -1 and
  // nanos 999999999, that is 1969-12-31T23:59:59.999999999. The offset moves only the wall-clock
  // fields.
  const int64_t secs = floorDiv(unixNano, kNsPerSecond) + offsetSeconds;
  Civil c{};
  c.nanos = unixNano - floorDiv(unixNano, kNsPerSecond) * kNsPerSecond;
  const int64_t days = floorDiv(secs, 86400);
  const int64_t rem = secs - days * 86400;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// Offsets print as sign, hours and minutes, and any leftover seconds are dropped: -16200 gives
// "-04:30", and 0 gives "Z".
std::string formatRFC3339(const Civil& c, bool withNanos, int64_t offsetSeconds) {
  std::string out = text::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Trailing zeros of the fraction go, so 120000000 ns gives ".12".
  if (withNanos && c.nanos != 0) {
    std::string frac = text::Sprintf("%09d", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int64_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += text::Sprintf("%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return out;
}

int64_t localOffset(int64_t unixNano) {
  // Gives the offset in force at that instant, in seconds east of UTC, so daylight-saving changes
  // show per instant; a localtime_r failure gives 0, printed as "Z".
  const time_t secs = static_cast<time_t>(floorDiv(unixNano, kNsPerSecond));
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return 0;
  return tm.tm_gmtoff;
}

// "parsing time "VALUE" as "LAYOUT": cannot parse "REST" as "ELEM"", as Go
// words it.
[[nodiscard]] Err cannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return NewPlain("parsing time " + ascii::Quote(value) + " as " + ascii::Quote(kLayout) + ": cannot parse " +
                  ascii::Quote(rest) + " as " + ascii::Quote(elem));
}

[[nodiscard]] Err outOfRange(std::string_view value, std::string_view what) {
  return NewPlain("parsing time " + ascii::Quote(value) + ": " + std::string(what) + " out of range");
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// month must be 1..12; ParseRFC3339 checks it before calling.
int daysIn(int month, int64_t year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

Time Time::Now() {
  // The clock reading is cast to nanoseconds; a Time made here is never the zero time.
  return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
}

std::string Time::RFC3339Nano() const {
  // The zero time has no valid point, so it is answered before UnixNano is read.
  if (zero_) return "0001-01-01T00:00:00Z";
  return formatRFC3339(toCivil(UnixNano(), 0), true, 0);
}

std::string Time::RFC3339() const {
  if (zero_) return "0001-01-01T00:00:00Z";
  return formatRFC3339(toCivil(UnixNano(), 0), false, 0);
}

std::string Time::RFC3339Local() const {
  // The offset is looked up for this instant, then applied to both the fields and the suffix.
  if (zero_) return "0001-01-01T00:00:00Z";
  const int64_t off = localOffset(UnixNano());
  return formatRFC3339(toCivil(UnixNano(), off), false, off);
}

Time Time::FromUnixNano(int64_t ns) {
  return Time(Point(std::chrono::nanoseconds(ns)));
}

Result<Time> ParseRFC3339(std::string_view value) {
  std::string_view s = value;
  // Reads exactly n ASCII digits, with no sign; on failure `s` is left untouched, so the error
  // quotes the unread text.
  auto num = [&](size_t n, int64_t& out) {
    if (s.size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // Each field must appear in order with its separator; the error names the part of kLayout
  // expected there.
  if (!num(4, year)) return cannotParse(value, s, "2006");
  if (!lit('-')) return cannotParse(value, s, "-");
  if (!num(2, month)) return cannotParse(value, s, "01");
  if (!lit('-')) return cannotParse(value, s, "-");
  if (!num(2, day)) return cannotParse(value, s, "02");
  if (!lit('T')) return cannotParse(value, s, "T");
  if (!num(2, hour)) return cannotParse(value, s, "15");
  if (!lit(':')) return cannotParse(value, s, ":");
  if (!num(2, minute)) return cannotParse(value, s, "04");
  if (!lit(':')) return cannotParse(value, s, ":");
  if (!num(2, second)) return cannotParse(value, s, "05");
  int64_t nanos = 0;
  // A fraction may start with '.' or ','; a separator with no digit after it fails.
  if (!s.empty() && (s[0] == '.' || s[0] == ',')) {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 1) return cannotParse(value, s, "Z07:00");
    // Nine digits count; further ones are dropped, as Go does.
    int digits = 0;
    // Digits are scaled to nanoseconds: ".5" gives 500000000, and ".1234567891" gives 123456789.
    for (size_t i = 1; i < n && digits < 9; ++i, ++digits) nanos = nanos * 10 + (s[i] - '0');
    for (; digits < 9; ++digits) nanos *= 10;
    s.remove_prefix(n);
  }
  int64_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool neg = s[0] == '-';
    std::string_view zone = s;
    s.remove_prefix(1);
    int64_t oh, om;
    // The error quotes the zone from its sign on.
    if (!num(2, oh) || !lit(':') || !num(2, om)) return cannotParse(value, zone, "Z07:00");
    // "+24:00" and "-05:60" are refused.
    if (oh >= 24 || om >= 60) return outOfRange(value, "time zone offset");
    // "+05:30" gives 19800, and "-00:00" gives 0, the same as "Z".
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return cannotParse(value, s, "Z07:00");
  }
  // Syntax errors and trailing text are reported before any range error.
  if (!s.empty()) return NewPlain("parsing time " + ascii::Quote(value) + ": extra text: " + ascii::Quote(s));
  // The month is checked first so that daysIn indexes its table within bounds.
  if (month < 1 || month > 12) return outOfRange(value, "month");
  // Leap years count: 2024-02-29 passes, while 2023-02-29 and 2100-02-29 fail.
  if (day < 1 || day > daysIn(static_cast<int>(month), year)) return outOfRange(value, "day");
  if (hour > 23) return outOfRange(value, "hour");
  if (minute > 59) return outOfRange(value, "minute");
  // A leap second (60) is refused.
  if (second > 59) return outOfRange(value, "second");

  const int64_t days = daysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  // The offset is subtracted to reach UTC: 10:35:38+02:00 becomes 08:35:38Z.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Only this exact instant maps to the default-constructed Time, which the formatters print back
  // as the same text; any other instant in year 1 overflows below.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 && offset == 0) {
    return Time();  // Go's zero time
  }
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  int64_t total = 0;
  // The overflow builtins catch either the multiply or the add going past int64, that is, a date
  // outside what int64 nanoseconds hold.
  if (__builtin_mul_overflow(secs, kNsPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return outOfRange(value, "year");
  }
  return Time::FromUnixNano(total);
}

void FormatValue(std::string& out, const text::Spec& spec, const Time& t) {
  // The zero time uses the fixed fields 0001-01-01 00:00:00 without reading UnixNano; all output
  // is in UTC.
  int64_t ns = 0;
  Civil c{1, 1, 1, 0, 0, 0, 0};
  if (!t.IsZero()) {
    ns = t.UnixNano();
    c = toCivil(ns, 0);
  }
  // %#v gives an expression such as time.Date(2022, time.October, 31, 8, 35, 38, 0, time.UTC).
  if (spec.verb == 'v' && spec.sharp) {
    out += text::Sprintf("time.Date(%d, time.%s, %d, %d, %d, %d, %d, time.UTC)", c.year, kMonths[c.month - 1], c.day,
                         c.hour, c.minute, c.second, c.nanos);
    return;
  }
  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string s = text::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = text::Sprintf("%09d", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  s += " +0000 UTC";
  // v, s and q hand the text to the string formatter with the same spec; any other verb goes to
  // BadVerb with the Time itself.
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
      text::Arg(s).Format(out, spec);
      return;
    default:
      text::BadVerb(out, spec, text::Arg(t));
      return;
  }
}

std::string_view GoTypeName(const Time*) {
  return "time.Time";
}

}  // namespace tarn
