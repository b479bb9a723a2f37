// The Go-style formatter: parsing of directives and the rendering of the
// built-in kinds. It follows Go's fmt package closely, because messages and
// log records of the system are compared byte for byte with what the same
// format gives there.
#include "core/text/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text/utf8.h"

namespace tarn::text {

namespace {

// Index 16 holds the letter of the hex prefix, x or X, so one table gives both the digits and the
// letter after '0'.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Decodes the UTF-8 sequence at `s[i]`: the code point and its length. An
// invalid sequence gives U+FFFD with length 1, as Go's utf8.DecodeRune.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Every invalid case returns with len still 1, so callers step one byte forward and try again
  // from the next.
  len = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k) -> int {
    // A byte past the end counts as a bad continuation, so a cut-off sequence is invalid.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Leads C0 and C1 could only encode overlong forms of ASCII, so two-byte sequences start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    len = 2;
    return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
  }
  // For three-byte leads the checks on the second byte refuse forms below U+0800 and the
  // surrogates U+D800 to U+DFFF.
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    if (b0 == 0xE0 && c1 < 0x20) return 0xFFFD;   // overlong
    if (b0 == 0xED && c1 >= 0x20) return 0xFFFD;  // surrogate
    const int c2 = cont(2);
    if (c2 < 0) return 0xFFFD;
    len = 3;
    return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
  }
  // Four-byte leads cover U+10000 to U+10FFFF; F5 and above fall through to the final return.
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    if (b0 == 0xF0 && c1 < 0x10) return 0xFFFD;   // overlong
    if (b0 == 0xF4 && c1 >= 0x10) return 0xFFFD;  // above U+10FFFF
    const int c2 = cont(2);
    if (c2 < 0) return 0xFFFD;
    const int c3 = cont(3);
    if (c3 < 0) return 0xFFFD;
    len = 4;
    return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
  }
  // Reached by stray continuation bytes 80 to BF, by C0 and C1, and by F5 to FF.
  return 0xFFFD;
}

// Each invalid byte counts as one rune, matching how decodeRune steps over it.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

// An approximation of Go's unicode.IsPrint that is exact for ASCII and for
// the separators, format characters and private-use ranges that matter
// when quoting text.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and U+00A0
  if (r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;  // private use planes
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return r <= 0x10FFFF;
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // The active quote and the backslash get a backslash even though they are printable.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    AppendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

// Appends `s` with escapes as %q writes them; the characters `plain`
// accepts are copied as they are.
template <typename Plain>
void appendEscaped(std::string& out, std::string_view s, char quote, bool asciiOnly, Plain plain) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t r = decodeRune(s, i, len);
    // A real U+FFFD in the text decodes with length 3, so length 1 marks an invalid byte, shown as
    // \xHH.
    if (r == 0xFFFD && len == 1) {
      // An invalid byte is shown as itself.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
    } else if (plain(r)) {
      // The original bytes are copied rather than re-encoded.
      out.append(s.substr(i, len));
    } else {
      appendEscapedRune(out, r, quote, asciiOnly);
    }
    i += len;
  }
}

void appendQuotedWith(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out += quote;
  // Accepting nothing as plain sends every rune through appendEscapedRune.
  appendEscaped(out, s, quote, asciiOnly, [](char32_t) { return false; });
  out += quote;
}

// Whether s can be shown raw between backquotes for %#q: not with an invalid byte, a BOM, a
// backquote, DEL or a control other than tab.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) return false;
    if (len > 1) {
      if (r == 0xFEFF) return false;
    } else if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) {
      return false;
    }
    i += len;
  }
  return true;
}

void writePadding(std::string& out, const Spec& spec, size_t n) {
  // The zero flag pads strings with '0' too; callers that must not get zeros clear it first, as
  // padSpaces does.
  out.append(n, spec.zero ? '0' : ' ');
}

// Appends `s` padded to the width of `spec` (counted in runes, like Go).
void pad(std::string& out, const Spec& spec, std::string_view s) {
  if (spec.width <= 0) {
    out += s;
    return;
  }
  // Width counts runes, not bytes: "é" under %3s gets two spaces of padding even though it is two
  // bytes long.
  const size_t n = runeCount(s);
  const size_t w = static_cast<size_t>(spec.width);
  if (n >= w) {
    out += s;
  } else if (!spec.minus) {
    writePadding(out, spec, w - n);
    out += s;
  } else {
    out += s;
    // Left alignment always pads with spaces, even with the zero flag set.
    out.append(w - n, ' ');
  }
}

