// Byte sizes as people write them: "64MiB", "2GiB", "512k", "1000000".
//
// Units are binary (KiB, MiB, GiB, TiB, with or without the "i" and the
// "B", any letter case); a bare number counts bytes. Used by the size
// limits of answers and documents.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn {

// Parses a size; fails on a missing number, an unknown unit, zero or a size
// beyond 2^63 bytes.
Result<uint64_t> ParseSize(std::string_view text);
// The shortest exact form of a size: "64 MiB", "1 GiB", "1500 bytes".
std::string FormatSize(uint64_t bytes);

}  // namespace tarn
