// A file descriptor that is closed when its owner goes.
//
//   fs::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return FromErrno(errno, "open", path);
//   ... fd.get() ...
//   if (int e = fd.Close()) return FromErrno(e, "close", path);  // a writer checks
//
// Thread-safety: one owner; the descriptor itself may be used by others
// while the owner lives.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarn::fs {

class Fd {
 public:
  Fd() = default;
  // Takes `fd` (negative: none, as a failed open gives).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now: 0, or the errno of a failed close (which,
  // after writes, may be the first word of a full disk).
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace tarn::fs