// Pads with spaces only: numbers handle the zero flag themselves.
void padSpaces(std::string& out, const Spec& spec, std::string_view s) {
  Spec noZero = spec;
  noZero.zero = false;
  pad(out, noZero, s);
}

// The first `precision` runes of s (all of s without a precision).
std::string_view precisionRunes(const Spec& spec, std::string_view s) {
  if (spec.precision < 0) return s;
  size_t i = 0;
  // Stops only on rune boundaries: %.1s of "éa" keeps both bytes of é.
  for (int n = 0; n < spec.precision && i < s.size(); ++n) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

void fmtString(std::string& out, const Spec& spec, std::string_view s) {
  pad(out, spec, precisionRunes(spec, s));
}

void fmtQuoted(std::string& out, const Spec& spec, std::string_view s) {
  // Precision cuts the raw text before quoting: %.2q of "abc" gives "ab" in double quotes.
  s = precisionRunes(spec, s);
  std::string q;
  // Backquotes are used only under %#q and only when canBackquote allows; %#v reaches here with
  // sharp cleared, so it always gets double quotes, and %+q escapes every non-ASCII rune.
  if (spec.sharp && spec.verb == 'q' && canBackquote(s)) {
    q.reserve(s.size() + 2);
    q += '`';
    q += s;
    q += '`';
  } else {
    appendQuotedWith(q, s, '"', spec.plus && spec.verb == 'q');
  }
  // The width counts the quotes and escapes too.
  pad(out, spec, q);
}

void fmtHexBytes(std::string& out, const Spec& spec, std::string_view s, const char* digits) {
  size_t length = s.size();
  // Precision limits the bytes taken from s, not the digits written.
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < length) length = spec.precision;
  std::string buf;
  for (size_t i = 0; i < length; ++i) {
    // With the space flag each byte gets its own separator and prefix: % #x of "ab" gives 0x61
    // 0x62, while %#x gives 0x6162.
    if (spec.space && i > 0) buf += ' ';
    if (spec.sharp && (spec.space || i == 0)) {
      buf += '0';
      buf += digits[16];
    }
    const auto b = static_cast<unsigned char>(s[i]);
    buf += digits[b >> 4];
    buf += digits[b & 0xF];
  }
  pad(out, spec, buf);
}

