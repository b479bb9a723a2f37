// Where log records go: standard output, standard error, files, nowhere, or
// several of these. A stream owns its filter (a LevelSet), its record form
// (converter, source fields) and its buffering.
//
// Buffered streams (standard output and files unless the filter's (any, any)
// level is DEBUG) collect lines in a 4096-byte buffer, flushed when it is
// full, after every record at ERROR or above, by Flush(), when the stream
// goes away, and by a background thread every flush period. The thread
// starts with the first buffered write and stops when the stream is
// destroyed.
//
// Thread-safety: every stream serialises its writes, flushes and close with
// a lock of its own, so records never interleave.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/log/logger.h"
#include "core/types/duration.h"

namespace tarn::log {

// How a record is shaped for its destination.
enum class Converter : uint8_t {
  Bunyan,  // the plain record
  AWS,     // adds "severity" with the level's name
  GCP,     // adds "severity" as Google Cloud's number and "message"
};
// LOG_CONVERTER values: "aws"/"cloudwatch", "gcp"/"google"/"stackdriver";
// anything else (including "bunyan") is Bunyan. Case-insensitive.
Converter ParseConverter(std::string_view name);
// Google Cloud's severity number of a level.
int GCPSeverity(Level level);

// One record on its way to the streams. Views only: valid during Write.
struct Record {
  Level level = Level::Info;
  // The writing logger's topic and scope, which select the filter level.
  std::string_view topic;
  std::string_view scope;
  // Seconds since the Unix epoch.
  int64_t time = 0;
  std::string_view msg;
  // The JSON form of the error argument, or empty.
  std::string_view err;
  std::source_location where;
  // The logger's fields (its own over its parents').
  const Fields* fields = nullptr;
};

// Writes `record` as one JSON line (with its line feed) with sorted keys.
void AppendRecord(std::string& out, const Record& record, Converter converter, bool sourceInfo);

// Settings of a stream.
struct StreamOptions {
  // None: read from the environment on first use.
  std::optional<LevelSet> filter;
  bool unbuffered = false;
  Converter converter = Converter::Bunyan;
  // Adds "file", "line", "func" and "package".
  bool sourceInfo = false;
  // Period of the background flush; zero or less means the default.
  Duration flushFrequency{};

  // LOG_LEVEL and DEBUG (filter; unbuffered when (any, any) is DEBUG),
  // LOG_CONVERTER, LOG_SOURCEINFO and LOG_FLUSHFREQUENCY (default 5m).
  static StreamOptions FromEnvironment();
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Whether a record at `level` for (topic, scope) passes the filter. Cheap:
  // called before any formatting.
  virtual bool Accepts(Level level, std::string_view topic, std::string_view scope) = 0;
  // Writes a record that passed Accepts. A failure loses the record and is
  // returned; the next write tries again.
  [[nodiscard]] virtual Err Write(const Record& record) = 0;
  // Writes out what is buffered.
  virtual void Flush() {}
  // "Stream to nil", "Unbuffered Stream to stderr, Filter: INFO", ...
  virtual std::string String() const = 0;
};

// Discards everything; accepts nothing, so nothing is ever formatted.
std::shared_ptr<Stream> NewNilStream();
std::shared_ptr<Stream> NewStdoutStream(StreamOptions options);
// Always unbuffered.
std::shared_ptr<Stream> NewStderrStream(StreamOptions options);
// The file is opened (its directory made, mode 0777 before the umask; the
// file created with 0644, appended to) on the first record that passes the
// filter, and again after a failure.
std::shared_ptr<Stream> NewFileStream(std::string path, StreamOptions options);
// Writes every record to each stream that accepts it, in order.
std::shared_ptr<Stream> NewMultiStream(std::vector<std::shared_ptr<Stream>> streams);

// The stream of one destination entry ("stdout", "stderr", "nil", "gcp",
// "stackdriver", "file://path", or a path), with settings from the
// environment.
std::shared_ptr<Stream> StreamFromDestination(std::string_view destination);
// The streams of a list of destinations; each entry may itself be a
// comma-separated list. No entry at all gives standard output.
std::shared_ptr<Stream> StreamFromDestinations(const std::vector<std::string>& destinations);

// Prints "Logger error: <text>" on the error stream; used when a record is
// lost.
void ReportWriteError(const Err& err);

}  // namespace tarn::log
