// Validation runs nlohmann/json's SAX parser over the text (strict, with a
// depth guard); navigation then scans the validated text directly, which is
// what lets number literals and raw members survive byte for byte.
#include "core/json/reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/text/utf8.h"

#include "core/text/format.h"
#include "core/types/duration.h"
#include "core/types/time.h"

namespace tarn::json {

namespace {

using nlohmann::json;

// Accepts every event and only keeps the nesting depth in check: nothing is
// built, so validation allocates nothing that grows with the input.
class ValidatingSax final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    failed = true;
    errorPosition = position;
    errorText = JSONParserText(ex.what());
    return false;
  }

  bool failed = false;
  bool tooDeep = false;
  size_t errorPosition = 0;
  std::string errorText;

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view t, size_t pos) {
  while (pos < t.size() && isSpace(t[pos])) ++pos;
  return pos;
}

// What the validator reads of a text. nlohmann's lexer keeps every byte of
// white space before a bracket, brace, colon or comma for its error
// messages, so a long run of white space would cost its size a second
// time. This iterator passes on the first byte of a run longer than
// kLongRun outside string literals and steps over the rest; the cuts it
// makes map the validator's offsets back to the text.
class SpaceSqueezingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  static constexpr size_t kLongRun = 4096;
  struct Cut {
    size_t after;    // offsets read from here on...
    size_t removed;  // ...are this much further on in the text
  };

  SpaceSqueezingIterator(const char* at, const char* end, std::vector<Cut>* cuts) : at_(at), end_(end), cuts_(cuts) {}

  reference operator*() const { return *at_; }
  SpaceSqueezingIterator& operator++() {
    advance();
    return *this;
  }
  SpaceSqueezingIterator operator++(int) {
    SpaceSqueezingIterator before = *this;
    advance();
    return before;
  }
  bool operator==(const SpaceSqueezingIterator& other) const { return at_ == other.at_; }

  // The offset in the text of the offset `at` of what was read.
  static size_t Original(const std::vector<Cut>& cuts, size_t at) {
    size_t shift = 0;
    for (const Cut& cut : cuts) {
      if (cut.after > at) break;
      shift = cut.removed;
    }
    return at + shift;
  }

 private:
  void advance() {
    const char c = *at_++;
    ++read_;
    const bool wasSpace = inSpace_;
    inSpace_ = false;
    if (escaped_) {
      escaped_ = false;
    } else if (inString_) {
      if (c == '\\') escaped_ = true;
      if (c == '"') inString_ = false;
    } else if (c == '"') {
      inString_ = true;
    } else if (isSpace(c)) {
      inSpace_ = true;
      if (wasSpace) return;
      const char* runEnd = at_;
      while (runEnd != end_ && static_cast<size_t>(runEnd - at_) < kLongRun && isSpace(*runEnd)) ++runEnd;
      if (static_cast<size_t>(runEnd - at_) < kLongRun) return;
      while (runEnd != end_ && isSpace(*runEnd)) ++runEnd;
      removed_ += static_cast<size_t>(runEnd - at_);
      cuts_->push_back({read_, removed_});
      at_ = runEnd;
    }
  }

  const char* at_;
  const char* end_;
  std::vector<Cut>* cuts_;
  size_t read_ = 0;
  size_t removed_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool inSpace_ = false;
};

// The end of the string literal whose opening quote is at `pos` (one past
// the closing quote).
size_t stringEnd(std::string_view t, size_t pos) {
  ++pos;
  while (pos < t.size()) {
    char c = t[pos];
    if (c == '\\') {
      pos += 2;
    } else if (c == '"') {
      return pos + 1;
    } else {
      ++pos;
    }
  }
  return t.size();
}