// Go's fmtInteger: sign, precision as minimum digits, zero padding, base
// prefixes under '#'.
void fmtInteger(std::string& out, const Spec& spec, uint64_t u, int base, bool isSigned, char verb,
                const char* digits) {
  // A signed value arrives as the bits of an int64; 0 - u in unsigned arithmetic gives its
  // magnitude, so the most negative int64 still becomes 9223372036854775808.
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (spec.precision >= 0) {
    prec = spec.precision;
    // Zero with precision 0 prints no digit, only the width in spaces: %5.0d of 0 gives five
    // spaces.
    if (prec == 0 && u == 0) {
      Spec s = spec;
      s.zero = false;
      if (s.width > 0) writePadding(out, s, static_cast<size_t>(s.width));
      return;
    }
  } else if (spec.zero && spec.width > 0) {
    // Without a precision, the zero flag turns the width into a digit count, one less when a sign
    // takes a column: %05d of -42 gives -0042.
    prec = spec.width;
    if (negative || spec.plus || spec.space) --prec;
  }
  // 72 bytes hold the 64 binary digits of the largest uint64.
  char digitBuf[72];
  int i = sizeof(digitBuf);
  do {
    digitBuf[--i] = digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  const std::string_view body(digitBuf + i, sizeof(digitBuf) - i);
  std::string s;
  if (negative) {
    s += '-';
  } else if (spec.plus) {
    s += '+';
  } else if (spec.space) {
    s += ' ';
  }
  // %O always gets 0o, ahead of any zero padding.
  if (verb == 'O') s += "0o";
  const size_t zeros = prec > static_cast<int>(body.size()) ? static_cast<size_t>(prec) - body.size() : 0;
  if (spec.sharp) {
    switch (base) {
      case 2:
        s += "0b";
        break;
      case 8:
        // Under '#', octal adds a leading 0 only when neither padding nor the first digit already
        // supplies one: %#o of 8 gives 010, of 0 gives 0.
        if (zeros == 0 && body[0] != '0') s += '0';
        break;
      case 16:
        s += '0';
        s += digits[16];
        break;
      default:
        break;
    }
  }
  s.append(zeros, '0');
  s += body;
  // The zeros are already in s, so only spaces may be added for the width.
  padSpaces(out, spec, s);
}

// The decimal digits of a double and the position of its decimal point:
// value = 0.d1d2d3... * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// Shortest digits that read back as the same value (or `n` significant
// digits, rounded, with trailing zeros removed, when n > 0).
Digits decimalDigits(double v, bool is32, int n) {
  // A double has at most 767 significant decimal digits; more are zeros.
  if (n > 767) n = 767;
  // Room for n digits plus the sign, the point and the exponent text.
  std::string buf(static_cast<size_t>(std::max(n, 0)) + 40, '\0');
  char* first = buf.data();
  char* last = first + buf.size();
  std::to_chars_result r;
  if (n > 0) {
    // n significant digits means n-1 digits after the point in scientific form.
    r = std::to_chars(first, last, v, std::chars_format::scientific, n - 1);
  } else if (is32) {
    // A float32 gets the shortest digits of the float itself, so 0.1f reads 0.1 rather than the
    // longer expansion of its double value.
    r = std::to_chars(first, last, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(first, last, v, std::chars_format::scientific);
  }
  std::string_view s(first, r.ptr - first);
  // The sign is dropped; every caller passes a magnitude and writes the sign itself.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  Digits out;
  const size_t e = s.find('e');
  // Mantissa digits are kept without the point, then the exponent is read, skipping a '+' that
  // from_chars would not accept: "1.2500e+03" gives d "12500" and exponent 3.
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d += s[i];
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // Trailing zeros are gone, so "12500" is now "125" and dp becomes 4, for 0.125 × 10^4 = 1250;
  // zero keeps no digits and dp 0.
  if (out.d == "0") {
    out.dp = 0;
    out.d.clear();
  } else {
    out.dp = exp + 1;
  }
  return out;
}

void appendE(std::string& buf, const Digits& dg, int prec, char e) {
  // Writes d.ddd with prec digits after the point, zeros once the digits run out, then a sign and
  // at least two exponent digits: d "125", dp 4, prec 2 gives 1.25e+03.
  buf += dg.d.empty() ? '0' : dg.d[0];
  if (prec > 0) {
    buf += '.';
    for (int i = 1; i <= prec; ++i) buf += static_cast<size_t>(i) < dg.d.size() ? dg.d[i] : '0';
  }
  buf += e;
  int exp = dg.d.empty() ? 0 : dg.dp - 1;
  if (exp < 0) {
    buf += '-';
    exp = -exp;
  } else {
    buf += '+';
  }
  if (exp < 10) buf += '0';
  buf += std::to_string(exp);
}

void appendF(std::string& buf, const Digits& dg, int prec) {
  // The integer part is d up to dp, zero-filled past the digits, or 0 when dp <= 0; fraction digit
  // i reads d[dp+i-1]: d "125", dp -1, prec 4 gives 0.0125.
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) buf += static_cast<size_t>(i) < dg.d.size() ? dg.d[i] : '0';
  } else {
    buf += '0';
  }
  if (prec > 0) {
    buf += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = dg.dp + i - 1;
      buf += (j >= 0 && static_cast<size_t>(j) < dg.d.size()) ? dg.d[j] : '0';
    }
  }
}

