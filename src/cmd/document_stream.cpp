#include "cmd/document_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>

#include "cmd/document_io.h"
#include "cmd/redact.h"
#include "cmd/restore.h"
#include "cmd/root.h"
#include "cmd/s3_location.h"
#include "cmd/utils.h"
#include "core/fs/fd.h"
#include "core/fs/spool.h"
#include "core/json/array_stream.h"
#include "core/json/writer.h"
#include "core/text/format.h"

namespace tarn::cmd {

namespace {

// The member of the document that is read element by element.
constexpr std::string_view kTenantsMember = "tenants";
// Stored bytes the second reading reads at a time: small, so that a
// compressed piece does not bring a thousand tenants at once.
constexpr size_t kSecondPiece = 16 * 1024;

// Stored bytes that can be read again from any offset.
class StoredBytes {
 public:
  virtual ~StoredBytes() = default;
  // Up to `n` bytes from `at`; 0 at the end.
  virtual Result<size_t> ReadAt(uint64_t at, char* into, size_t n) const = 0;
};

// An open regular file (the same one the first reading read). It must
// not change in between: its size and time of change are those the first
// reading ended with, or the reading fails.
class FileBytes final : public StoredBytes {
 public:
  // The document starts at `start` (standard input may be open at an
  // offset).
  FileBytes(fs::Fd owned, int fd, off_t start, std::string name)
      : owned_(std::move(owned)), fd_(fd), start_(start), name_(std::move(name)), seen_(state()) {}
  Result<size_t> ReadAt(uint64_t at, char* into, size_t n) const override {
    if (state() != seen_) return NewPlain(text::Sprintf("%s changed since it was read", name_));
    for (;;) {
      const ssize_t got = ::pread(fd_, into, n, start_ + static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return FromErrno(errno, "read", name_);
      return static_cast<size_t>(got);
    }
  }

 private:
  // What a change of the file changes.
  struct State {
    off_t size = -1;
    timespec changed{};
    bool operator!=(const State& o) const {
      return size != o.size || changed.tv_sec != o.changed.tv_sec || changed.tv_nsec != o.changed.tv_nsec;
    }
  };
  State state() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return {};
    return {st.st_size, st.st_mtim};
  }

  fs::Fd owned_;  // closed with the list (standard input is not owned)
  int fd_;
  off_t start_;
  std::string name_;
  State seen_;
};

// The stored bytes of a pipe or an object, kept as they passed.
class SpooledBytes final : public StoredBytes {
 public:
  explicit SpooledBytes(fs::Spool spool) : spool_(std::move(spool)) {}
  Result<size_t> ReadAt(uint64_t at, char* into, size_t n) const override { return spool_.ReadAt(at, into, n); }

 private:
  fs::Spool spool_;
};

}  // namespace

// A tenant that does not read fails as it fails in a whole document read
// at once.
Result<std::shared_ptr<tarnclient::Tenant>> ReadTenant(const json::Value& v) {
  auto tenant = std::make_shared<tarnclient::Tenant>();
  if (Err e = tenant->ReadJSON(v)) {
    std::string alone = "{\"tenants\":[";
    alone.append(v.Raw());
    alone.append("]}");
    Config whole;
    Err same = whole.UnmarshalJSON(alone);
    return same ? same : e;
  }
  return tenant;
}

Err WrongKindError(const json::Value& v, std::string_view field) {
  std::string text;
  if (field.empty()) {
    text.assign(v.Raw());
  } else {
    json::Writer w(text);
    w.BeginObject();
    w.Key(field);
    w.Raw(v.Raw());
    w.EndObject();
  }
  Config whole;
  if (Err e = whole.UnmarshalJSON(text)) return e;
  return json::TypeError(v, "Config.tenants", "array");
}

namespace {

// The tenants left in the stored bytes, read a second time.
class StoredTenants final : public DeferredTenantList {
 public:
  StoredTenants(std::unique_ptr<StoredBytes> bytes, std::unique_ptr<DocumentDecoder> first, size_t lists)
      : bytes_(std::move(bytes)), first_(std::move(first)), lists_(lists) {}

  Result<std::shared_ptr<tarnclient::Tenant>> Next() override {
    if (!started_) {
      if (Err e = start()) return again(e);
    }
    while (ready_.empty()) {
      if (ended_) return again(NewPlain("it ends before the tenants that were read first"));
      if (Err e = readMore()) return again(e);
    }
    auto tenant = std::move(ready_.front());
    ready_.pop_front();
    return tenant;
  }

