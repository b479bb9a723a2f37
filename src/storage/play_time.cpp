// Play times of audio and video content, measured by mediainfo.
#include <charconv>

#include "core/process/process.h"
#include "core/sync/context_logger.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "storage/internal.h"
#include "storage/storage.h"

namespace tarn::storage {

namespace {

// A decimal integer: an optional sign and digits, nothing else.
Result<int64_t> parseInteger(std::string_view s) {
  // The sign is taken off first because from_chars into an unsigned value accepts neither sign.
  // The magnitude is then bounded per sign, so "-9223372036854775808" (magnitude 2^63) is accepted
  // and wraps to INT64_MIN, while "9223372036854775808" is out of range.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // An empty digit run (input "" or "-") or trailing characters such as "12.5" count as invalid
  // syntax, checked before the range.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return NewPlain(text::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", s));
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return NewPlain(text::Sprintf("strconv.ParseInt: parsing %q: value out of range", s));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

Duration Storage::GetDuration(const Context& ctx, const Content& content) const {
  auto logger = loggerFor(ctx).Child("storage", "getduration");
  const std::string& type = content.Type;
  if (!type.starts_with("audio/") && !type.starts_with("video/")) return Duration(0);
  // The major type, capitalised, names mediainfo's section: "video/mp4" gives "Video", and the
  // option below becomes "--output=Video;%Duration%".
  std::string kind = type.substr(0, type.find('/'));
  kind[0] = ascii::ToUpper(kind[0]);

  // A content held in memory is measured from a temporary file.
  detail::TempDir dir;
  std::string input, shownInput;
  // A URL takes precedence over in-memory data; only data needs the temporary file, and each
  // failure before the measurement falls back to one second.
  if (content.URL) {
    if (!detail::isFetchableURL(*content.URL)) {
      logger.Errorf("Refusing to fetch %s: only http and https URLs are processed", *content.URL);
      return Second;
    }
    input = content.URL->String();
    shownInput = content.URL->Redacted();
  } else if (!content.Data.empty()) {
    if (Err err = dir.Create()) {
      detail::withError(logger, err).Errorf("Failed to create temporary folder");
      return Second;
    }
    auto path = dir.path() / ("media" + detail::videoExtension(logger, type));
    if (Err err = detail::writeFile(path, content.Data)) {
      detail::withError(logger, err).Errorf("Failed to save content to %s", path.string());
      return Second;
    }
    input = shownInput = path.string();
  } else {
    logger.Errorf("No content to get duration from");
    return Second;
  }

  std::string output = text::Sprintf("--output=%s;%%Duration%%", kind);
  // The logged command line carries the redacted URL, while the real one goes to the program.
  logger.Debugf("Executing: %s", process::CommandLine(detail::kMediainfoPath, {output, shownInput}));
  process::Options opts;
  opts.timeout = detail::kProgramTimeout;
  opts.environment = detail::ProgramEnvironment();
  auto run = process::Run(detail::kMediainfoPath, {output, input}, opts);
  switch (run.failure) {
    case process::Failure::StdoutPipe:
      detail::withError(logger, run.error).Errorf("Failed to attach stdout pipe");
      return Second;
    case process::Failure::StderrPipe:
      detail::withError(logger, run.error).Errorf("Failed to attach stderr pipe");
      return Second;
    case process::Failure::Start:
      detail::withError(logger, run.error).Errorf("Error while executing");
      detail::withError(logger, run.error).Errorf("Failed to execute mediainfo");
      return Second;
    case process::Failure::Wait:
      detail::withError(logger, run.error).Errorf("Failed to execute mediainfo");
      return Second;
    case process::Failure::None:
      break;
  }

  // Stderr is split on newlines, with a trailing carriage return dropped. Empty lines and the
  // byte-range notice are left out, and only what remains is logged as an error. The loop runs
  // while start <= size so that a last line without a newline is still seen.
  if (!run.stderrText.empty()) {
    std::string kept;
    size_t start = 0;
    while (start <= run.stderrText.size()) {
      size_t end = run.stderrText.find('\n', start);
      if (end == std::string::npos) end = run.stderrText.size();
      std::string_view line(run.stderrText.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && line.find("HTTP server doesn't seem to support byte ranges") == std::string_view::npos) {
        logger.Debugf("Adding line: \"%s\"", line);
        kept.append(line);
        kept += '\n';
      }
      start = end + 1;
    }
    if (!kept.empty()) logger.Errorf("mediainfo errors: %s", kept);
  }

  // An empty stdout gives the one-second fallback without logging a failure.
  if (run.stdoutText.empty()) return Second;
  std::string_view out = ascii::TrimSpace(run.stdoutText);
  logger.Debugf("output: %s", out);
  // The trimmed output is taken as a whole number of milliseconds; a decimal such as "1234.5"
  // fails to parse and gives the fallback.
  auto [ms, err] = parseInteger(out);
  if (err) {
    detail::withError(logger, err).Errorf("stdout does not contain any duration");
    return Second;
  }
  // Keep the conversion to nanoseconds clear of overflow.
  constexpr int64_t maxMs = INT64_MAX / 1'000'000;
  if (ms > maxMs || ms < -maxMs) {
    detail::withError(logger, NewPlain(text::Sprintf("duration %d ms out of range", ms)))
        .Errorf("stdout does not contain any duration");
    return Second;
  }
  return Duration(ms * 1'000'000);
}

}  // namespace tarn::storage
