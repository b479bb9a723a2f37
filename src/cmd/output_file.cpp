// Writing a backup or a snapshot to a file.
//
// A regular (or new) file is written through a temporary file beside it,
// synced and renamed over it, and the folder is synced after the rename, so
// a failed or interrupted run never leaves a truncated file in place of a
// good one. A replaced file keeps its mode and, where the system allows it,
// its owner; a new file gets mode 0600. SIGINT, SIGTERM and SIGHUP during
// the write remove the temporary file and end the run as the signal would.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "cmd/backup.h"
#include "cmd/signal_guard.h"
#include "cmd/utils.h"
#include "core/fs/fd.h"
#include "core/fs/files.h"

namespace tarn::cmd {

namespace {

// The temporary file being written; what a signal removes.
std::atomic<const char*> pendingTemp{nullptr};

void removeTemp() {
  if (const char* temp = pendingTemp.exchange(nullptr)) ::unlink(temp);
}

// While it lives, SIGINT, SIGTERM and SIGHUP remove the temporary file
// before they end the run.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  ~TempFileGuard() { pendingTemp.store(nullptr); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  // `temp` (which must outlive the guard) exists from now on.
  void Arm(const std::string& temp) { pendingTemp.store(temp.c_str()); }
  // `temp` is gone (renamed or removed).
  void Disarm() { pendingTemp.store(nullptr); }

 private:
  EndingSignalGuard<removeTemp> signals_{SIGINT, SIGTERM, SIGHUP};
};

// Writes what a producer makes to a file descriptor, in pieces of 64 KiB,
// counting the bytes; a failed write fails with the system's error naming
// `path`.
class FileSink {
 public:
  FileSink(int fd, const std::string& path) : fd_(fd), path_(path) { buffer_.reserve(kSize); }

  ByteSink Sink() {
    return [this](std::string_view bytes) -> Err {
      written_ += bytes.size();
      if (buffer_.size() + bytes.size() > kSize) {
        if (Err e = Flush()) return e;
        if (bytes.size() >= kSize) return write(bytes);
      }
      buffer_.append(bytes);
      return nullptr;
    };
  }
  [[nodiscard]] Err Flush() {
    Err e = write(buffer_);
    buffer_.clear();
    return e;
  }
  uint64_t Written() const { return written_; }

 private:
  static constexpr size_t kSize = 64 * 1024;
  [[nodiscard]] Err write(std::string_view bytes) {
    if (int errnum = fs::WriteAll(fd_, bytes)) return FromErrno(errnum, "write", path_);
    return nullptr;
  }
  int fd_;
  const std::string& path_;
  std::string buffer_;
  uint64_t written_ = 0;
};

}  // namespace

Err WriteToDescriptor(int fd, const std::string& path, const DocumentProducer& produce, uint64_t* size) {
  FileSink sink(fd, path);
  if (Err e = produce(sink.Sink())) return e;
  if (Err e = sink.Flush()) return e;
  if (size != nullptr) *size = sink.Written();
  return nullptr;
}

namespace {

// Writes a pipe, a device or any other file that cannot be replaced.
[[nodiscard]] Err writeDirectly(const std::string& path, const std::string& target, const DocumentProducer& produce) {
  fs::Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return FromErrno(errno, "open", path);
  if (Err e = WriteToDescriptor(fd.get(), path, produce, nullptr)) return e;
  if (int errnum = fd.Close()) return FromErrno(errnum, "close", path);
  return nullptr;
}

// Rewrites an existing file in place, for a folder in which no temporary
// file can be made. Fails with `folderErr` when the file cannot be opened
// for writing either.
[[nodiscard]] Err writeInPlace(const std::string& path, const std::string& target, const DocumentProducer& produce,
                               int folderErr) {
  fs::Fd fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return FromErrno(folderErr, "open", path);
  Error(
      "Warning: no temporary file can be made beside %s (%s); writing it in place, so a failure now would leave "
      "it incomplete",
      path, FromErrno(folderErr));
  uint64_t size = 0;
  if (Err e = WriteToDescriptor(fd.get(), path, produce, &size)) return e;
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return FromErrno(errno, "truncate", path);
  if (::fsync(fd.get()) != 0) return FromErrno(errno, "sync", path);
  if (int errnum = fd.Close()) return FromErrno(errnum, "close", path);
  return nullptr;
}

}  // namespace

[[nodiscard]] Err WriteBackupFile(const std::string& path, std::string_view text, std::atomic<bool>* replaced) {
  return WriteBackupFile(
      path, [text](const ByteSink& out) { return out(text); }, replaced);
}

[[nodiscard]] Err WriteBackupFile(const std::string& path, const DocumentProducer& produce,
                                  std::atomic<bool>* replaced) {
  auto [target, lerr] = fs::FollowLinks(path);
  if (lerr) return lerr;
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return FromErrno(EISDIR, "open", path);
  auto done = [replaced](Err err) {
    if (!err && replaced != nullptr) replaced->store(true);
    return err;
  };
  if (exists && !S_ISREG(st.st_mode)) return done(writeDirectly(path, target, produce));

  const std::string dir = fs::FolderOf(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".tmp-XXXXXX";
  TempFileGuard guard;
  fs::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    const int errnum = errno;
    if (exists && (errnum == EACCES || errnum == EPERM)) return done(writeInPlace(path, target, produce, errnum));
    return FromErrno(errnum, "open", path);
  }
  guard.Arm(temp);
  auto fail = [&](int errnum, std::string_view op) {
    fd.reset();
    ::unlink(temp.c_str());
    return FromErrno(errnum, op, path);
  };
  if (exists) {
    // The replacement keeps the owner and mode of the file it replaces. Only
    // root may give a file away; anyone may keep a group they belong to.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      (void)::fchown(fd.get(), static_cast<uid_t>(-1), st.st_gid);
      if (st.st_uid != ::geteuid()) {
        Error("Warning: %s belonged to user %d; the new file belongs to you", path, static_cast<int>(st.st_uid));
      }
    }
    if (::fchmod(fd.get(), st.st_mode & 0777) != 0) return fail(errno, "chmod");
  } else if (::fchmod(fd.get(), 0600) != 0) {
    // Backups hold credentials: owner only, whatever the umask.
    return fail(errno, "chmod");
  }
  if (Err e = WriteToDescriptor(fd.get(), path, produce, nullptr)) {
    fd.reset();
    ::unlink(temp.c_str());
    return e;
  }
  if (::fsync(fd.get()) != 0) return fail(errno, "sync");
  if (int errnum = fd.Close()) return fail(errnum, "close");
  // The rename and what says it happened go together: an ending signal
  // waits until both are done (or neither).
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, &before);
  const int renamed = ::rename(temp.c_str(), target.c_str());
  const int renameErr = errno;
  if (renamed == 0) {
    guard.Disarm();
    if (replaced != nullptr) replaced->store(true);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (renamed != 0) {
    ::unlink(temp.c_str());
    return FromErrno(renameErr, "rename", path);
  }
  return fs::SyncFolder(dir);
}

}  // namespace tarn::cmd
