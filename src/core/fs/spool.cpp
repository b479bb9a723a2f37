/*
 * Spool gathers appended bytes in a 64 KiB memory buffer and moves them to an unnamed temporary
 * file only once the buffer would overflow, so a small spool never touches the disk. The file
 * always holds the earliest bytes and the buffer the rest: `size_` minus the buffer's length is
 * the file's share, and every read goes to the file first, then to the buffer. Scratch is a
 * fixed-size area of zeros that lives in memory up to its memory limit and in a temporary file
 * above it. Reset must set its size before Read or Write can reach any byte. Both take their file
 * from openUnnamed.
 */
#include "core/fs/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/errors/errors.h"
#include "core/fs/files.h"
#include "core/text/format.h"

namespace tarn::fs {

namespace {

// Both the flush threshold and the piece size used when reading the file back.
constexpr size_t kBuffer = 64 * 1024;

std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<Fd> openUnnamed() {
  const std::string dir = tempFolder();
  // O_TMPFILE gives a file with no name in the folder, readable only by the user, which goes when
  // closed.
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // File systems without unnamed files: a named one, removed at once.
  std::string path = dir + "/.tarn-spool-XXXXXX";
  // mkostemp fills in the Xs of `path` in place; unlinking straight after leaves only the
  // descriptor.
  fd.reset(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return FromErrno(errno, "open", dir);
  ::unlink(path.c_str());
  return fd;
}

}  // namespace

// The file is opened on the first flush. The buffer is cleared only after all of it has been
// written at the file's current offset.
Err Spool::flush() {
  if (buffer_.empty()) return nullptr;
  if (!fd_) {
    auto [fd, err] = openUnnamed();
    if (err) return err;
    fd_ = std::move(fd);
  }
  if (int errnum = WriteAll(fd_.get(), buffer_)) return FromErrno(errnum, "write", tempFolder());
  buffer_.clear();
  return nullptr;
}

Err Spool::Append(std::string_view bytes) {
  size_ += bytes.size();
  // With 60000 bytes buffered, appending 10000 flushes the 60000 and buffers the 10000. Appending
  // 100000 exceeds the buffer even after the flush, so it is written through at once.
  if (buffer_.size() + bytes.size() > kBuffer) {
    if (Err e = flush()) return e;
    if (bytes.size() > kBuffer) {
      buffer_.assign(bytes);
      return flush();
    }
  }
  if (buffer_.capacity() < kBuffer) buffer_.reserve(kBuffer);
  buffer_.append(bytes);
  return nullptr;
}

Err Spool::Clear() {
  buffer_.clear();
  size_ = 0;
  // Clear seeks back to 0 because flush writes at the file's offset; the file stays open for
  // reuse.
  if (fd_ && (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)) {
    return FromErrno(errno, "truncate", tempFolder());
  }
  return nullptr;
}

Err Spool::ReadTo(const ByteSink& out) {
  if (fd_) {
    std::string piece(kBuffer, '\0');
    // pread from offset 0 leaves the write offset alone, so appending can go on after a read.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_.get(), piece.data(), piece.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FromErrno(errno, "read", tempFolder());
      if (n == 0) break;
      at += n;
      if (Err e = out(std::string_view(piece.data(), static_cast<size_t>(n)))) return e;
    }
  }
  return buffer_.empty() ? nullptr : out(buffer_);
}

// A single call never crosses from the file into the buffer. With 70000 bytes, 4464 of them
// buffered, reading 1000 at 65000 gives 536; the next call at 65536 reads buffer offset 0.
Result<size_t> Spool::ReadAt(uint64_t at, char* into, size_t n) const {
  // The file holds the bytes before the buffer's.
  const uint64_t inFile = size_ - buffer_.size();
  if (at < inFile) {
    for (;;) {
      const ssize_t got = ::pread(fd_.get(), into, std::min<uint64_t>(n, inFile - at), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return FromErrno(errno, "read", tempFolder());
      return static_cast<size_t>(got);
    }
  }
  if (at >= size_) return size_t{0};
  const size_t from = static_cast<size_t>(at - inFile);
  const size_t count = std::min(n, buffer_.size() - from);
  std::memcpy(into, buffer_.data() + from, count);
  return count;
}

Err Spool::ReadExactly(uint64_t at, void* into, size_t n) const {
  auto* to = static_cast<char*>(into);
  for (size_t got = 0; got < n;) {
    auto [r, err] = ReadAt(at + got, to + got, n - got);
    if (err) return err;
    if (r == 0) return NewPlain(text::Sprintf("the spool ends at %d bytes, before %d", size_, at + n));
    got += r;
  }
  return nullptr;
}

Err Scratch::Reset(uint64_t size) {
  // The size is zeroed first, so a failure leaves an empty area. An existing file is reused across
  // resets.
  size_ = 0;
  memory_.clear();
  if (size <= memoryLimit_) {
    fd_.reset();
    memory_.assign(static_cast<size_t>(size), '\0');
  } else {
    if (!fd_) {
      auto [fd, err] = openUnnamed();
      if (err) return err;
      fd_ = std::move(fd);
    }
    // Truncating to nothing first makes every byte zero (and the file
    // sparse until written).
    if (::ftruncate(fd_.get(), 0) != 0 || ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      return FromErrno(errno, "truncate", tempFolder());
    }
  }
  size_ = size;
  return nullptr;
}

Err Scratch::Read(uint64_t at, void* into, size_t n) const {
  // `n > size_ - at` is checked after `at <= size_`, so the test cannot overflow the way `at + n`
  // could.
  if (at > size_ || n > size_ - at) return NewPlain("a read past the end of a scratch area");
  if (!fd_) {
    std::memcpy(into, memory_.data() + at, n);
    return nullptr;
  }
  auto* to = static_cast<char*>(into);
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd_.get(), to + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FromErrno(errno, "read", tempFolder());
    if (r == 0) return NewPlain("a scratch file ends early");
    got += static_cast<size_t>(r);
  }
  return nullptr;
}

Err Scratch::Write(uint64_t at, const void* from, size_t n) {
  if (at > size_ || n > size_ - at) return NewPlain("a write past the end of a scratch area");
  if (!fd_) {
    std::memcpy(memory_.data() + at, from, n);
    return nullptr;
  }
  const auto* bytes = static_cast<const char*>(from);
  // pwrite may write less than asked, so the loop goes on until all `n` bytes are in place.
  for (size_t put = 0; put < n;) {
    const ssize_t w = ::pwrite(fd_.get(), bytes + put, n - put, static_cast<off_t>(at + put));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return FromErrno(errno, "write", tempFolder());
    put += static_cast<size_t>(w);
  }
  return nullptr;
}

}  // namespace tarn::fs
