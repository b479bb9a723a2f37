/*
 * Converts scalar and special field values to and from the text stored in hashes. Reading is
 * lenient: ParseInt, parseUint and parseFloat give 0 for text that isn't a number, and the integer
 * parsers clamp out-of-range values to the kind's limits, so ReadScalar only fails for kinds that
 * aren't scalars. ParseSpecial reports errors for bad URLs, times and timestamps. Writing goes
 * through ScalarText, whose form decides the quoting of strings and the spelling of bools, and
 * through SpecialText, which stores timestamps as Unix milliseconds and durations as nanoseconds.
 */
#include "db/value_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "db/internal.h"

namespace tarn::db {

using internal::TrimQuotes;

// Relies on Kind listing the signed kinds contiguously from Int to Int64, and the unsigned ones
// likewise.
bool isInt(Kind k) {
  return k >= Kind::Int && k <= Kind::Int64;
}
bool isUint(Kind k) {
  return k >= Kind::Uint && k <= Kind::Uint64;
}
bool isFloat(Kind k) {
  return k == Kind::Float32 || k == Kind::Float64;
}
bool isScalar(Kind k) {
  return k == Kind::String || k == Kind::Bool || isInt(k) || isUint(k) || isFloat(k);
}

namespace {

int bitsOf(Kind k) {
  switch (k) {
    case Kind::Int8:
    case Kind::Uint8:
      return 8;
    case Kind::Int16:
    case Kind::Uint16:
      return 16;
    case Kind::Int32:
    case Kind::Uint32:
      return 32;
    // Plain Int and Uint, as well as Int64 and Uint64, land here as 64 bits.
    default:
      return 64;
  }
}

// The decimal digits of `s` as a number; false when a byte is not a digit.
// `overflow` tells that the number does not fit 64 bits.
bool readDigits(std::string_view s, uint64_t& v, bool& overflow) {
  v = 0;
  overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (!overflow) {
      // Tests v*10+d > max without overflowing. Once overflow is set, the remaining digits are
      // still checked, so a later non-digit returns false.
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
        overflow = true;
      } else {
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  return true;
}

uint64_t parseUint(std::string_view s, int bits) {
  if (s.empty()) return 0;
  // Example for 8 bits: max is 255, so "300" gives 255; a sign is not accepted, so "+5" gives 0.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!readDigits(s, v, overflow)) return 0;
  return overflow || v > max ? max : v;
}

double parseFloat(std::string_view s, int bits) {
  if (s.empty()) return 0;
  // from_chars does not accept a leading '+', so it is removed here; the whole text must parse, or
  // the result is 0.
  if (s[0] == '+') s.remove_prefix(1);
  if (bits == 32) {
    float f = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    return ec == std::errc() && end == s.data() + s.size() ? f : 0;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && end == s.data() + s.size() ? d : 0;
}

// The shortest decimal that reads back as the same double, never with an
// exponent.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  // to_chars without a precision gives the shortest round-trip digits. The fixed format writes
  // 1e21 as 22 digits, and the buffer holds the longest fixed form of any double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Unix milliseconds (the stored form), or RFC 3339 text.
Result<Timestamp> readTimestamp(std::string_view text) {
  bool digits = !text.empty();
  for (size_t i = 0; i < text.size(); ++i) {
    // A '-' is allowed only first, and only when more characters follow.
    if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1)) digits = false;
  }
  if (digits) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The limits keep ms * 1000000 within int64 in FromUnixMilli; text outside them falls through
    // to RFC 3339 parsing.
    if (ec == std::errc() && end == text.data() + text.size() &&
        ms >= std::numeric_limits<int64_t>::min() / 1'000'000 &&
        ms <= std::numeric_limits<int64_t>::max() / 1'000'000) {
      return Timestamp::FromUnixMilli(ms);
    }
  }
  auto [t, err] = ParseRFC3339(text);
  if (err) return err;
  return Timestamp(t);
}

// A Time or Timestamp; the empty text is the zero time.
template <typename T, typename Parse>
[[nodiscard]] Err parseTime(std::string_view value, const std::string& key, const std::function<void*()>& place,
                            Parse parse) {
  T t;
  // Empty text stores the zero value. On a parse error place() is never called, so nothing is
  // written.
  if (!value.empty()) {
    auto parsed = parse(value);
    if (parsed.err) return errors::ArgumentInvalid.With(key, std::string(value));
    t = parsed.value;
  }
  *static_cast<T*>(place()) = t;
  return nullptr;
}

}  // namespace

