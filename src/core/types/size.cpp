/*
 * Converts between byte sizes as people write them and byte counts. ParseSize trims spaces, reads
 * a decimal number and maps an optional unit to a power of 1024. FormatSize goes back to the
 * largest binary unit that divides the count exactly.
 */
#include "core/types/size.h"

#include <charconv>
#include <cstdint>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace tarn {

Result<uint64_t> ParseSize(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec == std::errc::result_out_of_range) return NewPlain(text::Sprintf("size %q is too large", text));
  if (ec != std::errc() || end == text.data()) return NewPlain(text::Sprintf("size %q has no number", text));
  std::string_view unitText(end, static_cast<size_t>(text.data() + text.size() - end));
  while (!unitText.empty() && unitText.front() == ' ') unitText.remove_prefix(1);
  const std::string unit = ascii::ToLower(unitText);
  int shift = -1;
  // The letters k, m, g and t give shifts of 10, 20, 30 and 40, so "512k" gives 512 << 10 =
  // 524288.
  if (unit.empty() || unit == "b") shift = 0;
  const char* prefixes = "kmgt";
  for (int i = 0; i < 4; ++i) {
    const std::string p(1, prefixes[i]);
    if (unit == p || unit == p + "b" || unit == p + "i" || unit == p + "ib") shift = 10 * (i + 1);
  }
  if (shift < 0) return NewPlain(text::Sprintf("size %q has an unknown unit (use KiB, MiB, GiB or TiB)", text));
  if (number == 0) return NewPlain(text::Sprintf("size %q must be more than zero", text));
  // The limit keeps the shifted result within 2^63: "8388608TiB" (2^23 << 40) passes, and one more
  // fails.
  if (number > (uint64_t{1} << (63 - shift))) return NewPlain(text::Sprintf("size %q is too large", text));
  return number << shift;
}

std::string FormatSize(uint64_t bytes) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  int unit = -1;
  uint64_t n = bytes;
  // Only exact multiples move up a unit: 1536 stays "1536 bytes", and 2^50 stops at "1024 TiB".
  while (unit < 3 && n >= 1024 && n % 1024 == 0) {
    n /= 1024;
    ++unit;
  }
  if (unit < 0) return text::Sprintf("%d bytes", bytes);
  return text::Sprintf("%d %s", n, units[unit]);
}

}  // namespace tarn
