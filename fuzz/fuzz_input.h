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

// A record's JSON text reads again, and from then on writing and reading
// are stable: nothing is lost or invented on the way. (The first read may
// complete a record, e.g. with defaults, so the first two texts may differ.)
// `mustRead`: the text must read (false for records whose writer writes
// what its reader checks, such as credentials read without a check).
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
  Record third{};
  err = read(third, again.value);
  Check(!err, "the record does not read its own JSON", again.value);
  auto last = third.MarshalJSON();
  Check(!last.err && last.value == again.value, "the record does not write the same JSON twice",
        again.value + "\n" + last.value);
}

}  // namespace tarn::fuzz
