// Decompression of HTTP answer bodies. The request helper asks for "gzip"
// and "deflate" and decompresses answers itself, so it can log the sizes and
// keep the bytes as received when they turn out not to be compressed.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::http {

// The failure of a body that inflates beyond its limit ("%s" names the
// limit, as FormatSize gives it).
extern const tarn::Error TooLarge;

// When a decompression must end; past it the call fails with an error
// that matches the 408 status error ("error.http.request.timeout").
using Deadline = std::chrono::steady_clock::time_point;

// Decompresses a gzip stream (several members are concatenated). The output
// never grows beyond `limit` bytes: the inflation stops as soon as it would
// and fails with TooLarge, so a small bomb cannot take the memory.
Result<std::string> Gunzip(std::string_view data, size_t limit = SIZE_MAX, Deadline deadline = Deadline::max());
// Decompresses a "deflate" body: zlib-wrapped, or raw deflate as some
// servers send it. The same limit applies.
Result<std::string> Inflate(std::string_view data, size_t limit = SIZE_MAX, Deadline deadline = Deadline::max());
// Whether `data` starts with the gzip magic.
bool IsGzip(std::string_view data);
// Compresses `data` as one gzip member (used by servers in tests).
Result<std::string> Gzip(std::string_view data);
// A valid gzip member that inflates to `size` bytes of spaces (rounded up to
// whole MiB), about a thousandth of that compressed: a "gzip bomb" for
// tests and benchmarks. Made from one compressed MiB repeated, so 3 GiB
// cost milliseconds rather than a pass of the compressor.
Result<std::string> GzipBomb(uint64_t size);

}  // namespace tarn::http