bool ReadBool(std::string_view v) {
  return std::string_view("trueon1ifok").find(v) != std::string_view::npos;
}

int64_t ParseInt(std::string_view s, int bits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare sign or empty text gives 0.
  if (s.empty()) return 0;
  // Example for 8 bits: max is 127 and min is -128. "-128" maps to min exactly, "-200" clamps to
  // -128 and "200" clamps to 127.
  const int64_t max = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!readDigits(s, v, overflow)) return 0;
  if (neg) {
    if (overflow || v > static_cast<uint64_t>(max) + 1) return min;
    // v equal to max+1 is handled apart because its negation does not fit before the cast.
    return v == static_cast<uint64_t>(max) + 1 ? min : -static_cast<int64_t>(v);
  }
  if (overflow || v > static_cast<uint64_t>(max)) return max;
  return static_cast<int64_t>(v);
}

bool ScalarText(const TypeInfo* t, const void* p, TextForm form, std::string& out) {
  if (t->kind == Kind::String) {
    const std::string_view s = t->getString(p);
    // Field form wraps strings in double quotes with their contents unchanged; other forms store
    // them bare.
    if (form == TextForm::Field) {
      out.clear();
      out.reserve(s.size() + 2);
      out += '"';
      out += s;
      out += '"';
    } else {
      out.assign(s);
    }
  } else if (t->kind == Kind::Bool) {
    const bool b = t->getBool(p);
    out = form == TextForm::Element ? (b ? "1" : "0") : (b ? "true" : "false");
  } else if (isInt(t->kind)) {
    out = std::to_string(t->getInt(p));
  } else if (isUint(t->kind)) {
    out = std::to_string(t->getUint(p));
  } else if (isFloat(t->kind) && form == TextForm::Element) {
    out = formatFloat(t->getFloat(p));
  } else {
    return false;
  }
  return true;
}

std::string SpecialText(Special s, const void* p) {
  switch (s) {
    case Special::UUID:
      return static_cast<const Uuid*>(p)->String();
    case Special::URL:
      return static_cast<const Url*>(p)->String();
    case Special::Time:
      return static_cast<const Time*>(p)->RFC3339Nano();
    case Special::Timestamp: {
      const auto* ts = static_cast<const Timestamp*>(p);
      // The zero timestamp is stored as empty text, which parseTime reads back as the zero value.
      return ts->IsZero() ? std::string() : std::to_string(ts->UnixMilli());
    }
    case Special::Duration:
      // Durations are stored as whole nanoseconds, and ParseSpecial reads them back with ParseInt.
      return std::to_string(static_cast<const Duration*>(p)->Nanoseconds());
    case Special::None:
      break;
  }
  return {};
}

bool ReadScalar(const TypeInfo* t, void* p, std::string_view v) {
  if (t->kind == Kind::String) {
    // Strings pass through TrimQuotes before they are stored.
    t->setString(p, TrimQuotes(v));
  } else if (t->kind == Kind::Bool) {
    t->setBool(p, ReadBool(v));
  } else if (isInt(t->kind)) {
    t->setInt(p, ParseInt(v, bitsOf(t->kind)));
  } else if (isUint(t->kind)) {
    t->setUint(p, parseUint(v, bitsOf(t->kind)));
  } else if (isFloat(t->kind)) {
    t->setFloat(p, parseFloat(v, t->kind == Kind::Float32 ? 32 : 64));
  } else {
    return false;
  }
  return true;
}

[[nodiscard]] Err ParseSpecial(Special s, std::string_view value, const std::string& key,
                               const std::function<void*()>& place) {
  switch (s) {
    case Special::URL: {
      const std::string_view text = TrimQuotes(value);
      auto [u, err] = Url::Parse(text);
      // The error carries the parse failure as its cause, together with the quote-trimmed text.
      if (err) return errors::ArgumentInvalid.WithCause(key, std::string(text), err);
      *static_cast<Url*>(place()) = std::move(u);
      return nullptr;
    }
    case Special::Time:
      return parseTime<Time>(value, key, place, [](std::string_view v) { return ParseRFC3339(v); });
    case Special::Timestamp:
      return parseTime<Timestamp>(value, key, place, readTimestamp);
    case Special::Duration:
      *static_cast<Duration*>(place()) = Duration(ParseInt(value, 64));
      return nullptr;
    case Special::UUID:
    case Special::None:
      break;
  }
  return nullptr;
}

}  // namespace tarn::db