// The end of the value starting at `pos` in validated text. Containers are
// skipped by counting brackets, so no recursion is needed.
size_t valueEnd(std::string_view t, size_t pos) {
  if (pos >= t.size()) return pos;
  char c = t[pos];
  if (c == '"') return stringEnd(t, pos);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (pos < t.size()) {
      c = t[pos];
      if (c == '"') {
        pos = stringEnd(t, pos);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return pos;
  }
  // true, false, null or a number: up to the next delimiter.
  while (pos < t.size()) {
    c = t[pos];
    if (c == ',' || c == '}' || c == ']' || isSpace(c)) break;
    ++pos;
  }
  return pos;
}

Kind kindOf(char c) {
  switch (c) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      return Kind::Number;
  }
}

uint32_t hex4(std::string_view t, size_t pos) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && pos + i < t.size(); ++i) {
    char c = t[pos + i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    }
  }
  return v;
}

// Decodes a validated string literal (with its quotes).
std::string decodeString(std::string_view lit) {
  std::string out;
  if (lit.size() < 2) return out;
  std::string_view body = lit.substr(1, lit.size() - 2);
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    // The text up to the next escape, as it is.
    const size_t slash = body.find('\\', i);
    out.append(body.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash;
    if (++i >= body.size()) break;
    switch (body[i]) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4(body, i + 1);
        i += 4;
        // The validator only lets complete surrogate pairs through.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < body.size() && body.substr(i + 1, 2) == "\\u") {
          uint32_t lo = hex4(body, i + 3);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        text::AppendUTF8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out += body[i];
        break;
    }
  }
  return out;
}

// Compacts validated JSON text, escaping what the writer escapes.
void compactInto(std::string& out, std::string_view t) {
  out.reserve(out.size() + t.size());
  bool inString = false;
  size_t i = 0;
  while (i < t.size()) {
    // The bytes that stay as they are go in runs.
    size_t run = i;
    if (inString) {
      while (run < t.size() && t[run] != '\\' && t[run] != '"' && t[run] != '<' && t[run] != '>' && t[run] != '&' &&
             t[run] != '\xE2') {
        ++run;
      }
    } else {
      while (run < t.size() && !isSpace(t[run]) && t[run] != '"') ++run;
    }
    out.append(t.substr(i, run - i));
    i = run;
    if (i == t.size()) break;
    const char c = t[i];
    if (!inString) {
      // White space goes; a quote opens a string.
      if (c == '"') {
        inString = true;
        out += c;
      }
      ++i;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < t.size()) out += t[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:  // '\xE2'
        if (i + 2 < t.size() && t[i + 1] == '\x80' && (t[i + 2] == '\xA8' || t[i + 2] == '\xA9')) {
          out += t[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
    ++i;
  }
}

// Where nesting first goes past the limit, for the error text.
size_t depthOffset(std::string_view t) {
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      i = stringEnd(t, i) - 1;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return t.size();
}

// A quick check of the common case: true only when `text` is certainly
// JSON that the validator accepts (one value, white space around it,
// nesting within kMaxDepth). What it is unsure of (a number with an
// exponent or of many digits, which may overflow; a surrogate escape; a
// byte order mark; anything that is not JSON) goes to the validator, which
// decides and words the fault. Accepting a strict subset of what the
// validator accepts, it lets valid texts skip the validator's per-byte
// cost (most of a record's reading).
class QuickCheck {
 public:
  explicit QuickCheck(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool Valid() {
    int depth = 0;
    std::array<unsigned char, kMaxDepth> open{};  // '{' or '[' per level
    for (;;) {
      // A value is due.
      space();
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return false;
        open[static_cast<size_t>(depth++)] = c;
        ++p_;
        space();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth;
        } else if (c == '{' && !key()) {
          return false;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: a comma, a closing bracket or the end.
      for (;;) {
        space();
        if (depth == 0) return p_ == end_;
        if (p_ == end_) return false;
        const unsigned char inside = open[static_cast<size_t>(depth - 1)];
        if (*p_ == ',') {
          ++p_;
          if (inside == '{' && !(space(), key())) return false;
          break;
        }
        if (*p_ != (inside == '{' ? '}' : ']')) return false;
        ++p_;
        --depth;
      }
    }
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A member's name and its colon.
  bool key() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const unsigned char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }

  bool number() {
    const unsigned char* from = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    // An exponent, or digits enough to pass a double's range: the
    // validator judges the overflow.
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return p_ - from < 300;
  }

  // A string from its opening quote: escapes, and UTF-8 as RFC 3629 has it.
  bool string() {
    ++p_;
    while (p_ != end_) {
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8()) {
        return false;
      }
    }
    return false;
  }

  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 6) return false;
    unsigned cp = 0;
    for (int i = 2; i < 6; ++i) {
      const unsigned char h = p_[i];
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      cp = cp * 16 + static_cast<unsigned>(d);
    }
    // Surrogates come in pairs, which the validator checks.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    p_ += 6;
    return true;
  }

  bool utf8() {
    const unsigned char c = *p_;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end_ - p_) < n || p_[1] < lo || p_[1] > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += n;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// nlohmann's message without its "[json.exception...] parse error at line
// L, column C: " prefix.
std::string parserDetail(const std::string& what) {
  auto pos = what.find(": ");
  if (what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) return what.substr(pos + 2);
  return what;
}

bool equalFoldByte(std::string_view a, size_t& i, char b) {
  // `b` is ASCII; `a` at `i` may be ASCII or one of the two non-ASCII
  // letters that fold to ASCII.
  unsigned char c = static_cast<unsigned char>(a[i]);
  auto lower = [](unsigned char x) { return (x >= 'A' && x <= 'Z') ? static_cast<unsigned char>(x + 32) : x; };
  unsigned char lb = lower(static_cast<unsigned char>(b));
  if (c < 0x80) {
    ++i;
    return lower(c) == lb;
  }
  // U+212A KELVIN SIGN (E2 84 AA) folds to 'k'; U+017F LATIN SMALL LETTER
  // LONG S (C5 BF) folds to 's'.
  if (lb == 'k' && a.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return true;
  }
  if (lb == 's' && a.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return true;
  }
  return false;
}

}  // namespace

// Builds values over validated text; a friend of Value.
class Scanner {
 public:
  static Value make(std::string_view t, size_t pos) {
    size_t end = valueEnd(t, pos);
    return Value(kindOf(t[pos]), t.substr(pos, end - pos));
  }
};

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Absent:
      return "absent";
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Callers compare a member name against a field name; fold whichever is
  // not pure ASCII as `a`.
  bool bAscii = true;
  for (char c : b) bAscii = bAscii && static_cast<unsigned char>(c) < 0x80;
  if (!bAscii) {
    bool aAscii = true;
    for (char c : a) aAscii = aAscii && static_cast<unsigned char>(c) < 0x80;
    if (!aAscii) return a == b;
    std::swap(a, b);
  }
  size_t i = 0;
  for (char c : b) {
    if (i >= a.size() || !equalFoldByte(a, i, c)) return false;
  }
  return i == a.size();
}

