// Decompression of HTTP answer bodies. The request helper asks for "gzip"
// and "deflate" and decompresses answers itself, so it can log the sizes and
// keep the bytes as received when they turn out not to be compressed.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/types/byte_sink.h"

namespace tarn::http {

// The failure of a body that inflates beyond its limit ("%s" names the
// limit, as FormatSize gives it).
extern const tarn::Error TooLarge;

// When a decompression must end; past it the call fails with an error
// that matches the 408 status error ("error.http.request.timeout").
using Deadline = std::chrono::steady_clock::time_point;

// Decompresses a body as it arrives, piece by piece: "gzip" (several
// members read in turn) or "deflate" (zlib-wrapped, or raw deflate as some
// servers send it, told apart by the first two bytes). What a piece
// inflates to goes to `out` in pieces of at most 16 KiB. A "gzip" body
// without the gzip magic is passed on unchanged, as Gunzip's callers keep
// such a body as it came.
class Inflater {
 public:
  using Output = ByteSink;
  explicit Inflater(bool gzip);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  [[nodiscard]] Err Feed(std::string_view in, const Output& out);
  // Whether the stream has ended where a stream may end.
  bool Complete() const { return passThrough_ || (ended_ && pending_.empty()); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool gzip_;
  bool started_ = false;
  bool ended_ = false;
  bool passThrough_ = false;
  // The first byte of a deflate body, until the second one tells its form.
  std::string pending_;
};

// Decompresses a gzip stream (several members are concatenated). The output
// never grows beyond `limit` bytes: the inflation stops as soon as it would
// and fails with TooLarge, so a small bomb cannot take the memory.
Result<std::string> Gunzip(std::string_view data, size_t limit = SIZE_MAX, Deadline deadline = Deadline::max());
// Decompresses a "deflate" body: zlib-wrapped, or raw deflate as some
// servers send it. The same limit applies.
Result<std::string> Inflate(std::string_view data, size_t limit = SIZE_MAX, Deadline deadline = Deadline::max());
// Whether `data` starts with the gzip magic.
bool IsGzip(std::string_view data);
// Compresses a text given in pieces as one gzip member; the compressed
// bytes go to `out` as they are made.
class Deflater {
 public:
  explicit Deflater(ByteSink out);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  [[nodiscard]] Err Write(std::string_view in);
  // Ends the member; nothing may be written after.
  [[nodiscard]] Err Finish();

 private:
  [[nodiscard]] Err run(std::string_view in, int flush);
  struct State;
  std::unique_ptr<State> state_;
  ByteSink out_;
};

// Compresses `data` as one gzip member.
Result<std::string> Gzip(std::string_view data);
// A valid gzip member that inflates to `size` bytes of spaces (rounded up to
// whole MiB), about a thousandth of that compressed: a "gzip bomb" for
// tests and benchmarks. Made from one compressed MiB repeated, so 3 GiB
// cost milliseconds rather than a pass of the compressor.
Result<std::string> GzipBomb(uint64_t size);

}  // namespace tarn::http
