// A spool: bytes kept in an unnamed temporary file while they are made, to
// be read back once, in order, when they are complete. It lets a program
// assemble a large output from parts made side by side, with the memory of
// a buffer. The file has no name (O_TMPFILE, else removed as soon as it is
// made) and disappears with the spool, whatever ends the process.
//
// Thread-safety: a Spool belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/fs/fd.h"
#include "core/types/byte_sink.h"

namespace tarn::fs {

class Spool {
 public:
  Spool() = default;
  Spool(Spool&&) noexcept = default;
  Spool& operator=(Spool&&) noexcept = default;

  // Adds bytes at the end. The file is made in $TMPDIR (else /tmp) at the
  // first bytes that do not fit the buffer.
  [[nodiscard]] Err Append(std::string_view bytes);
  // Forgets every byte.
  [[nodiscard]] Err Clear();
  // Gives every byte in order to `out`, in pieces of at most 64 KiB.
  [[nodiscard]] Err ReadTo(const ByteSink& out);
  // Copies up to `n` bytes from offset `at` into `into`; gives how many
  // (0 at the end). The spool may be read this way any number of times.
  Result<size_t> ReadAt(uint64_t at, char* into, size_t n) const;
  // Copies exactly `n` bytes from offset `at`; fails when the spool ends
  // first.
  [[nodiscard]] Err ReadExactly(uint64_t at, void* into, size_t n) const;
  uint64_t Size() const { return size_; }

 private:
  [[nodiscard]] Err flush();
  Fd fd_;
  std::string buffer_;
  uint64_t size_ = 0;
};

// A scratch area: a run of bytes, all zero at first, read and written in
// place at any offset, held in memory up to `memoryLimit` bytes and in an
// unnamed temporary file (made as a spool's is) beyond that. It lets a
// program keep a table that grows with its input without its memory
// growing too.
//
// Thread-safety: a Scratch belongs to one thread at a time.
class Scratch {
 public:
  explicit Scratch(uint64_t memoryLimit) : memoryLimit_(memoryLimit) {}
  Scratch(Scratch&&) noexcept = default;
  Scratch& operator=(Scratch&&) noexcept = default;

  // Forgets every byte and makes the area `size` zero bytes long.
  [[nodiscard]] Err Reset(uint64_t size);
  // Copies `n` bytes from offset `at` into `into`; the range must lie in
  // the area.
  [[nodiscard]] Err Read(uint64_t at, void* into, size_t n) const;
  // Writes `n` bytes at offset `at`; the range must lie in the area.
  [[nodiscard]] Err Write(uint64_t at, const void* from, size_t n);
  uint64_t Size() const { return size_; }
  // Whether the bytes are in a file.
  bool InFile() const { return static_cast<bool>(fd_); }

 private:
  uint64_t memoryLimit_;
  Fd fd_;
  std::string memory_;
  uint64_t size_ = 0;
};

}  // namespace tarn::fs
