// Thumbnails of video content, made by ffmpeg, and preview URLs.
#include <cstdlib>

#include "core/process/process.h"
#include "core/sync/context_logger.h"
#include "core/text/format.h"
#include "storage/internal.h"
#include "storage/media.h"
#include "storage/storage.h"
#include "storage/upload.h"

namespace tarn::storage {

namespace {
// A generic video-player icon; DEFAULT_THUMBNAIL_URL replaces it.
constexpr std::string_view kBuiltinThumbnailURL = "https://static.example.com/images/video-player-icon.png";
}  // namespace

// Reads the environment at each call. An empty value, one that fails to parse, or one without an
// http(s) scheme and a host falls back to the built-in URL.
Url DefaultThumbnailURL() {
  if (const char* env = std::getenv("DEFAULT_THUMBNAIL_URL"); env && *env) {
    auto [u, err] = Url::Parse(env);
    if (!err && (u.Scheme == "https" || u.Scheme == "http") && !u.Host.empty()) return u;
  }
  return Url::Parse(kBuiltinThumbnailURL).value;
}

std::optional<Content> Storage::GetThumbnail(const Context& ctx, const Content& content) const {
  auto logger = loggerFor(ctx).Child("storage", "getthumbnail", {{"content-type", content.Type}});
  // The prefix test is "video" without a slash, so any type starting with those letters passes.
  if (!content.Type.starts_with("video")) {
    logger.Warnf("Unsupported content type: %s, thumbnail was not computed", content.Type);
    return std::nullopt;
  }

  detail::TempDir dir;  // removed on every way out
  std::string input, shownInput;
  // Unlike GetDuration, in-memory data takes precedence over a URL here. The temporary folder is
  // created only for data, and a TempDir that was never created removes nothing on return.
  if (!content.Data.empty()) {
    logger.Debugf("Content is in memory, saving it to disk");
    if (Err err = dir.Create()) {
      detail::withError(logger, err).Errorf("Failed to create temporary folder");
      return std::nullopt;
    }
    logger.Debugf("Temporary folder created: %s", dir.path().string());
    auto path = dir.path() / ("video" + detail::videoExtension(logger, content.Type));
    if (Err err = detail::writeFile(path, content.Data)) {
      detail::withError(logger, err).Errorf("Failed to save content to %s", path.string());
      return std::nullopt;
    }
    logger.Debugf("Wrote %d bytes content to %s", content.Data.size(), path.string());
    input = shownInput = path.string();
  } else if (!content.URL) {
    logger.Errorf("No content to get thumbnail from");
    return std::nullopt;
  } else {
    if (!detail::isFetchableURL(*content.URL)) {
      logger.Errorf("Refusing to fetch %s: only http and https URLs are processed", *content.URL);
      return std::nullopt;
    }
    logger.Debugf("Content is a URL, no need to download it");
    input = content.URL->String();
    shownInput = content.URL->Redacted();
  }

  logger.Debugf("Executing ffmpeg");
  // The arguments are built twice: once with the redacted input for the log line, and once with
  // the real input for the run. They ask for errors only on stderr, the first video frame scaled
  // to 240 pixels wide with the height keeping the aspect ratio, no audio, and one MJPEG image
  // written to stdout.
  auto args = [](const std::string& in) {
    return std::vector<std::string>{"-hide_banner", "-v",           "error", "-y", "-i",    in, "-vframes", "1",
                                    "-filter:v",    "scale=240:-1", "-an",   "-f", "mjpeg", "-"};
  };
  logger.Debugf("Executing: %s", process::CommandLine(detail::kFfmpegPath, args(shownInput)));
  process::Options opts;
  opts.timeout = detail::kProgramTimeout;
  opts.environment = detail::ProgramEnvironment();
  auto run = process::Run(detail::kFfmpegPath, args(input), opts);
  switch (run.failure) {
    case process::Failure::StdoutPipe:
      detail::withError(logger, run.error).Errorf("Failed to attach stdout pipe");
      return std::nullopt;
    case process::Failure::StderrPipe:
      detail::withError(logger, run.error).Errorf("Failed to attach stderr pipe");
      return std::nullopt;
    case process::Failure::Start:
      detail::withError(logger, run.error).Errorf("Error while executing");
      return std::nullopt;
    // Only the wait failure logs the collected stderr, at debug level and again as an error.
    case process::Failure::Wait:
      detail::withError(logger, run.error).Errorf("Failed to execute ffmpeg");
      if (!run.stderrText.empty()) {
        logger.Debugf("ffmpeg results: %s", run.stderrText);
        logger.Errorf("ffmpeg errors: %s", run.stderrText);
      }
      return std::nullopt;
    case process::Failure::None:
      break;
  }
  // After a successful run, stderr is kept at debug level only.
  if (!run.stderrText.empty()) logger.Debugf("ffmpeg results: %s", run.stderrText);

  Content thumb;
  thumb.Type = "image/jpeg";
  thumb.Name = "upload-thumbnail.jpg";
  // The image bytes are the whole of stdout, and Length is their count; a run that exits cleanly
  // with no output still gives a content of length 0.
  thumb.Length = static_cast<int64_t>(run.stdoutText.size());
  thumb.Data = std::move(run.stdoutText);
  return thumb;
}

std::optional<Url> Storage::GetThumbnailURL(const Context& ctx, const Content& content,
                                            std::string_view ownerID) const {
  auto logger = loggerFor(ctx).Child("storage", "getpreviewurl",
                                     {{"owner", std::string(ownerID)}, {"content-type", content.Type}});
  // An image is its own preview; when it has no URL the result is none.
  if (content.Type.starts_with("image")) return content.URL;
  if (content.Type.starts_with("video")) {
    if (auto thumb = GetThumbnail(ctx, content)) {
      logger.Debugf("Got thumbnail %s (%d bytes, %s), uploading it", thumb->Name, thumb->Length, thumb->Type);
      // The thumbnail goes through this storage's own upload path with default-constructed
      // options. A failure drops any URL that came with it, and both a failure and an empty URL
      // fall through to the default thumbnail URL.
      auto [url, err] = Upload(ctx, *thumb, ownerID, UploadOptions{});
      if (err) {
        detail::withError(logger, err).Errorf("Failed to upload thumbnail to storage");
      } else if (url) {
        logger.Debugf("Thumbnail uploaded to storage at %s", *url);
        return url;
      }
    }
    logger.Debugf("No thumbmail was available, using default");
    return DefaultThumbnailURL();
  }
  logger.Warnf("Unsupported content type: %s, nothing was done", content.Type);
  return std::nullopt;
}

}  // namespace tarn::storage
