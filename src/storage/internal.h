// Helpers shared by the storage module's sources; not part of its contract.
// The upload pipeline's stages (upload.cpp), the media helpers' programs and
// files (media_files.cpp), and failures in log records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/errors/result.h"
#include "core/json/writer.h"
#include "core/log/logger.h"
#include "core/process/process.h"
#include "core/sync/context.h"
#include "core/sync/io.h"
#include "core/types/content.h"
#include "core/types/crypto_algorithm.h"
#include "core/types/duration.h"
#include "core/types/url.h"

namespace tarn::storage {

// The name with an extension: "file" for an empty name; a name holding "."
// unchanged; else the first extension the MIME table knows for the type, or
// the fallback table's, ".bin" at last.
std::string normalizeFilename(std::string_view name, std::string_view type);
// The first 16 lower-case hexadecimal characters of the identifier's
// SHA-256 digest.
std::string hashOwnerID(std::string_view ownerID);
// Downloads `url` into `writer`; gives the answer's description (type,
// length, headers) or the failure. The caller closes the writer, with the
// failure when there is one, so that the next stage never takes a stream cut
// short for a complete one.
Result<Content> downloadStream(const Context& ctx, const log::Logger& logger, const Url& url,
                               std::string_view authorization, const Headers& headers, io::Writer& writer);
// Copies `reader` through the decryption into `writer`; AESCTR with a 16,
// 24 or 32-byte key and a zero initial counter block. The caller closes the
// writer.
[[nodiscard]] Err decryptStream(const Context& ctx, const log::Logger& logger, CryptoAlgorithm algorithm,
                                std::string_view key, io::Reader& reader, io::Writer& writer);

}  // namespace tarn::storage

namespace tarn::storage::detail {

// Logging a failure beside a message: the failure goes into the record's
// "err" field in its JSON form, the message stays as written.
inline log::Logger withError(const log::Logger& logger, const Err& err) {
  if (!err) return logger;
  std::string out;
  json::Writer w(out);
  err->WriteJSON(w);
  return logger.With("err", log::RawJSON{std::move(out)});
}

// ---- media helpers (thumbnail.cpp, play_time.cpp) ----

inline constexpr const char* kFfmpegPath = "/usr/bin/ffmpeg";
inline constexpr const char* kMediainfoPath = "/usr/bin/mediainfo";
// The programs fetch URLs themselves; nothing may hold a call forever.
// What ffmpeg and mediainfo get of the environment: the search path, the
// locale and time zone, the temporary folder and the proxy settings they
// fetch URLs through; nothing else (no password or passphrase of this
// process).
inline std::vector<std::string> ProgramEnvironment() {
  return process::EnvironmentOf({"PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "http_proxy",
                                 "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
}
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
  [[nodiscard]] Err Create();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the external programs may be given this URL: only http and https,
// so that a URL from outside cannot make them read local files or use other
// protocols (file:, concat:, pipe:, ...).
bool isFetchableURL(const Url& url);

// Writes `data` to `path` with mode 0644.
[[nodiscard]] Err writeFile(const std::filesystem::path& path, std::string_view data);

// The first extension the MIME table knows for `type`, else ".mp4", logging
// why at error or warning level.
std::string videoExtension(const log::Logger& logger, std::string_view type);

}  // namespace tarn::storage::detail
