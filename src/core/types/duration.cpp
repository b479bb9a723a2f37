// Durations: the unit-suffix and ISO 8601 readers and Go's text form.
#include "core/types/duration.h"

#include <cstdlib>
#include <limits>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace tarn {

namespace {

// Both parsers build unsigned magnitudes capped at this value. That lets "-" plus 2^63 ns reach
// INT64_MIN, while a positive result must stay below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

[[nodiscard]] Err invalidDuration(std::string_view orig) {
  return NewPlain("time: invalid duration " + ascii::Quote(orig));
}

// Returns the nanoseconds in one unit. 0 marks an unknown unit, which is safe because no real unit
// is 0.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // µ (micro sign), μ (Greek mu)
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// Writes the fraction of v / 10^prec into the tail of buf[0:w], dropping
// trailing zeros (and the point when nothing is left); returns the new
// start and v / 10^prec.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // `print` turns on at the first nonzero digit from the right, which drops trailing zeros. For
  // v=1500000 and prec=6, five zeros are skipped, "5" and "." are written, and v becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>(digit + '0');
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  // Zero needs an explicit digit because the loop below would write nothing.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Go's Duration.String.
std::string Duration::String() const {
  // 32 bytes hold the longest result, "-2562047h47m16.854775808s" (25 characters), which is
  // INT64_MIN.
  char buf[32];
  int w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, where negating the
  // int64 would overflow.
  if (neg) u = 0 - u;
  if (u < 1'000'000'000) {
    // Below one second smaller units keep it short: 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    // Zero returns early so it reads "0s" rather than "0ns".
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // µ, U+00B5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90 s, the nine-digit fraction is all zeros and writes nothing, leaving u=90. That gives
    // "30s", then "1m", then stops, producing "1m30s". One hour gives "1h0m0s".
    w = fmtFrac(buf, w, u, 9);
    // u is now whole seconds.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero, with or without a sign, may omit the unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checking before the multiply keeps v*10 from wrapping. With the next check, each whole
      // part stays at most 2^63.
      if (v > (kMaxMagnitude - 1) / 10) return invalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // After an overflow, the remaining fraction digits are consumed but ignored. `scale` stops
        // growing with `f`, so f/scale keeps the value of the digits kept.
        if (overflow) continue;
        if (f > (std::numeric_limits<int64_t>::max() - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A number needs a digit on at least one side of the point, so "." and ".5s" differ: the first
    // fails, the second is valid.
    if (!pre && !post) return invalidDuration(orig);
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return NewPlain("time: missing unit in duration " + ascii::Quote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = unitOf(u);
    if (unit == 0) return NewPlain("time: unknown unit " + ascii::Quote(u) + " in duration " + ascii::Quote(orig));
    // This checks that v*unit stays within 2^63, using division so the check cannot itself
    // overflow.
    if (v > kMaxMagnitude / unit) return invalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // The fraction is scaled through double. For "1.5h": v=3600e9, f=5, scale=10, so it adds
      // 5*(3600e9/10)=1800e9, giving 5400e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalidDuration(orig);
    }
    d += v;
    if (d > kMaxMagnitude) return invalidDuration(orig);
  }
  // A negative magnitude up to 2^63 wraps to the matching int64, with 2^63 becoming INT64_MIN. A
  // positive result is capped below at the next line.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return invalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

// "P", then [nY][nM][nW][nD], an optional "T", then [nH][nM][n.fS].
Result<Duration> ParseISO8601Duration(std::string_view text) {
  // The message quotes the text as given, blanks included.
  auto fail = [&]() -> Err { return NewPlain(text::Sprintf("\"%s\" is not an ISO8601 duration", text)); };
  std::string_view s = trimSpace(text);
  if (s.empty() || s[0] != 'P') return fail();
  s.remove_prefix(1);

  struct Part {
    char designator;
    int64_t unitNs;
    bool timePart;
  };
  static constexpr int64_t kDay = 24 * 3'600'000'000'000;
  // Table order is the order the designators must appear in. 'M' occurs twice: index 1 is months
  // and index 5 is minutes, and `next` decides which one a given 'M' finds.
  static constexpr Part parts[] = {
      {'Y', 365 * kDay, false},       {'M', 30 * kDay, false},     {'W', 7 * kDay, false},     {'D', kDay, false},
      {'H', 3'600'000'000'000, true}, {'M', 60'000'000'000, true}, {'S', 1'000'000'000, true},
  };
  size_t next = 0;  // the first part still allowed
  bool any = false;
  bool sawT = false;
  int64_t total = 0;
  while (!s.empty()) {
    if (s[0] == 'T') {
      // A second 'T', or a 'T' after a time part, fails. After 'T' the search starts at hours, so
      // 'M' then means minutes.
      if (sawT || next > 4) return fail();
      sawT = true;
      next = 4;
      s.remove_prefix(1);
      continue;
    }
    // A number: digits, with a fraction only before 'S'.
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0) return fail();
    const std::string_view whole = s.substr(0, i);
    std::string_view frac;
    // Both '.' and ',' are accepted as the decimal mark.
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j == i + 1) return fail();
      frac = s.substr(i + 1, j - i - 1);
      i = j;
    }
    if (i >= s.size()) return fail();
    const char designator = s[i];
    s.remove_prefix(i + 1);
    // Find the part this designator names, at or after `next`; 'M' means
    // months before the time part and minutes within it.
    size_t p = next;
    while (p < std::size(parts) && parts[p].designator != designator) ++p;
    if (p >= std::size(parts)) return fail();
    // Only seconds take a fraction: "PT0.5S" parses, "PT1.5H" fails.
    if (!frac.empty() && parts[p].designator != 'S') return fail();
    int64_t n = 0;
    for (char c : whole) {
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return fail();
    }
    int64_t value = 0;
    if (__builtin_mul_overflow(n, parts[p].unitNs, &value)) return fail();
    if (!frac.empty()) {
      // Seconds: nine fractional digits at most, the rest dropped.
      int64_t ns = 0;
      int digits = 0;
      for (char c : frac) {
        if (digits == 9) break;
        ns = ns * 10 + (c - '0');
        ++digits;
      }
      // The fraction is padded to nine digits, so ".5" becomes 500000000 ns. Digits beyond the
      // ninth were dropped above.
      for (; digits < 9; ++digits) ns *= 10;
      if (__builtin_add_overflow(value, ns, &value)) return fail();
    }
    if (__builtin_add_overflow(total, value, &total)) return fail();
    any = true;
    // The next search starts after this part, so each part appears at most once and in order.
    // "P1D1Y" fails because the search for 'Y' begins after 'D'.
    next = p + 1;
  }
  // "P" or "PT" with no number fails.
  if (!any) return fail();
  return Duration(total);
}

Result<Duration> ParseAnyDuration(std::string_view text) {
  const std::string_view t = trimSpace(text);
  // The choice is made on the trimmed text, but the original is passed on. ParseISO8601Duration
  // trims again, while ParseDuration receives the text as given.
  if (!t.empty() && t[0] == 'P') return ParseISO8601Duration(text);
  return ParseDuration(text);
}

Duration DurationFromEnv(const char* name, Duration fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  // A value that fails to parse also falls back, and the error is dropped.
  auto r = ParseAnyDuration(v);
  if (r.err) return fallback;
  return r.value;
}

void FormatValue(std::string& out, const text::Spec& spec, const Duration& d) {
  switch (spec.verb) {
    case 'v':
      if (spec.sharp) {
        // A Go duration is an int64 underneath; %#v shows the count.
        text::Arg(d.Nanoseconds()).Format(out, spec);
        return;
      }
      [[fallthrough]];
    case 's':
    case 'q':
    case 'x':
    case 'X': {
      // Plain %v, and %s, %q, %x and %X, apply to the text form, such as "1m30s".
      const std::string s = d.String();
      text::Arg(s).Format(out, spec);
      return;
    }
    default:
      // Any other verb, such as %d, applies to the signed nanosecond count.
      text::Arg(d.Nanoseconds()).Format(out, spec);
      return;
  }
}

// TypeNameOf in format_impl.h calls this overload, so containers of Duration are named with
// "time.Duration".
std::string_view GoTypeName(const Duration*) {
  return "time.Duration";
}

}  // namespace tarn
