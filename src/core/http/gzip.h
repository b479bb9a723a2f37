// Decompression of HTTP answer bodies. The request helper asks for "gzip"
// and "deflate" and decompresses answers itself, so it can log the sizes and
// keep the bytes as received when they turn out not to be compressed.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::http {

// Decompresses a gzip stream (several members are concatenated).
Result<std::string> Gunzip(std::string_view data);
// Decompresses a "deflate" body: zlib-wrapped, or raw deflate as some
// servers send it.
Result<std::string> Inflate(std::string_view data);
// Compresses `data` as one gzip member (used by servers in tests).
Result<std::string> Gzip(std::string_view data);

}  // namespace tarn::http
