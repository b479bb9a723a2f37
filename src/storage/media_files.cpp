/*
 * Supports the media helpers with a self-removing scratch directory, into which in-memory content
 * is written as a file with a fitting extension. A check keeps the external programs to http and
 * https URLs with a host. Create must succeed before the directory's path is used.
 */
#include "storage/internal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/fs/fd.h"
#include "core/fs/files.h"
#include "core/types/mime.h"

namespace tarn::storage::detail {

TempDir::~TempDir() {
  // An empty path means Create never succeeded, so there is nothing to remove; the error code
  // keeps remove_all from throwing out of the destructor.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Err TempDir::Create() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "storage-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
  // than the string's own storage.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return FromErrno(errno, "mkdtemp", pattern);
  path_ = buf.data();
  return nullptr;
}

bool isFetchableURL(const Url& url) {
  return (url.Scheme == "http" || url.Scheme == "https") && url.Opaque.empty() && !url.Host.empty();
}

[[nodiscard]] Err writeFile(const std::filesystem::path& path, std::string_view data) {
  fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return FromErrno(errno, "open", path.string());
  // The creation mask must not take away the read bits the program needs.
  ::fchmod(fd.get(), 0644);
  if (const int e = fs::WriteAll(fd.get(), data)) return FromErrno(e, "write", path.string());
  if (const int e = fd.Close()) return FromErrno(e, "close", path.string());
  return nullptr;
}

std::string videoExtension(const log::Logger& logger, std::string_view type) {
  auto [exts, err] = mime::ExtensionsByType(type);
  if (err) {
    detail::withError(logger, err).Errorf("Failed to calculate file extension for %s", type);
    return ".mp4";
  }
  if (exts.empty()) {
    logger.Warnf("%s has no known extension", type);
    return ".mp4";
  }
  return exts.front();
}

}  // namespace tarn::storage::detail