// Go's strconv 'g' formatting; prec < 0 is the shortest form.
void appendG(std::string& buf, double v, bool is32, int prec, char e) {
  const bool shortest = prec < 0;
  // Precision 0 is taken as one significant digit.
  if (prec == 0) prec = 1;
  const Digits dg = decimalDigits(v, is32, shortest ? 0 : prec);
  const int nd = static_cast<int>(dg.d.size());
  int eprec = shortest ? nd : prec;
  if (eprec > nd && nd >= dg.dp) eprec = nd;
  // In the shortest form the exponent threshold is 6: 1234567 gives 1.234567e+06 while 123456
  // stays 123456.
  if (shortest) eprec = 6;
  const int exp = nd == 0 ? 0 : dg.dp - 1;
  // Small values switch to exponent form too: 0.00001 has exponent -5 and gives 1e-05.
  if (exp < -4 || exp >= eprec) {
    int p = shortest ? nd : prec;
    if (p > nd) p = nd;
    appendE(buf, dg, p - 1, e);
    return;
  }
  int p = shortest ? nd : prec;
  // A precision past the integer digits falls back to the digits kept, so trimmed zeros stay off:
  // %.5g of 1.5 gives 1.5.
  if (p > dg.dp) p = nd;
  appendF(buf, dg, std::max(p - dg.dp, 0));
}

void fmtFloat(std::string& out, const Spec& spec, double v, bool is32, char verb) {
  std::string num;
  // signbit sees the sign of -0.0 too, so it prints as -0.
  const bool neg = std::signbit(v);
  if (std::isnan(v)) {
    // NaN never shows a minus sign, only the plus or space flag.
    num = spec.plus ? "+NaN" : spec.space ? " NaN" : "NaN";
    padSpaces(out, spec, num);
    return;
  }
  if (std::isinf(v)) {
    // Go keeps the sign of a positive infinity: "+Inf".
    num = neg ? "-Inf" : (spec.space && !spec.plus) ? " Inf" : "+Inf";
    padSpaces(out, spec, num);
    return;
  }
  const double a = std::fabs(v);
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      appendG(num, a, is32, spec.precision, verb == 'G' ? 'E' : 'e');
      break;
    case 'e':
    case 'E': {
      // %e asks for precision+1 significant digits, the one before the point included; the
      // precision defaults to 6.
      const Digits dg = decimalDigits(a, false, (spec.precision < 0 ? 6 : spec.precision) + 1);
      appendE(num, dg, spec.precision < 0 ? 6 : spec.precision, verb);
      break;
    }
    case 'f':
    case 'F': {
      const int prec = spec.precision < 0 ? 6 : spec.precision;
      // Up to 309 integer digits, the point and the fraction.
      std::string buf(static_cast<size_t>(prec) + 320, '\0');
      // The library rounds to prec fraction digits in fixed notation.
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
      num.assign(buf.data(), r.ptr);
      break;
    }
    default:
      break;
  }
  // '#' inserts a point before the exponent or at the end: %#.0e of 1 gives 1.e+00.
  if (spec.sharp && verb != 'v' && num.find('.') == std::string::npos) {
    // '#' forces a decimal point.
    const size_t e = num.find_first_of("eE");
    if (e == std::string::npos) {
      num += '.';
    } else {
      num.insert(e, ".");
    }
  }
  const char sign = neg ? '-' : spec.plus ? '+' : spec.space ? ' ' : 0;
  // Zeros go between the sign and the digits: %08.2f of -3.5 gives -0003.50. NaN and infinities
  // have already returned with space padding only.
  if (spec.zero && spec.width > 0 && !spec.minus) {
    std::string s;
    if (sign) s += sign;
    const int used = static_cast<int>(num.size()) + (sign ? 1 : 0);
    if (spec.width > used) s.append(static_cast<size_t>(spec.width - used), '0');
    s += num;
    out += s;
    return;
  }
  if (sign) num.insert(num.begin(), sign);
  padSpaces(out, spec, num);
}

void fmtChar(std::string& out, const Spec& spec, uint64_t u) {
  // Values above U+10FFFF and surrogates cannot be encoded, so they print as U+FFFD.
  char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  std::string s;
  AppendUTF8(s, r);
  pad(out, spec, s);
}

void fmtQuotedChar(std::string& out, const Spec& spec, uint64_t u) {
  char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  std::string s;
  // %#q shows a printable rune as it is between single quotes; otherwise the rune is escaped, %+q
  // escaping anything outside ASCII, so %q of a newline gives '\n'.
  if (spec.sharp && r != '\'' && isPrint(r)) {
    s += '\'';
    AppendUTF8(s, r);
    s += '\'';
  } else {
    s += '\'';
    appendEscapedRune(s, r, '\'', spec.plus);
    s += '\'';
  }
  pad(out, spec, s);
}