  void Rewind() override {
    started_ = ended_ = false;
    at_ = 0;
    seen_ = 0;
    ready_.clear();
    decoder_.reset();
    stream_.reset();
  }

 private:
  static Err again(const Err& e) { return WrapMessage("Failed to read the document's tenants again", e); }

  Err start() {
    stream_ = std::make_unique<json::ArrayStream>(kTenantsMember, json::ArrayStream::Handlers{
                                                                      .element = [this](const json::Value& v) -> Err {
                                                                        if (seen_ != lists_) return nullptr;
                                                                        if (v.IsNull()) {
                                                                          ready_.push_back(nullptr);
                                                                          return nullptr;
                                                                        }
                                                                        auto [tenant, err] = ReadTenant(v);
                                                                        if (err) return err;
                                                                        ready_.push_back(std::move(tenant));
                                                                        return nullptr;
                                                                      },
                                                                      .restart = [this] { ++seen_; },
                                                                      .wrongKind = WrongKindError,
                                                                      .member = nullptr,
                                                                  });
    auto [decoder, err] = first_->Again([this](std::string_view text) { return stream_->Feed(text); });
    if (err) return err;
    decoder_ = std::move(decoder);
    started_ = true;
    return nullptr;
  }

  Err readMore() {
    std::string piece(kSecondPiece, '\0');
    auto [n, err] = bytes_->ReadAt(at_, piece.data(), piece.size());
    if (err) return err;
    if (n == 0) {
      ended_ = true;
      if (Err e = decoder_->Finish()) return e;
      return stream_->Finish();
    }
    at_ += n;
    return decoder_->Feed(std::string_view(piece.data(), n));
  }

  std::unique_ptr<StoredBytes> bytes_;
  std::unique_ptr<DocumentDecoder> first_;  // holds the key
  size_t lists_;                            // the list that counts: the last
  bool started_ = false;
  bool ended_ = false;
  uint64_t at_ = 0;
  size_t seen_ = 0;
  std::unique_ptr<json::ArrayStream> stream_;
  std::unique_ptr<DocumentDecoder> decoder_;
  std::deque<std::shared_ptr<tarnclient::Tenant>> ready_;
};

// The first reading: the whole document checked, everything but the
// tenants collected as the text of a smaller document, the tenants read
// one by one (kept or counted).
class FirstReading {
 public:
  explicit FirstReading(TenantReading how)
      : how_(how),
        stream_(kTenantsMember, json::ArrayStream::Handlers{
                                    .element = [this](const json::Value& v) { return element(v); },
                                    .restart =
                                        [this] {
                                          ++lists_;
                                          elements_ = present_ = 0;
                                          redacted_ = false;
                                          tenants_.clear();
                                        },
                                    .wrongKind = WrongKindError,
                                    .member = [this](std::string_view name, const json::Value& v) -> Err {
                                      head_.Key(name);
                                      head_.Raw(v.Raw());
                                      return nullptr;
                                    },
                                }) {
    head_.BeginObject();
  }

  // The next piece of the document's text; a failure is the document's.
  Err Feed(std::string_view text) { return stream_.Feed(text); }
  // The text is complete: the document, its tenants held or counted.
  Result<Config> Finish() {
    if (Err e = stream_.Finish()) return e;
    head_.EndObject();
    Config config;
    if (Err e = config.UnmarshalJSON(headText_)) return e;
    config.Tenants = std::move(tenants_);
    return config;
  }

  size_t lists() const { return lists_; }
  size_t elements() const { return elements_; }
  size_t present() const { return present_; }
  bool redacted() const { return redacted_; }

 private:
  Err element(const json::Value& v) {
    ++elements_;
    if (v.IsNull()) {
      if (how_ == TenantReading::Held) tenants_.push_back(nullptr);
      return nullptr;
    }
    auto [tenant, err] = ReadTenant(v);
    if (err) return err;
    ++present_;
    redacted_ = redacted_ || HoldsPlaceholder(tenant->Secrets());
    if (how_ == TenantReading::Held) tenants_.push_back(std::move(tenant));
    return nullptr;
  }

