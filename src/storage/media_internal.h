// Pieces shared by the media helpers (thumbnail.cpp, duration.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "core/types/content.h"
#include "core/types/duration.h"

namespace tarn::storage::detail {

inline constexpr const char* kFfmpegPath = "/usr/bin/ffmpeg";
inline constexpr const char* kMediainfoPath = "/usr/bin/mediainfo";
// The programs fetch URLs themselves; nothing may hold a call forever.
inline constexpr Duration kProgramTimeout = Duration(5LL * 60 * 1'000'000'000);

// A fresh directory "storage-XXXXXX" in the system's temporary directory,
// removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  // Creates the directory; fails with the operating system's error.
  Err Create();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the external programs may be given this URL: only http and https,
// so that a URL from outside cannot make them read local files or use other
// protocols (file:, concat:, pipe:, ...).
bool isFetchableURL(const Url& url);

// Writes `data` to `path` with mode 0644.
Err writeFile(const std::filesystem::path& path, std::string_view data);

// The first extension the MIME table knows for `type`, else ".mp4", logging
// why at error or warning level.
std::string videoExtension(const log::Logger& logger, std::string_view type);

}  // namespace tarn::storage::detail