void fmtUnicode(std::string& out, const Spec& spec, uint64_t u) {
  std::string s = "U+";
  char hex[20];
  int n = 0;
  do {
    hex[n++] = kUpperHex[u & 0xF];
    u >>= 4;
  } while (u != 0);
  // At least four hex digits: 0x41 gives U+0041, 0x1F600 gives U+1F600.
  for (int i = n; i < 4; ++i) s += '0';
  while (n > 0) s += hex[--n];
  padSpaces(out, spec, s);
}

void fmtIntegerVerb(std::string& out, const Spec& spec, const Arg& arg, uint64_t v, bool isSigned) {
  switch (spec.verb) {
    case 'v':
      // %#v of an unsigned value is hex with 0x; for a signed one '#' and '+' are cleared, so %#v
      // and %+v print plain decimal.
      if (spec.sharp && !isSigned) {
        fmtInteger(out, spec, v, 16, false, 'v', kLowerHex);
      } else {
        Spec s = spec;
        s.sharp = false;
        s.plus = false;
        fmtInteger(out, s, v, 10, isSigned, 'v', kLowerHex);
      }
      return;
    case 'd':
      fmtInteger(out, spec, v, 10, isSigned, 'd', kLowerHex);
      return;
    case 'b':
      fmtInteger(out, spec, v, 2, isSigned, 'b', kLowerHex);
      return;
    case 'o':
    case 'O':
      // The verb is passed on so that 'O' gets its 0o prefix.
      fmtInteger(out, spec, v, 8, isSigned, spec.verb, kLowerHex);
      return;
    case 'x':
      fmtInteger(out, spec, v, 16, isSigned, 'x', kLowerHex);
      return;
    case 'X':
      fmtInteger(out, spec, v, 16, isSigned, 'X', kUpperHex);
      return;
    case 'c':
      fmtChar(out, spec, v);
      return;
    case 'q':
      fmtQuotedChar(out, spec, v);
      return;
    case 'U':
      fmtUnicode(out, spec, v);
      return;
    default:
      BadVerb(out, spec, arg);
      return;
  }
}

std::string_view errorTypeName(const ErrorBase* e) {
  // Maps an error's kind to the name that %T and bad-verb texts show; an empty kind gets the name
  // of the plain string error type, and kinds other than the two mapped ones pass through
  // unchanged.
  const std::string_view kind = e->KindName();
  if (kind.empty()) return "*errors.errorString";
  if (kind == "Error") return "*errors.Error";
  if (kind == "MultiError") return "*errors.MultiError";
  return kind;
}

}  // namespace

void BadVerb(std::string& out, const Spec& spec, const Arg& arg) {
  // Writes %!verb(type=value), the value formatted again under %v with the same flags: %d of the
  // string "hi" gives %!d(string=hi).
  out += "%!";
  out += spec.verb;
  out += '(';
  if (arg.kind() == Arg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += arg.TypeName();
    out += '=';
    Spec v = spec;
    v.verb = 'v';
    arg.Format(out, v);
  }
  out += ')';
}