[[nodiscard]] Err SyntaxError(std::string_view message, size_t offset) {
  return NewPlain(text::Sprintf("%s (at offset %d)", message, offset), "SyntaxError");
}

[[nodiscard]] Err TypeError(std::string_view what, std::string_view field, std::string_view type) {
  if (field.empty()) {
    return NewPlain(text::Sprintf("json: cannot unmarshal %s into value of type %s", what, type), "UnmarshalTypeError");
  }
  return NewPlain(text::Sprintf("json: cannot unmarshal %s into field %s of type %s", what, field, type),
                  "UnmarshalTypeError");
}

[[nodiscard]] Err TypeError(const Value& v, std::string_view field, std::string_view type) {
  return TypeError(KindName(v.kind()), field, type);
}

Result<Value> Parse(std::string_view text) {
  // nlohmann takes a NUL byte for the end of the input, which would let
  // "1\0garbage" through; no valid document holds one.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return SyntaxError("invalid character '\\x00' in JSON text", nul);
  }
  if (QuickCheck(text).Valid()) return Scanner::make(text, skipSpace(text, 0));
  std::vector<SpaceSqueezingIterator::Cut> cuts;
  const SpaceSqueezingIterator first(text.data(), text.data() + text.size(), &cuts);
  const SpaceSqueezingIterator last(text.data() + text.size(), text.data() + text.size(), &cuts);
  ValidatingSax sax;
  bool ok = false;
  try {
    ok = json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return NewPlain(JSONParserText(e.what()), "SyntaxError");
  }
  if (!ok) {
    if (sax.tooDeep) return SyntaxError("exceeded max depth", depthOffset(text));
    // A text that stops inside a value (an open string, "tru", "1.") is as
    // truncated as one that stops between values: the parser counts the end
    // of the input as one more character read.
    const size_t read = cuts.empty() ? text.size() : text.size() - cuts.back().removed;
    bool atEnd = sax.errorPosition > read;
    if (atEnd || sax.errorText.find("unexpected end of input") != std::string::npos) {
      return NewPlain("unexpected end of JSON input", "SyntaxError");
    }
    return SyntaxError(parserDetail(sax.errorText), SpaceSqueezingIterator::Original(cuts, sax.errorPosition));
  }
  // nlohmann skips a byte order mark at the very start; so do we.
  size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  start = skipSpace(text, start);
  return Scanner::make(text, start);
}

