// UUID generation and text forms.
#include "core/types/uuid.h"
#include "core/text/ascii.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/text/format.h"

namespace tarn {

namespace {

// Shared error for any misplaced dash or non-hex digit in the canonical, braced, URN or 32-digit
// forms.
[[nodiscard]] Err invalidFormat() {
  return NewPlain("invalid UUID format");
}

}  // namespace

Uuid Uuid::New() {
  Bytes b{};
  // RAND_bytes returns 1 only when all 16 bytes were filled from the cryptographic source.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without a working random source no identifier can be trusted.
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  // Keeps the low nibble and sets the high nibble to 4, which Version() reads back as bytes_[6] >>
  // 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits to binary 10, e.g. 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

Result<Uuid> Uuid::Parse(std::string_view s) {
  Bytes b{};
  // The length alone picks the form: the braced and URN forms are trimmed to their 36-character
  // core and fall through to the dashed parse below.
  switch (s.size()) {
    case 36:  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
      break;
    case 38:  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
      if (s.front() != '{' || s.back() != '}') return invalidFormat();
      s = s.substr(1, 36);
      break;
    case 45:  // urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
      // A case-insensitive match, so "URN:UUID:" is accepted too.
      if (!ascii::EqualFold(s.substr(0, 9), "urn:uuid:")) {
        return NewPlain(text::Sprintf("invalid urn prefix: %q", s.substr(0, 9)));
      }
      s = s.substr(9);
      break;
    case 32: {  // xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
      for (size_t i = 0; i < 16; ++i) {
        const int hi = ascii::HexValue(s[2 * i]);
        const int lo = ascii::HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return invalidFormat();
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return Uuid(b);
    }
    default:
      return NewPlain(text::Sprintf("invalid UUID length: %d", s.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return invalidFormat();
  // Position of each byte's first hex digit, skipping the dashes at 8, 13, 18 and 23; byte 4, for
  // example, starts at 9.
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = ascii::HexValue(s[kOffsets[i]]);
    const int lo = ascii::HexValue(s[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return invalidFormat();
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 0xF];
  }
  return out;
}

void FormatValue(std::string& out, const text::Spec& spec, const Uuid& id) {
  // Writes e.g. "uuid.UUID{0x6b, 0xa7, ...}", one %#x item per byte.
  if (spec.verb == 'v' && spec.sharp) {
    out += "uuid.UUID{";
    for (size_t i = 0; i < 16; ++i) {
      if (i > 0) out += ", ";
      out += text::Sprintf("%#x", id.bytes()[i]);
    }
    out += '}';
    return;
  }
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    // These verbs format the canonical text as a string, so %q quotes it and %x hex-encodes its
    // characters.
    case 'X': {
      const std::string s = id.String();
      text::Arg(s).Format(out, spec);
      return;
    }
    default:
      text::BadVerb(out, spec, text::Arg(id));
      return;
  }
}

std::string_view GoTypeName(const Uuid*) {
  return "uuid.UUID";
}

}  // namespace tarn
