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

// The lists of a document that are read element by element, in the
// order of the ArrayStream's members (kListParts).
enum ListIndex : size_t { kStorages, kTenants, kDestinations };
const std::vector<std::string>& listMembers() {
  static const std::vector<std::string> members = [] {
    std::vector<std::string> out;
    for (Part p : kListParts) out.emplace_back(KindOf(p).documentKey);
    return out;
  }();
  return members;
}

// Which list a record type is read from.
template <typename T>
constexpr ListIndex listOf() {
  if constexpr (std::is_same_v<T, storage::Storage>) {
    static_assert(kListParts[kStorages] == Part::Storages);
    return kStorages;
  } else if constexpr (std::is_same_v<T, tarnclient::Tenant>) {
    static_assert(kListParts[kTenants] == Part::Tenants);
    return kTenants;
  } else {
    static_assert(std::is_same_v<T, notifier::Emitter> && kListParts[kDestinations] == Part::Destinations);
    return kDestinations;
  }
}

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

namespace {

// An element of one of the lists (null gives no record; a destination goes
// through the destinations' reader even then, as in the whole document).
// One that does not read fails as it fails in a whole document read at
// once.
template <typename T>
Result<std::shared_ptr<T>> readElement(const json::Value& v) {
  Result<std::shared_ptr<T>> read;
  if constexpr (std::is_same_v<T, notifier::Emitter>) {
    read = notifier::UnmarshalEmitter(v.Raw());
  } else {
    read = ReadListRecord<T>(v);
  }
  if (!read.err) return read;
  std::string alone = "{\"" + listMembers()[listOf<T>()] + "\":[";
  alone.append(v.Raw());
  alone.append("]}");
  Config whole;
  Err same = whole.UnmarshalJSON(alone);
  return same ? same : read.err;
}

template <typename T>
Result<bool> readEntry(const json::Value& v) {
  auto [record, err] = readElement<T>(v);
  if (err) return err;
  return record != nullptr && HoldsPlaceholder(record->Secrets());
}

}  // namespace

Result<bool> ReadListEntry(Part part, const json::Value& v) {
  switch (part) {
    case Part::Storages:
      return readEntry<storage::Storage>(v);
    case Part::Tenants:
      return readEntry<tarnclient::Tenant>(v);
    case Part::Destinations:
      return readEntry<notifier::Emitter>(v);
    default:
      return NewPlain(text::Sprintf("%s is not a list", PartName(part)));
  }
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
  return json::TypeError(v, "Config." + std::string(field), "array");
}

namespace {

// A list left in the stored bytes, read a second time. The stream follows
// every list, so that the others pass element by element too, never as a
// whole member.
template <typename T>
class StoredList final : public DeferredList<T> {
 public:
  StoredList(std::shared_ptr<const StoredBytes> bytes, std::shared_ptr<const DocumentDecoder> first, size_t lists)
      : bytes_(std::move(bytes)), first_(std::move(first)), lists_(lists) {}

