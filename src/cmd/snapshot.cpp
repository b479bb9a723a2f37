/*
 * Finds or makes a private snapshot folder and writes one new snapshot file into it.
 * WriteDefaultSnapshot takes the folder from snapshotFolder, creates each missing level with mode
 * 0700, then requires CheckPrivateFolder to pass before it names a file with snapshotStem. The
 * file is created exclusively and without following links, with a numbered suffix when the name is
 * taken. The document is then written, synced and closed, and a failure at any of these steps
 * unlinks the partial file, so a returned path always names a complete snapshot.
 */
#include "cmd/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "cmd/settings.h"
#include "core/fs/fd.h"
#include "core/fs/files.h"
#include "core/text/format.h"

namespace tarn::cmd {

namespace {

// The snapshot folder, from XDG_STATE_HOME or the home folder.
Result<std::string> snapshotFolder() {
  std::string base;
  // An XDG_STATE_HOME that is set but empty counts as unset and falls through to the home folder.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    const std::string home = HomeDirectory();
    if (home.empty()) return NewPlain("neither XDG_STATE_HOME nor the home folder is known");
    base = home + "/.local/state";
  }
  return base + "/tarn-cli/snapshots";
}

// "host-20261217T101500Z" with only plain characters of the host.
std::string snapshotStem(std::string_view host) {
  // Every byte that is not a letter, digit, '.', '-' or '_' becomes '_', so a host "a/b c" gives
  // "a_b_c" and can never add a folder level to the path.
  std::string name;
  for (char c : host) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return name + "-" + stamp;
}

}  // namespace

// Walks from `dir` up to "/" one parent at a time: "/home/u/.local/state/tarn-cli/snapshots" is
// checked, then ".../tarn-cli", and so on up to "/home" and "/".
Err CheckPrivateFolder(const std::string& dir) {
  const uid_t me = ::geteuid();
  std::string path = dir;
  while (!path.empty()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return FromErrno(errno, "lstat", path);
    if (S_ISLNK(st.st_mode)) {
      // A link is judged by what it leads to and by where it is.
      if (::stat(path.c_str(), &st) != 0) return FromErrno(errno, "stat", path);
    }
    if (!S_ISDIR(st.st_mode)) return NewPlain(text::Sprintf("%s is not a folder", path));
    if (st.st_uid != me && st.st_uid != 0) {
      return NewPlain(text::Sprintf("%s belongs to another user (uid %d)", path, st.st_uid));
    }
    // The sticky exemption holds only for root-owned folders above `dir`, so /tmp may be an
    // ancestor but never the snapshot folder itself.
    const bool sharedSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0 && path != dir;
    if ((st.st_mode & S_IWOTH) != 0 && !sharedSticky) {
      return NewPlain(text::Sprintf("anyone may write %s", path));
    }
    // Group write is refused only on `dir` itself; the folders above it may be group-writable.
    if ((st.st_mode & S_IWGRP) != 0 && path == dir) return NewPlain(text::Sprintf("its group may write %s", path));
    if (path == "/") break;
    const size_t slash = path.find_last_of('/');
    // A last slash at index 0 ("/home") makes the parent "/", which the check above ends on.
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
  return nullptr;
}

Result<std::string> WriteDefaultSnapshot(std::string_view host, const DocumentProducer& produce) {
  auto [dir, derr] = snapshotFolder();
  if (derr) return derr;
  // Each missing folder is made owner only: snapshots hold credentials.
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = dir.find('/', slash + 1);
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno, "mkdir", prefix);
  }
  if (Err e = CheckPrivateFolder(dir)) {
    return NewPlain(text::Sprintf("the snapshot folder is not private: %s", e->Text()));
  }
  const std::string stem = dir + "/" + snapshotStem(host);
  std::string path = stem + ".json";
  fs::Fd fd;
  // Two runs in the same second keep both snapshots; a name that exists,
  // whatever it is, is never opened.
  for (int n = 2; n < 1000; ++n) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Any failure other than a taken name stops at once and is reported below.
    if (fd || errno != EEXIST) break;
    path = stem + "-" + std::to_string(n) + ".json";
  }
  if (!fd) return FromErrno(errno, "open", path);
  Err err = WriteToDescriptor(fd.get(), path, produce);
  // Synced before closing, so a returned path names data that has reached the disk.
  if (!err && ::fsync(fd.get()) != 0) err = FromErrno(errno, "write", path);
  if (const int closed = fd.Close(); !err && closed != 0) err = FromErrno(closed, "write", path);
  if (err) {
    ::unlink(path.c_str());
    return err;
  }
  return path;
}

}  // namespace tarn::cmd