bool Valid(std::string_view text) {
  return !Parse(text).err;
}

Result<std::string> Compact(std::string_view text) {
  auto [v, err] = Parse(text);
  if (err) return err;
  return v.Compact();
}

bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.IsObject()) {
    if (a.Size() != b.Size()) return false;
    bool same = true;
    a.ForEachMember([&](const std::string& name, const Value& v) {
      same = Same(v, b.FindExact(name));
      return same;
    });
    return same;
  }
  if (a.IsArray()) {
    const auto x = a.Elements();
    const auto y = b.Elements();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Same(x[i], y[i])) return false;
    }
    return true;
  }
  return a.Compact() == b.Compact();
}

bool Same(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto x = Parse(a);
  auto y = Parse(b);
  return !x.err && !y.err && Same(x.value, y.value);
}

std::string Value::Compact() const {
  std::string out;
  compactInto(out, raw_);
  return out;
}

std::string Value::AsString() const {
  if (kind_ != Kind::String) return {};
  return decodeString(raw_);
}

void Value::ForEachMember(const std::function<bool(const std::string&, const Value&)>& fn) const {
  if (kind_ != Kind::Object) return;
  std::string_view t = raw_;
  size_t pos = skipSpace(t, 1);
  while (pos < t.size() && t[pos] == '"') {
    size_t keyEnd = stringEnd(t, pos);
    std::string name = decodeString(t.substr(pos, keyEnd - pos));
    pos = skipSpace(t, keyEnd);
    pos = skipSpace(t, pos + 1);  // ':'
    Value v = Scanner::make(t, pos);
    pos = skipSpace(t, pos + v.raw_.size());
    if (!fn(name, v)) return;
    if (pos < t.size() && t[pos] == ',') pos = skipSpace(t, pos + 1);
  }
}

std::vector<std::pair<std::string, Value>> Value::Members() const {
  std::vector<std::pair<std::string, Value>> out;
  ForEachMember([&](const std::string& name, const Value& v) {
    out.emplace_back(name, v);
    return true;
  });
  return out;
}

Value Value::Find(std::string_view name) const {
  Value found;
  ForEachMember([&](const std::string& key, const Value& v) {
    if (key == name || EqualFold(key, name)) found = v;
    return true;
  });
  return found;
}

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name || EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

Value Value::FindExact(std::string_view name) const {
  Value found;
  ForEachMember([&](const std::string& key, const Value& v) {
    if (key == name) found = v;
    return true;
  });
  return found;
}

void Value::ForEachElement(const std::function<bool(const Value&)>& fn) const {
  if (kind_ != Kind::Array) return;
  std::string_view t = raw_;
  size_t pos = skipSpace(t, 1);
  while (pos < t.size() && t[pos] != ']') {
    Value v = Scanner::make(t, pos);
    pos = skipSpace(t, pos + v.raw_.size());
    if (!fn(v)) return;
    if (pos < t.size() && t[pos] == ',') pos = skipSpace(t, pos + 1);
  }
}

