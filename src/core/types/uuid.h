// UUIDs: 16 bytes, random version 4 values from the system's cryptographic
// source, and the text forms: canonical lower-case "8-4-4-4-12" on output;
// canonical, braced, URN and 32-digit forms in either case on input.
//
// Thread-safety: values; all functions are reentrant.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::text {
struct Spec;
}

namespace tarn {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // The nil UUID, all zeros.
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A new random (version 4, RFC 4122 variant) UUID. Aborts the process if
  // the cryptographic source fails, as no caller could go on safely.
  static Uuid New();
  // Parses "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{...}",
  // "urn:uuid:..." or 32 hexadecimal digits, in either case. Errors read
  // like Go's: "invalid UUID length: 5", "invalid UUID format",
  // "invalid urn prefix: \"urn:uuud:\"".
  static Result<Uuid> Parse(std::string_view text);

  constexpr bool IsNil() const {
    for (uint8_t b : bytes_) {
      if (b != 0) return false;
    }
    return true;
  }
  constexpr const Bytes& bytes() const { return bytes_; }
  // The canonical lower-case text form.
  std::string String() const;
  // The version number (4 for random ones).
  constexpr int Version() const { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// %v and %s give the text form; %#v Go's array literal form.
void FormatValue(std::string& out, const text::Spec& spec, const Uuid& id);
std::string_view GoTypeName(const Uuid*);

}  // namespace tarn

template <>
struct std::hash<tarn::Uuid> {
  size_t operator()(const tarn::Uuid& id) const noexcept {
    // The bytes are random already; fold them.
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) {
      a = (a << 8) | id.bytes()[i];
      b = (b << 8) | id.bytes()[i + 8];
    }
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
