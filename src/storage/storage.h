// Storages: configured places where the service keeps content (media files,
// attachments, thumbnails), each with a provider kind and its settings.
//
// `Storage` carries the configuration, its JSON form (the form used by the
// service's API and the backup document; json.cpp) and the hooks through
// which a provider implementation uploads and purges: `Uploader` and
// `Purger`. The provider objects and the logger are attached by the code that
// builds a working storage; they never travel in JSON or in the key-value
// store.
//
// The record's operations are declared here; what goes with them lives
// beside them:
// - persistence.h: lookup and deletion of stored storages, the default
//   storage's key; the process-wide cache `storageCache` is in cache.h and
//   the record's description for the store in persistence.cpp;
// - upload.h: the options of an upload (upload.cpp runs download,
//   on-the-fly decryption and upload side by side, linked by unbuffered
//   pipes);
// - media.h: thumbnails and play times (thumbnail.cpp, play_time.cpp, running
//   /usr/bin/ffmpeg and /usr/bin/mediainfo); purge.cpp hands the purge
//   operations to the `Purger`.
//
// Thread-safety: a Storage is a plain value owned by one thread at a time;
// its operations may run on several threads at once when each has its own
// copy. The cache is safe for concurrent use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/json/raw_members.h"
#include "core/log/logger.h"
#include "core/sync/context.h"
#include "core/sync/io.h"
#include "core/text/format.h"
#include "core/types/content.h"
#include "core/types/crypto_algorithm.h"
#include "core/types/duration.h"
#include "core/types/secrets.h"
#include "core/types/time.h"
#include "core/types/url.h"
#include "core/types/uuid.h"
#include "db/type_of.h"

namespace tarn::json {
class Writer;
}
namespace tarn::db {
class Connection;
}

namespace tarn::storage {

struct UploadOptions;

// A provider's uploader. Operations in slot order.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // Stores the bytes read from `stream` (to its end) for the owner, whose
  // identifier arrives as its 16-character hash. `content` is a snapshot of
  // the content description taken when the upload stage starts. Gives the
  // URL where the content can be fetched (or none), or a failure.
  virtual Result<std::optional<Url>> Upload(const Context& ctx, const Content& content, const std::string& ownerID,
                                            io::Reader& stream) = 0;
};

// A provider's purger. Operations in slot order.
class Purger {
 public:
  virtual ~Purger() = default;
  // Marks the owner's content (the owner given as its 16-character hash) to
  // be purged after `delay`; gives a count.
  virtual Result<int64_t> MarkPurgeableIn(const Context& ctx, const std::string& ownerID, Duration delay) = 0;
  // Purges what is due; gives a count.
  virtual Result<int64_t> Purge(const Context& ctx) = 0;
  // Purges everything.
  [[nodiscard]] virtual Err PurgeAll(const Context& ctx) = 0;
};

// How long content stays before it becomes purgeable when nothing is said.
inline constexpr Duration kDefaultPurgeDelay = Duration(5 * 60 * 1'000'000'000LL);

struct Storage {
  Uuid ID;
  std::string Name;
  bool Default = false;
  std::optional<Url> Proxy;
  Duration PurgeDelay;
  std::string Provider;
  std::optional<std::map<std::string, std::string>> Config;
  // Members of the JSON form that this version does not know, kept as they
  // came and written back after the known ones.
  json::RawMembers Extra;

  // The settings whose names say they hold a secret, and the members this
  // version does not know.
  SecretMembers Secrets();
  std::shared_ptr<storage::Uploader> Uploader;
  std::shared_ptr<storage::Purger> Purger;
  log::Logger Logger;

  Uuid GetID() const { return ID; }
  std::string GetType() const { return "storage"; }

  // ---- JSON (json.cpp) ----

  // Writes the JSON object: name, default, proxy (left out when absent),
  // provider, config, type, id, purgeDelay (milliseconds), then Extra.
  void WriteJSON(json::Writer& w) const;
  // The compact JSON text; fails with "error.json.marshal".
  Result<std::string> MarshalJSON() const;
  // Reads the JSON object. On a parse failure ("error.json.unmarshal" caused
  // by it) the record is unchanged. A missing or empty "id" gives a new
  // random ID; an "id" that is not a UUID fails with "error.json.unmarshal"
  // <- "error.argument.invalid" (what "id") <- the parser's failure, with the
  // other fields already set. A zero purge delay becomes 5 minutes. Uploader
  // and Purger are dropped, Logger is kept.
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);

  // ---- persistence (save.cpp, update.cpp, default.cpp; see persistence.h) ----

  // Stores the record (hash and index entries) and, when it is the default,
  // records that (SetDefault).
  [[nodiscard]] Err Save(const db::Connection& conn) const;
  // Save, then clears the whole cache when the record is the default.
  [[nodiscard]] Err Create(const db::Connection& conn) const;
  // When Default is set: writes the ID at "config:default:storage" and caches
  // the record under its ID, its Name and "default".
  [[nodiscard]] Err SetDefault(const db::Connection& conn) const;
  // Replaces this record by `newRecord` everywhere: saves it, deletes the old
  // identifier's keys when the ID changed, gives it a logger derived from the
  // connection's, clears the cache when the default flag changed, and caches
  // it under its ID and Name.
  [[nodiscard]] Err Update(const db::Connection& conn, const Storage& newRecord);
  // Caches one shared copy of the record under its ID text, its Name and
  // each extra key, with the cache's default lifetime.
  void updateCache(std::initializer_list<std::string_view> extraKeys = {}) const;

  // ---- upload pipeline (upload.cpp) ----

  // Uploads `content` through the Uploader: from memory when it holds data,
  // else downloaded from its URL (with the options' authorization and the
  // content's headers), decrypted on the fly as the options say (upload.h).
  // Normalises the content's name, and may set its type (and name) from the
  // download's answer. Gives the Uploader's URL (which may come back beside
  // another stage's failure) and the earliest failure of any stage.
  Result<std::optional<Url>> Upload(const Context& ctx, Content& content, std::string_view ownerID,
                                    const UploadOptions& options) const;

  // ---- media helpers (thumbnail.cpp, play_time.cpp) ----

  // A 240-pixel-wide JPEG of the first frame of a video content, or none.
  std::optional<Content> GetThumbnail(const Context& ctx, const Content& content) const;
  // An image's own URL, a video's uploaded thumbnail (or the default
  // thumbnail URL), or none for other types.
  std::optional<Url> GetThumbnailURL(const Context& ctx, const Content& content, std::string_view ownerID) const;
  // The play time of an audio or video content (0 for other types, one
  // second when it cannot be measured).
  Duration GetDuration(const Context& ctx, const Content& content) const;

  // ---- purge (purge.cpp) ----

  // MarkPurgeableIn with this storage's PurgeDelay.
  Result<int64_t> MarkPurgeable(const Context& ctx, std::string_view ownerID) const;
  // The Purger's MarkPurgeableIn with the owner's hash; "error.unsupported"
  // without a Purger.
  Result<int64_t> MarkPurgeableIn(const Context& ctx, std::string_view ownerID, Duration delay) const;
  Result<int64_t> Purge(const Context& ctx) const;
  [[nodiscard]] Err PurgeAll(const Context& ctx) const;

  // The logger of an operation: the context's, else the record's.
  log::Logger loggerFor(const Context& ctx) const;
};

}  // namespace tarn::storage

// The description through which the key-value store sees a Storage is
// defined in persistence.cpp alone; every other use of the record with the
// store links to it.
template <>
const tarn::db::TypeInfo& tarn::db::TypeOf<tarn::storage::Storage>();
