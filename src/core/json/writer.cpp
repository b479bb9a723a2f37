// The compact JSON writer. Strings are escaped the way Go's encoding/json
// does with HTML escaping on, so documents compare byte for byte with those
// the service itself writes.
#include "core/json/writer.h"

#include <charconv>
#include <cmath>

namespace tarn::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t validSequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Bounds-checked, so a sequence cut off by the end of `s` counts as invalid instead of being
  // read past.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // 0xE0 followed by a byte below 0xA0 is an overlong form; 0xED followed by 0xA0 or above
    // encodes a UTF-16 surrogate (U+D800–U+DFFF).
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 >= 0xA0) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // 0xF0 below 0x90 is overlong; 0xF4 at 0x90 or above lies beyond U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  // Lead bytes 0x80–0xC1 and 0xF5–0xFF land here.
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // The +2 covers the quotes; escapes can still grow the string.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;
  // Bytes that need no escape are copied in runs: `start` marks the first byte not yet copied, and
  // each escape first copies s[start, i).
  auto flush = [&](size_t upTo) {
    if (upTo > start) out.append(s.data() + start, upTo - start);
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendUnicodeEscape(out, c);
          break;
      }
      ++i;
      start = i;
      continue;
    }
    const size_t len = validSequence(s, i);
    if (len == 0) {
      // Invalid UTF-8 becomes U+FFFD, as Go writes it.
      flush(i);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      flush(i);
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush(s.size());
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no text for these; null keeps the document valid.
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  // Magnitudes in [1e-6, 1e21), and zero, are written in fixed notation with the shortest digits
  // that read back exactly (0.5 gives "0.5"); the rest in scientific.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  }
  std::string_view s(buf, r.ptr - buf);
  if (exp) {
    // Go writes 1e-07 as 1e-7: one leading zero of the exponent goes.
    const size_t e = s.find('e');
    // Keeps the mantissa, 'e' and sign: "1e-07" keeps "1e-" and trims "07" to "7"; "1e+21" is
    // unchanged.
    out.append(s.substr(0, e + 2));
    std::string_view digits = s.substr(e + 2);
    if (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(s);
  }
}

// After a key the value follows the colon with no comma. Otherwise each open container has a flag
// in `hasElement_`, and every element but the first gets a comma; at top level nothing is written.
// `Key` calls this too, so members are separated before their keys.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
  }
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  hasElement_.push_back(false);
}

void Writer::EndObject() {
  out_ += '}';
  if (!hasElement_.empty()) hasElement_.pop_back();
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  hasElement_.push_back(false);
}

void Writer::EndArray() {
  out_ += ']';
  if (!hasElement_.empty()) hasElement_.pop_back();
}

void Writer::Key(std::string_view name) {
  beforeValue();
  AppendString(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  // 24 bytes hold the longest 64-bit integer text, "-9223372036854775808".
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  beforeValue();
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

// The text is written as given, without checks; it must already be one JSON value.
void Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

// Members keep their order; each raw text goes out unchanged after its key.
void WriteRawMembers(Writer& w, const RawMembers& members) {
  for (const auto& [name, raw] : members) {
    w.Key(name);
    w.Raw(raw);
  }
}

}  // namespace tarn::json