std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  ForEachElement([&](const Value& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

size_t Value::Size() const {
  size_t n = 0;
  if (kind_ == Kind::Array) {
    ForEachElement([&](const Value&) { return ++n, true; });
  } else if (kind_ == Kind::Object) {
    ForEachMember([&](const std::string&, const Value&) { return ++n, true; });
  }
  return n;
}

// ---- typed reading ----

[[nodiscard]] Err ReadString(const Value& v, std::string& out, std::string_view field) {
  if (!v.HasValue()) return nullptr;
  if (!v.IsString()) return TypeError(v, field, "string");
  out = v.AsString();
  return nullptr;
}

[[nodiscard]] Err ReadBool(const Value& v, bool& out, std::string_view field) {
  if (!v.HasValue()) return nullptr;
  if (!v.IsBool()) return TypeError(v, field, "bool");
  out = v.AsBool();
  return nullptr;
}

namespace {
template <typename T>
[[nodiscard]] Err readInteger(const Value& v, T& out, std::string_view field, std::string_view type) {
  if (!v.HasValue()) return nullptr;
  if (!v.IsNumber()) return TypeError(v, field, type);
  std::string_view lit = v.NumberText();
  T value{};
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  if (ec != std::errc() || end != lit.data() + lit.size()) {
    return TypeError(text::Sprintf("number %s", lit), field, type);
  }
  out = value;
  return nullptr;
}
}  // namespace

[[nodiscard]] Err ReadInt(const Value& v, int64_t& out, std::string_view field) {
  return readInteger(v, out, field, "int64");
}
[[nodiscard]] Err ReadUint(const Value& v, uint64_t& out, std::string_view field) {
  return readInteger(v, out, field, "uint64");
}
Err ReadInt32(const Value& v, int32_t& out, std::string_view field) {
  return readInteger(v, out, field, "int32");
}

[[nodiscard]] Err ReadDouble(const Value& v, double& out, std::string_view field) {
  if (!v.HasValue()) return nullptr;
  if (!v.IsNumber()) return TypeError(v, field, "float64");
  std::string_view lit = v.NumberText();
  double value = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  if (ec != std::errc() || end != lit.data() + lit.size() || !std::isfinite(value)) {
    return TypeError(text::Sprintf("number %s", lit), field, "float64");
  }
  out = value;
  return nullptr;
}

[[nodiscard]] Err ReadRaw(const Value& v, std::string& out, std::string_view) {
  if (v.IsAbsent()) return nullptr;
  out = v.Compact();
  return nullptr;
}

[[nodiscard]] Err ReadStringMap(const Value& v, std::optional<std::map<std::string, std::string>>& out,
                                std::string_view field) {
  if (v.IsAbsent()) return nullptr;
  if (v.IsNull()) {
    out.reset();
    return nullptr;
  }
  if (!v.IsObject()) return TypeError(v, field, "map[string]string");
  std::map<std::string, std::string> m = out.value_or(std::map<std::string, std::string>{});
  Err err;
  v.ForEachMember([&](const std::string& name, const Value& e) {
    if (e.IsNull()) {
      m[name] = std::string();
      return true;
    }
    if (!e.IsString()) {
      err = TypeError(e, field, "string");
      return false;
    }
    m[name] = e.AsString();
    return true;
  });
  if (err) return err;
  out = std::move(m);
  return nullptr;
}

[[nodiscard]] Err ReadStringMap(const Value& v, std::map<std::string, std::string>& out, std::string_view field) {
  std::optional<std::map<std::string, std::string>> m;
  if (v.IsObject()) m = out;
  if (Err e = ReadStringMap(v, m, field)) return e;
  if (v.IsAbsent()) return nullptr;
  out = m.value_or(std::map<std::string, std::string>{});
  return nullptr;
}

[[nodiscard]] Err ReadStringList(const Value& v, std::vector<std::string>& out, std::string_view field) {
  if (v.IsAbsent()) return nullptr;
  if (v.IsNull()) {
    out.clear();
    return nullptr;
  }
  if (!v.IsArray()) return TypeError(v, field, "[]string");
  std::vector<std::string> list;
  Err err;
  v.ForEachElement([&](const Value& e) {
    if (e.IsNull()) {
      list.push_back(std::string());
      return true;
    }
    if (!e.IsString()) {
      err = TypeError(e, field, "string");
      return false;
    }
    list.push_back(e.AsString());
    return true;
  });
  if (err) return err;
  out = std::move(list);
  return nullptr;
}

[[nodiscard]] Err ReadTime(const Value& v, Time& out, std::string_view field) {
  if (!v.HasValue()) return nullptr;
  if (!v.IsString()) return TypeError(v, field, "time.Time");
  auto [t, err] = ParseRFC3339(v.AsString());
  if (err) return err;
  out = t;
  return nullptr;
}

[[nodiscard]] Err ReadDuration(const Value& v, Duration& out, std::string_view) {
  if (v.IsAbsent()) return nullptr;
  if (v.IsNumber()) {
    double ms = 0;
    std::string_view lit = v.NumberText();
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), ms);
    double ns = ms * 1e6;
    // Out of range would be undefined in the conversion below; such a delay
    // cannot be meant.
    if (ec != std::errc() || end != lit.data() + lit.size() || !std::isfinite(ns) || ns >= 9.2233720368547758e18 ||
        ns <= -9.2233720368547758e18) {
      return NewPlain("Invalid Duration");
    }
    out = Duration(static_cast<int64_t>(ns));
    return nullptr;
  }
  if (v.IsString()) {
    auto [d, err] = ParseAnyDuration(v.AsString());
    if (err) return err;
    out = d;
    return nullptr;
  }
  return NewPlain("Invalid Duration");
}

