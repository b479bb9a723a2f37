// Whole writes, links followed under the protected-symlinks rule, folder syncs.
#include "core/fs/files.h"
#include "core/fs/fd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarn::fs {

namespace {

// Counts links followed, not lookups: a chain of exactly 40 links that ends in a file still
// resolves, and only a 41st link fails with ELOOP.
constexpr int kMaxLinks = 40;  // as the kernel's own limit

// Whether the link `link` inside `folder` may be followed.
bool mayFollow(const struct stat& link, const struct stat& folder) {
  // A folder counts as shared only when it is both sticky and writable by others; in any other
  // folder every link is followed.
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int ReadAll(int fd, std::string& into, size_t limit) {
  const size_t start = into.size();
  for (;;) {
    const size_t used = into.size();
    // The string grows to at least 64 KiB and then doubles, and is sized to its full capacity so
    // that read() fills it in place; errno is saved at once, before the resize.
    if (into.capacity() == used) into.reserve(std::max<size_t>(65536, used * 2));
    into.resize(into.capacity());
    const ssize_t n = ::read(fd, into.data() + used, into.size() - used);
    const int e = errno;
    into.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (e == EINTR) continue;
      return e;
    }
    if (n == 0) return 0;
    // Only bytes appended by this call count against `limit`, not what `into` held before.
    if (into.size() - start > limit) return EFBIG;
  }
}

// For example, "a/b/c" gives "a/b", "x" gives "." and "/x" gives "/".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat link {};
    // Whatever cannot be looked at is left to the open that follows, which
    // reports it.
    if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return current;
    if (hops == kMaxLinks) return FromErrno(ELOOP, "open", path);
    struct stat folder {};
    // When the folder cannot be looked at, the link is followed and any problem is left to the
    // open.
    if (::stat(FolderOf(current).c_str(), &folder) == 0 && !mayFollow(link, folder)) {
      return NewPlain("open " + path + ": the symbolic link " + current +
                          " is not followed: it lies in a shared sticky folder and belongs to neither you nor the "
                          "folder's owner",
                      "PathError");
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof(buf));
    if (n < 0) return FromErrno(errno, "open", path);
    // readlink() truncates silently and adds no terminator, so a result that fills the whole
    // buffer may be cut short and is refused.
    if (static_cast<size_t>(n) == sizeof(buf)) return FromErrno(ENAMETOOLONG, "open", path);
    std::string target(buf, static_cast<size_t>(n));
    // A relative target is taken from the link's own folder: "/tmp/a" pointing to "b" becomes
    // "/tmp/b". A link with no slash in its path keeps the bare target, relative to the working
    // folder.
    if (!target.empty() && target.front() != '/') {
      const size_t slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
}

[[nodiscard]] Err SyncFolder(const std::string& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return FromErrno(errno, "open", dir);
  // EINVAL and ENOTSUP mean the file system cannot sync folders, so they count as success.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return FromErrno(errno, "sync", dir);
  return nullptr;
}

}  // namespace tarn::fs
