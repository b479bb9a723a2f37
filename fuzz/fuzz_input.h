// Shared by the fuzz targets: the input as text, and a check that stops the
// run (so libFuzzer keeps the input) when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A record's JSON text read again writes the same text the second time:
// nothing is lost or invented on the way. `mustRead`: the text must read
// (false for records whose reader checks what the writer writes as held,
// such as credentials read without a check).
template <typename Record, typename Read>
void CheckJSONRoundTrip(const Record& first, Read read, bool mustRead = true) {
  auto text = first.MarshalJSON();
  if (text.err) return;
  Record second{};
  Err err = read(second, text.value);
  if (err && !mustRead) return;
  Check(!err, "the record does not read its own JSON", text.value);
  auto again = second.MarshalJSON();
  Check(!again.err, "the record read back does not write", text.value);
  Check(again.value == text.value, "the record does not write the same JSON twice", text.value + "\n" + again.value);
}

}  // namespace tarn::fuzz