  Result<std::shared_ptr<T>> Next() override {
    if (!started_) {
      if (Err e = start()) return again(e);
    }
    while (ready_.empty()) {
      if (ended_) return again(NewPlain(text::Sprintf("it ends before the %s that were read first", member())));
      if (Err e = readMore()) return again(e);
    }
    auto record = std::move(ready_.front());
    ready_.pop_front();
    return record;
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
  static const std::string& member() { return listMembers()[listOf<T>()]; }
  static Err again(const Err& e) { return WrapMessage("Failed to read the document's " + member() + " again", e); }

  Err start() {
    json::ArrayStream::Handlers handlers{
        .element = [this](const json::Value& v) -> Err {
          if (stream_->Current() != listOf<T>() || seen_ != lists_) return nullptr;
          auto [record, err] = readElement<T>(v);
          if (err) return err;
          ready_.push_back(std::move(record));
          return nullptr;
        },
        .restart = [this] { seen_ += stream_->Current() == listOf<T>(); },
        .wrongKind = WrongKindError,
        .member = nullptr,
        // The first reading checked the other lists.
        .wants = [](size_t list) { return list == listOf<T>(); },
    };
    stream_ = std::make_unique<json::ArrayStream>(listMembers(), std::move(handlers));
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

  std::shared_ptr<const StoredBytes> bytes_;
  std::shared_ptr<const DocumentDecoder> first_;  // holds the key
  size_t lists_;                                  // the list that counts: the last
  bool started_ = false;
  bool ended_ = false;
  uint64_t at_ = 0;
  size_t seen_ = 0;
  std::unique_ptr<json::ArrayStream> stream_;
  std::unique_ptr<DocumentDecoder> decoder_;
  std::deque<std::shared_ptr<T>> ready_;
};

// What the first reading finds of one list: its records while their text
// stays within the reading's limit, and how many there are.
template <typename T>
struct FirstList {
  size_t lists = 0;  // the members that gave it (the last counts)
  size_t elements = 0;
  size_t present = 0;
  bool redacted = false;
  std::vector<std::shared_ptr<T>> held;
  size_t heldText = 0;  // the text of the held records
  bool over = false;    // it passed the limit: nothing is held

  void restart() {
    ++lists;
    elements = present = heldText = 0;
    redacted = over = false;
    held.clear();
  }

  Err element(const json::Value& v, size_t limit) {
    ++elements;
    auto [record, err] = readElement<T>(v);
    if (err) return err;
    if (record) {
      ++present;
      redacted = redacted || HoldsPlaceholder(record->Secrets());
    }
    if (over) return nullptr;
    heldText += v.Raw().size();
    if (heldText > limit) {
      over = true;
      held = {};
    } else {
      held.push_back(std::move(record));
    }
    return nullptr;
  }

  // The list as the document's: held, or, once it passed the limit, left
  // in `bytes`.
  void into(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<DeferredList<T>>& deferred,
            const std::shared_ptr<const StoredBytes>& bytes, const std::shared_ptr<const DocumentDecoder>& decoder) {
    list = std::move(held);
    if (!over) return;
    auto stored = std::make_shared<StoredList<T>>(bytes, decoder, lists);
    stored->elements = elements;
    stored->present = present;
    stored->redacted = redacted;
    deferred = std::move(stored);
  }
};

// The first reading: the whole document checked, everything but the
// lists collected as the text of a smaller document, the lists read one
// element at a time (kept or counted).
class FirstReading {
 public:
  // Each list's records are held while their text stays within `limit`.
  explicit FirstReading(size_t limit)
      : limit_(limit),
        stream_(listMembers(), json::ArrayStream::Handlers{
                                   .element = [this](const json::Value& v) -> Err {
                                     switch (stream_.Current()) {
                                       case kStorages:
                                         return storages_.element(v, limit_);
                                       case kTenants:
                                         return tenants_.element(v, limit_);
                                       default:
                                         return destinations_.element(v, limit_);
                                     }
                                   },
                                   .restart =
                                       [this] {
                                         switch (stream_.Current()) {
                                           case kStorages:
                                             return storages_.restart();
                                           case kTenants:
                                             return tenants_.restart();
                                           default:
                                             return destinations_.restart();
                                         }
                                       },
                                   .wrongKind = WrongKindError,
                                   .member = [this](std::string_view name, const json::Value& v) -> Err {
                                     head_.Key(name);
                                     head_.Raw(v.Raw());
                                     return nullptr;
                                   },
                                   .wants = nullptr,
                               }) {
    head_.BeginObject();
  }

  // The next piece of the document's text; a failure is the document's.
  Err Feed(std::string_view text) { return stream_.Feed(text); }
  // The text is complete: the document, its lists held, or left in
  // `bytes` (read again through `decoder`) when it is given.
  Result<Config> Finish(const std::shared_ptr<const StoredBytes>& bytes,
                        const std::shared_ptr<const DocumentDecoder>& decoder) {
    if (Err e = stream_.Finish()) return e;
    head_.EndObject();
    Config config;
    if (Err e = config.UnmarshalJSON(headText_)) return e;
    storages_.into(config.Storages, config.DeferredStorages, bytes, decoder);
    tenants_.into(config.Tenants, config.DeferredTenants, bytes, decoder);
    destinations_.into(config.Destinations, config.DeferredDestinations, bytes, decoder);
    return config;
  }

 private:
  size_t limit_;
  std::string headText_;
  json::Writer head_{headText_};
  json::ArrayStream stream_;
  FirstList<storage::Storage> storages_;
  FirstList<tarnclient::Tenant> tenants_;
  FirstList<notifier::Emitter> destinations_;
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

OrExit<Config> LoadDocument(const Options& options, ListReading how, size_t heldLimit) {
  const bool defer = how == ListReading::Deferred;
  FirstReading first(defer ? heldLimit : SIZE_MAX);
  // What the second reading reads: the same open file, or the stored
  // bytes kept as they passed.
  OrExit<std::unique_ptr<Reading>> read = readDocument(
      options, [&first](std::string_view text) { return first.Feed(text); }, defer);
  if (!read) return ExitCode{read.Code()};
  Reading& reading = **read;
  std::shared_ptr<const StoredBytes> bytes;
  if (defer && !reading.textErr) {
    if (reading.regular) {
      bytes = std::make_shared<FileBytes>(std::move(reading.in.file), reading.in.fd, reading.start, reading.in.name);
    } else {
      bytes = std::make_shared<SpooledBytes>(std::move(reading.spool));
    }
  }
  auto [config, cerr] =
      reading.textErr ? Result<Config>(reading.textErr) : first.Finish(bytes, std::move(reading.decoder));
  if (cerr) return Fail(1, "Failed to Unmarshal Quillon Configuration, error: %s", cerr);
  return std::move(config);
}

ExitCode FailReading(const Options& options, const Err& err) {
  return Fail(1, "Failed to read Quillon Configuration from %s, error: %s", InputName(options), err);
}

namespace {

// Reads a deferred list, if any, into its held one.
template <typename T>
Err hold(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<DeferredList<T>>& deferred) {
  if (!deferred) return nullptr;
  std::vector<std::shared_ptr<T>> records;
  records.reserve(deferred->elements);
  deferred->Rewind();
  for (size_t i = 0; i < deferred->elements; ++i) {
    auto [record, err] = deferred->Next();
    if (err) return err;
    records.push_back(std::move(record));
  }
  list = std::move(records);
  deferred.reset();
  return nullptr;
}

}  // namespace

Err HoldLists(Config& config) {
  if (Err e = hold(config.Storages, config.DeferredStorages)) return e;
  if (Err e = hold(config.Tenants, config.DeferredTenants)) return e;
  return hold(config.Destinations, config.DeferredDestinations);
}

}  // namespace tarn::cmd
