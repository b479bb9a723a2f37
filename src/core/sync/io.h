// Byte streams between the stages of a content transfer.
//
// A `Reader` hands out bytes until the end of its stream; a `Writer` takes
// them. Both report failures as error values. `StringReader` serves bytes
// held in memory and `Copy` moves a whole stream from one to the other.
//
// Thread-safety: a Reader or Writer is used by one thread at a time unless
// its own type says otherwise (the pipe ends of pipe.h may be closed from
// any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::io {

// A source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until at least one byte, the end of the stream or a failure is
  // there. Gives the count of bytes put into `buf` (at most buf.size());
  // a count of 0 with no error is the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of `data` or fails.
  [[nodiscard]] virtual Err Write(std::string_view data) = 0;
};

// Serves a text held elsewhere; the text must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// A writer that appends to a string.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  [[nodiscard]] Err Write(std::string_view data) override {
    out_.append(data);
    return nullptr;
  }

 private:
  std::string& out_;
};

// A writer that hands every chunk to a function.
class FunctionWriter final : public Writer {
 public:
  explicit FunctionWriter(std::function<Err(std::string_view)> fn) : fn_(std::move(fn)) {}
  [[nodiscard]] Err Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Err(std::string_view)> fn_;
};

// A writer that discards everything.
class DiscardWriter final : public Writer {
 public:
  [[nodiscard]] Err Write(std::string_view) override { return nullptr; }
};

// Reads the whole of `src` into `dst` in chunks of `chunkSize` bytes. Gives
// the count of bytes copied; on failure, the count copied so far and the
// failure of whichever side failed first.
Result<int64_t> Copy(Writer& dst, Reader& src, size_t chunkSize = 64 * 1024);

// Reads the whole of `src` into a string.
Result<std::string> ReadAll(Reader& src);

}  // namespace tarn::io