  TenantReading how_;
  std::string headText_;
  json::Writer head_{headText_};
  json::ArrayStream stream_;
  size_t lists_ = 0;
  size_t elements_ = 0;
  size_t present_ = 0;
  bool redacted_ = false;
  std::vector<std::shared_ptr<tarnclient::Tenant>> tenants_;
};

// A document read once: its decoder (which holds the key), where its
// stored bytes came from, and how the reading ended.
struct Reading {
  std::unique_ptr<DocumentDecoder> decoder;
  StoredFile in;
  bool regular = false;  // a regular file, read again in place
  off_t start = 0;       // where the document starts in it
  fs::Spool spool;       // the stored bytes of a pipe or a bucket, when kept
  Err textErr;           // the failure the text gave
};

// Reads the document named by `options.Input` to its end, its text to
// `text`, keeping the stored bytes of a pipe or a bucket when `keep`. The
// run ends, code 1, when the document cannot be read or opened; a failure
// of `text` ends the reading and is left in `textErr`.
OrExit<std::unique_ptr<Reading>> readDocument(const Options& options, const ByteSink& text, bool keep) {
  std::string path;
  if (!IsStandardInput(options.Input)) {
    Verbose("Reading Backup configuration from %s", options.Input);
    path = options.Input;
  }
  auto r = std::make_unique<Reading>();
  Reading& reading = *r;
  // Encrypted and compressed documents are opened here, before anything is
  // sent: a wrong key or a changed byte ends the run now.
  auto [decoder, derr] = DocumentDecoder::New(CommandReadOptions(options), [&reading, &text](std::string_view t) {
    if (Err e = text(t)) reading.textErr = e;
    return reading.textErr;
  });
  if (derr) return FailReading(options, derr);
  reading.decoder = std::move(decoder);
  auto kept = [&reading, keep](std::string_view piece) -> Err {
    return keep && !reading.regular ? reading.spool.Append(piece) : nullptr;
  };
  Err err;
  if (IsS3(path)) {
    err = ReadS3(options, path, [&](std::string_view piece) -> Err {
      if (Err e = kept(piece)) return e;
      return reading.decoder->Feed(piece);
    });
    if (!err) err = reading.decoder->Finish();
  } else {
    if (Err oerr = OpenStoredFile(path, reading.in)) return FailReading(options, oerr);
    struct stat st {};
    reading.regular = ::fstat(reading.in.fd, &st) == 0 && S_ISREG(st.st_mode);
    if (reading.regular) reading.start = std::max<off_t>(0, ::lseek(reading.in.fd, 0, SEEK_CUR));
    err = ReadDocumentTo(reading.in.fd, reading.in.name, *reading.decoder, kept);
  }
  if (err && !reading.textErr) return FailReading(options, err);
  return r;
}

}  // namespace

OrExit<Err> ReadDocumentText(const Options& options, const ByteSink& text) {
  OrExit<std::unique_ptr<Reading>> reading = readDocument(options, text, false);
  if (!reading) return ExitCode{reading.Code()};
  return (*reading)->textErr;
}

OrExit<Config> LoadDocument(const Options& options, TenantReading how) {
  FirstReading first(how);
  // What the second reading reads: the same open file, or the stored
  // bytes kept as they passed.
  const bool defer = how == TenantReading::Deferred;
  OrExit<std::unique_ptr<Reading>> read = readDocument(
      options, [&first](std::string_view text) { return first.Feed(text); }, defer);
  if (!read) return ExitCode{read.Code()};
  Reading& reading = **read;
  auto [config, cerr] = reading.textErr ? Result<Config>(reading.textErr) : first.Finish();
  if (cerr) return Fail(1, "Failed to Unmarshal Quillon Configuration, error: %s", cerr);

  if (defer && first.elements() > 0) {
    std::unique_ptr<StoredBytes> bytes;
    if (reading.regular) {
      bytes = std::make_unique<FileBytes>(std::move(reading.in.file), reading.in.fd, reading.start, reading.in.name);
    } else {
      bytes = std::make_unique<SpooledBytes>(std::move(reading.spool));
    }
    auto list = std::make_shared<StoredTenants>(std::move(bytes), std::move(reading.decoder), first.lists());
    list->elements = first.elements();
    list->present = first.present();
    list->redacted = first.redacted();
    config.DeferredTenants = std::move(list);
  }
  return std::move(config);
}

ExitCode FailReading(const Options& options, const Err& err) {
  return Fail(1, "Failed to read Quillon Configuration from %s, error: %s", InputName(options), err);
}

Err HoldTenants(Config& config) {
  if (!config.DeferredTenants) return nullptr;
  std::vector<std::shared_ptr<tarnclient::Tenant>> tenants;
  tenants.reserve(config.DeferredTenants->elements);
  config.DeferredTenants->Rewind();
  for (size_t i = 0; i < config.DeferredTenants->elements; ++i) {
    auto [tenant, err] = config.DeferredTenants->Next();
    if (err) return err;
    tenants.push_back(std::move(tenant));
  }
  config.Tenants = std::move(tenants);
  config.DeferredTenants.reset();
  return nullptr;
}

}  // namespace tarn::cmd