void Arg::Format(std::string& out, const Spec& spec) const {
  // %T works for every kind, printing the type name as a string under the width and precision.
  if (spec.verb == 'T') {
    fmtString(out, spec, TypeName());
    return;
  }
  switch (kind_) {
    case Kind::Nil:
      if (spec.verb == 'v') {
        pad(out, spec, "<nil>");
      } else {
        BadVerb(out, spec, *this);
      }
      return;
    case Kind::Bool:
      if (spec.verb == 'v' || spec.verb == 't') {
        pad(out, spec, u_.b ? "true" : "false");
      } else {
        BadVerb(out, spec, *this);
      }
      return;
    case Kind::Int:
      // Signed values travel as their uint64 bits; isSigned tells fmtInteger to read them back as
      // int64.
      fmtIntegerVerb(out, spec, *this, static_cast<uint64_t>(u_.i), true);
      return;
    case Kind::Uint:
      fmtIntegerVerb(out, spec, *this, u_.u, false);
      return;
    case Kind::Double: {
      // A double tagged float32 gets the shortest digits of a float.
      const bool is32 = typeName_ && std::strcmp(typeName_, "float32") == 0;
      switch (spec.verb) {
        case 'v': {
          Spec s = spec;
          // %v drops the plus and sharp flags for floats here.
          s.plus = false;
          s.sharp = false;
          fmtFloat(out, s, u_.d, is32, 'v');
          return;
        }
        case 'g':
        case 'G':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          fmtFloat(out, spec, u_.d, is32, spec.verb);
          return;
        default:
          BadVerb(out, spec, *this);
          return;
      }
    }
    case Kind::String: {
      const std::string_view s = AsString();
      switch (spec.verb) {
        case 'v':
          // %#v of a string gives the double-quoted form; sharp is cleared so fmtQuoted never
          // picks backquotes.
          if (spec.sharp) {
            Spec q = spec;
            q.sharp = false;
            fmtQuoted(out, q, s);
          } else {
            fmtString(out, spec, s);
          }
          return;
        case 's':
          fmtString(out, spec, s);
          return;
        case 'q':
          fmtQuoted(out, spec, s);
          return;
        case 'x':
          fmtHexBytes(out, spec, s, kLowerHex);
          return;
        case 'X':
          fmtHexBytes(out, spec, s, kUpperHex);
          return;
        default:
          BadVerb(out, spec, *this);
          return;
      }
    }
    case Kind::Error:
      // Errors and custom kinds format themselves, with the verb and flags as given.
      AsError()->Format(out, spec);
      return;
    case Kind::Custom:
      fn_(out, spec, u_.p);
      return;
  }
}

std::string Arg::TypeName() const {
  switch (kind_) {
    case Kind::Nil:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double:
      // A number with no stored type name reports int.
      return typeName_ ? typeName_ : "int";
    case Kind::String:
      return "string";
    case Kind::Error:
      return std::string(errorTypeName(AsError()));
    case Kind::Custom:
      return std::string(typeFn_(u_.p));
  }
  return "?";
}

// Walks the format once, copying literal text, parsing each directive into a Spec and formatting
// the next argument with it. Arguments are taken strictly left to right, those read by '*'
// included, and unused ones are listed at the end.
void Append(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t argNum = 0;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    Spec spec;
    // Flags.
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // A '0' after '-' has no effect, and '-' clears an earlier '0': left alignment never pads
        // with zeros.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width: digits or '*' taken from the arguments.
    if (i < end && format[i] == '*') {
      ++i;
      // '*' takes the next argument as the width only when it is an integer; a negative width
      // turns on left alignment: %*d with -5 and 3 gives 3 and four spaces.
      if (argNum < args.size() && (args[argNum].kind() == Arg::Kind::Int || args[argNum].kind() == Arg::Kind::Uint)) {
        int64_t w =
            args[argNum].kind() == Arg::Kind::Int ? args[argNum].AsInt() : static_cast<int64_t>(args[argNum].AsUint());
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          w = -w;
        }
        // Widths above a million are refused, which bounds the padding one directive can write.
        if (w > 1'000'000) {
          out += "%!(BADWIDTH)";
        } else {
          spec.width = static_cast<int>(w);
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      // The argument is used up even when it is unusable, so later directives keep their own
      // arguments.
      ++argNum;
    } else {
      int w = 0;
      bool any = false;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        // Digits past the cap are read but no longer grow the value, which stays below ten
        // million.
        if (w < 1'000'000) w = w * 10 + (format[i] - '0');
        any = true;
        ++i;
      }
      if (any) spec.width = w;
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        if (argNum < args.size() && (args[argNum].kind() == Arg::Kind::Int || args[argNum].kind() == Arg::Kind::Uint)) {
          const int64_t p = args[argNum].kind() == Arg::Kind::Int ? args[argNum].AsInt()
                                                                  : static_cast<int64_t>(args[argNum].AsUint());
          // A negative precision from '*' is refused, while a negative width means left alignment.
          if (p < 0 || p > 1'000'000) {
            out += "%!(BADPREC)";
          } else {
            spec.precision = static_cast<int>(p);
          }
        } else {
          out += "%!(BADPREC)";
        }
        ++argNum;
      } else {
        int p = 0;
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          if (p < 1'000'000) p = p * 10 + (format[i] - '0');
          ++i;
        }
        // A '.' with no digits means precision 0: %.s prints nothing.
        spec.precision = p;
      }
    }
    // A '%' at the very end, even after flags or a width, gives %!(NOVERB).
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    size_t len;
    // The verb is read as a whole rune, so a non-ASCII letter after '%' is consumed in full.
    const char32_t verb = decodeRune(format, i, len);
    i += len;
    // %% takes no argument; any flags and width before it are discarded.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb >= 0x80) {
      // Not a directive of ours: shown like any unknown verb.
      out += "%!";
      AppendUTF8(out, verb);
      out += '(';
      if (argNum < args.size()) {
        const Arg& a = args[argNum++];
        if (a.kind() == Arg::Kind::Nil) {
          out += "<nil>";
        } else {
          out += a.TypeName();
          out += '=';
          a.Format(out, Spec{});
        }
      } else {
        out += "MISSING";
      }
      out += ')';
      continue;
    }
    spec.verb = static_cast<char>(verb);
    // With no argument left, the directive gives %!verb(MISSING) and the scan goes on.
    if (argNum >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    args[argNum++].Format(out, spec);
  }
  // Unused arguments are listed as %!(EXTRA type=value, ...), a nil one as <nil>.
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      if (args[k].kind() == Arg::Kind::Nil) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        args[k].Format(out, Spec{});
      }
    }
    out += ')';
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  appendQuotedWith(out, s, '"', false);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string EscapeControls(std::string_view s, LineBreaks lines) {
  // Picks the runes to escape: C0 and C1 controls, zero-width marks, line and paragraph
  // separators, bidirectional controls, word joiners and the BOM; newline and tab only under
  // LineBreaks::Escape.
  auto steers = [lines](char32_t r) {
    if (r == '\n' || r == '\t') return lines == LineBreaks::Escape;
    return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
           (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF;
  };
  std::string out;
  out.reserve(s.size());
  // Everything else, quotes and backslashes included, is copied as is; invalid bytes still become
  // \xHH.
  appendEscaped(out, s, '"', false, [&](char32_t r) { return !steers(r); });
  return out;
}

// Counts '%' signs less one per "%%" pair met scanning left to right: "%s and %%" gives 3 - 1 = 2.
int CountPlaceholders(std::string_view text) {
  int percents = 0;
  int pairs = 0;
  for (char c : text) {
    if (c == '%') ++percents;
  }
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '%' && text[i + 1] == '%') {
      ++pairs;
      i += 2;
    } else {
      ++i;
    }
  }
  return percents - pairs;
}