// ---- Fields ----

Fields::Fields(const Value& object, std::string_view record) : record_(record) {
  if (object.HasValue() && !object.IsObject()) {
    err_ = TypeError(object, {}, record);
    return;
  }
  object.ForEachMember([this](const std::string& name, const Value& v) {
    members_.emplace_back(name, v);
    return true;
  });
}

Value Fields::find(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& [key, v] : members_) {
    if (key == name || EqualFold(key, name)) found = &v;
  }
  return found != nullptr ? *found : Value();
}

std::string Fields::fieldName(std::string_view name) const {
  if (record_.empty()) return std::string(name);
  return record_ + "." + std::string(name);
}

Fields& Fields::String(std::string_view name, std::string& out) {
  Fail(ReadString(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Bool(std::string_view name, bool& out) {
  Fail(ReadBool(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Int(std::string_view name, int64_t& out) {
  Fail(ReadInt(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Uint(std::string_view name, uint64_t& out) {
  Fail(ReadUint(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Int32(std::string_view name, int32_t& out) {
  Fail(ReadInt32(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Double(std::string_view name, double& out) {
  Fail(ReadDouble(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Raw(std::string_view name, std::string& out) {
  Fail(ReadRaw(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::StringMap(std::string_view name, std::optional<std::map<std::string, std::string>>& out) {
  Fail(ReadStringMap(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::StringMap(std::string_view name, std::map<std::string, std::string>& out) {
  Fail(ReadStringMap(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::StringList(std::string_view name, std::vector<std::string>& out) {
  Fail(ReadStringList(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Time(std::string_view name, tarn::Time& out) {
  Fail(ReadTime(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Duration(std::string_view name, tarn::Duration& out) {
  Fail(ReadDuration(Get(name), out, fieldName(name)));
  return *this;
}
Fields& Fields::Custom(std::string_view name, const std::function<Err(const Value&)>& fn) {
  Value v = Get(name);
  if (!v.IsAbsent()) Fail(fn(v));
  return *this;
}

Fields& Fields::Rest(RawMembers& out) {
  RawMembers rest;
  for (const auto& [name, v] : members_) {
    bool known = false;
    for (const auto& k : known_) known = known || EqualFold(k, name);
    if (!known) rest.emplace_back(name, v.Compact());
  }
  out = std::move(rest);
  return *this;
}

}  // namespace tarn::json
