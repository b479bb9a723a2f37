// UTF-8 encoding of code points: for the readers that turn escapes (JSON's
// \uXXXX, XML's character references) into text, and for the formatter.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::text {

// Appends `cp` (at most 0x10FFFF) as UTF-8; the caller checks that it is a
// character its format allows.
void AppendUTF8(std::string& out, uint32_t cp);

}  // namespace tarn::text