namespace detail {

void OpenList(std::string& out, const Spec& spec, std::string_view typeName) {
  // %#v writes Go-syntax composites, TypeName{a, b}; other verbs write [a b].
  if (spec.sharp && spec.verb == 'v') {
    out += typeName;
    out += '{';
  } else {
    out += '[';
  }
}

void ListSeparator(std::string& out, const Spec& spec) {
  out += (spec.sharp && spec.verb == 'v') ? ", " : " ";
}

void CloseList(std::string& out, const Spec& spec) {
  out += (spec.sharp && spec.verb == 'v') ? '}' : ']';
}

void OpenMap(std::string& out, const Spec& spec, std::string_view typeName) {
  // %#v opens with TypeName{ and other verbs with map[; CloseMap closes with the matching bracket.
  if (spec.sharp && spec.verb == 'v') {
    out += typeName;
    out += '{';
  } else {
    out += "map[";
  }
}

void MapKeyValueSeparator(std::string& out, const Spec&) {
  out += ':';
}

void CloseMap(std::string& out, const Spec& spec) {
  out += (spec.sharp && spec.verb == 'v') ? '}' : ']';
}

void FormatNilPointer(std::string& out, const Spec& spec, std::string_view typeName) {
  // %#v gives (TypeName)(nil); verbs other than v and s give %!verb(TypeName=<nil>).
  if (spec.sharp && spec.verb == 'v') {
    out += '(';
    out += typeName;
    out += ")(nil)";
  } else if (spec.verb == 'v' || spec.verb == 's') {
    // Go prints "<nil>" for a nil pointer under %v; %s gives the same note
    // rather than a bad-verb text, which reads better in messages.
    pad(out, spec, "<nil>");
  } else {
    out += "%!";
    out += spec.verb;
    out += "(";
    out += typeName;
    out += "=<nil>)";
  }
}

}  // namespace detail

}  // namespace tarn::text
