// Log streams: standard output, standard error, files, nowhere, several.
#include "core/log/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/fs/fd.h"
#include "core/fs/files.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

namespace tarn::log {

namespace {

constexpr size_t kBufferSize = 4096;
constexpr Duration kDefaultFlushFrequency = std::chrono::minutes(5);

// Writes all of `data` to `fd`, retrying short writes and interruptions.
[[nodiscard]] Err writeAll(int fd, std::string_view data) {
  if (int errnum = fs::WriteAll(fd, data)) return FromErrno(errnum, "write");
  return nullptr;
}

// Creates `dir` and its missing parents (mode 0777 before the umask).
[[nodiscard]] Err makeDirectories(const std::string& dir) {
  if (dir.empty()) return nullptr;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return FromErrno(ENOTDIR, "mkdir", dir);
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Err err = makeDirectories(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return FromErrno(errno, "mkdir", dir);
  return nullptr;
}

class NilStream final : public Stream {
 public:
  bool Accepts(Level, std::string_view, std::string_view) override { return false; }
  [[nodiscard]] Err Write(const Record&) override { return nullptr; }
  std::string String() const override { return "Stream to nil"; }
};

// A stream writing JSON lines to standard output, standard error or a
// file, optionally through a buffer.
class FdStream final : public Stream {
 public:
  // A stream to an open descriptor that it does not own.
  FdStream(int fd, std::string name, StreamOptions options) : FdStream(std::move(name), {}, std::move(options)) {
    fd_ = fd;
  }
  // A stream to a file opened on first use.
  FdStream(std::string name, std::string path, StreamOptions options)
      : name_(std::move(name)),
        path_(std::move(path)),
        unbuffered_(options.unbuffered),
        converter_(options.converter),
        sourceInfo_(options.sourceInfo),
        flushFrequency_(options.flushFrequency > Duration{} ? options.flushFrequency : kDefaultFlushFrequency) {
    if (options.filter) {
      filter_ = std::move(*options.filter);
      filterLoaded_.store(true, std::memory_order_release);
    }
    if (!unbuffered_) buffer_.reserve(kBufferSize);
  }

  ~FdStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    std::lock_guard lock(mutex_);
    flushReporting();
  }

  bool Accepts(Level level, std::string_view topic, std::string_view scope) override {
    if (!filterLoaded_.load(std::memory_order_acquire)) loadFilter();
    return filter_.Allows(level, topic, scope);
  }

  [[nodiscard]] Err Write(const Record& record) override {
    std::string line;
    AppendRecord(line, record, converter_, sourceInfo_);
    std::lock_guard lock(mutex_);
    if (dropped_) return nullptr;
    return drop(writeLocked(record, line));
  }

  void Flush() override {
    std::lock_guard lock(mutex_);
    flushReporting();
  }

  std::string String() const override {
    std::string s;
    if (unbuffered_) s += "Unbuffered ";
    s += "Stream to ";
    s += name_;
    if (filterLoaded_.load(std::memory_order_acquire) && !filter_.Empty()) {
      s += ", Filter: ";
      s += filter_.String();
    }
    return s;
  }

 private:
  void loadFilter() {
    std::call_once(filterOnce_, [this] {
      filter_ = LevelSet::FromEnvironment();
      filterLoaded_.store(true, std::memory_order_release);
    });
  }

  // Writes one record's line. Lock held.
  [[nodiscard]] Err writeLocked(const Record& record, const std::string& line) {
    if (Err err = open()) return err;
    if (unbuffered_) return writeAll(fd_, line);
    if (!flusher_.joinable() && !stopping_) flusher_ = std::thread([this] { flushLoop(); });
    Err err;
    if (buffer_.size() + line.size() > kBufferSize) err = flushLocked();
    if (line.size() >= kBufferSize) {
      if (Err e = writeAll(fd_, line)) return e;
    } else {
      buffer_ += line;
    }
    if (record.level >= Level::Error) {
      if (Err e = flushLocked()) return e;
    }
    return err;
  }

  // A destination that fails is reported once and then dropped for the
  // rest of the run: a full disk or a missing folder would otherwise print
  // one line per record. Lock held.
  [[nodiscard]] Err drop(Err err) {
    if (!err) return nullptr;
    dropped_ = true;
    buffer_.clear();
    return NewPlain(text::Sprintf("%s; no more records go to %s", err, name_));
  }

  // Opens the file on first use. Lock held.
  [[nodiscard]] Err open() {
    if (fd_ >= 0) return nullptr;
    const size_t slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (Err err = makeDirectories(path_.substr(0, slash))) return err;
    }
    // A link planted in a shared folder is not followed (core/fs/files.h).
    auto [target, lerr] = fs::FollowLinks(path_);
    if (lerr) return lerr;
    // Owner only: a log may name hosts, users and what was done.
    owned_.reset(::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!owned_) return FromErrno(errno, "open", path_);
    fd_ = owned_.get();
    return nullptr;
  }

  // Writes out the buffer. Lock held.
  [[nodiscard]] Err flushLocked() {
    if (buffer_.empty() || fd_ < 0) return nullptr;
    Err err = writeAll(fd_, buffer_);
    // What could not be written is lost, as a failed record is.
    buffer_.clear();
    return err;
  }

  void flushReporting() {
    if (dropped_) return;
    if (Err err = drop(flushLocked())) ReportWriteError(err);
  }

  void flushLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (wake_.wait_for(lock, flushFrequency_.Chrono(), [this] { return stopping_; })) break;
      flushReporting();
    }
  }

  const std::string name_;
  const std::string path_;  // empty for standard output and error
  const bool unbuffered_;
  const Converter converter_;
  const bool sourceInfo_;
  const Duration flushFrequency_;

  // Written once, before filterLoaded_ is set; read-only afterwards.
  LevelSet filter_;
  std::atomic<bool> filterLoaded_{false};
  std::once_flag filterOnce_;

  std::mutex mutex_;
  int fd_ = -1;
  fs::Fd owned_;  // the file opened on first use; closed after the last flush
  std::string buffer_;
  bool stopping_ = false;
  bool dropped_ = false;  // failed once: nothing more is written
  std::condition_variable wake_;
  std::thread flusher_;
};

class MultiStream final : public Stream {
 public:
  explicit MultiStream(std::vector<std::shared_ptr<Stream>> streams) : streams_(std::move(streams)) {}

  bool Accepts(Level level, std::string_view topic, std::string_view scope) override {
    for (const auto& s : streams_) {
      if (s->Accepts(level, topic, scope)) return true;
    }
    return false;
  }

  [[nodiscard]] Err Write(const Record& record) override {
    for (const auto& s : streams_) {
      if (!s->Accepts(record.level, record.topic, record.scope)) continue;
      if (Err err = s->Write(record)) ReportWriteError(err);
    }
    return nullptr;
  }

  void Flush() override {
    for (const auto& s : streams_) s->Flush();
  }

  std::string String() const override { return "MultiStream"; }

 private:
  const std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace

StreamOptions StreamOptions::FromEnvironment() {
  StreamOptions options;
  options.filter = LevelSet::FromEnvironment();
  options.unbuffered = options.filter->Get("any", "any") == Level::Debug;
  const char* converter = std::getenv("LOG_CONVERTER");
  options.converter = ParseConverter(converter != nullptr ? converter : "");
  options.sourceInfo = EnvFlag(std::getenv("LOG_SOURCEINFO"));
  options.flushFrequency = DurationFromEnv("LOG_FLUSHFREQUENCY", kDefaultFlushFrequency);
  return options;
}

std::shared_ptr<Stream> NewNilStream() {
  return std::make_shared<NilStream>();
}

std::shared_ptr<Stream> NewStdoutStream(StreamOptions options) {
  return std::make_shared<FdStream>(STDOUT_FILENO, "stdout", std::move(options));
}

std::shared_ptr<Stream> NewStderrStream(StreamOptions options) {
  options.unbuffered = true;
  return std::make_shared<FdStream>(STDERR_FILENO, "stderr", std::move(options));
}

std::shared_ptr<Stream> NewFileStream(std::string path, StreamOptions options) {
  std::string name = path;
  return std::make_shared<FdStream>(std::move(name), std::move(path), std::move(options));
}

std::shared_ptr<Stream> NewMultiStream(std::vector<std::shared_ptr<Stream>> streams) {
  return std::make_shared<MultiStream>(std::move(streams));
}

std::shared_ptr<Stream> StreamFromDestination(std::string_view destination) {
  const std::string_view entry = ascii::TrimSpace(destination);
  const std::string name = ascii::ToLower(entry);
  if (name.empty() || name == "stdout") return NewStdoutStream(StreamOptions::FromEnvironment());
  if (name == "stderr") return NewStderrStream(StreamOptions::FromEnvironment());
  if (name == "nil" || name == "null" || name == "void" || name == "nether" || name == "blackhole") {
    return NewNilStream();
  }
  if (name == "gcp" || name == "google" || name == "googlecloud" || name == "stackdriver") {
    // No C++ Cloud Logging client is packaged: "stackdriver" writes the
    // Google Cloud record form to standard output, as "gcp" does, for the
    // platform's log agent to pick up.
    StreamOptions options = StreamOptions::FromEnvironment();
    options.unbuffered = true;
    options.converter = Converter::GCP;
    return NewStdoutStream(std::move(options));
  }
  if (name.starts_with("file://")) {
    StreamOptions options = StreamOptions::FromEnvironment();
    options.sourceInfo = false;
    return NewFileStream(std::string(entry.substr(7)), std::move(options));
  }
  return NewFileStream(std::string(entry), StreamOptions::FromEnvironment());
}

std::shared_ptr<Stream> StreamFromDestinations(const std::vector<std::string>& destinations) {
  std::vector<std::shared_ptr<Stream>> streams;
  for (const std::string& list : destinations) {
    for (std::string_view destination : ascii::Split(list, ',')) streams.push_back(StreamFromDestination(destination));
  }
  if (streams.empty()) return NewStdoutStream(StreamOptions::FromEnvironment());
  if (streams.size() == 1) return streams.front();
  return NewMultiStream(std::move(streams));
}

void ReportWriteError(const Err& err) {
  const std::string line = text::Sprintf("Logger error: %s\n", err);
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace tarn::log
