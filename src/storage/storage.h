// Storages: configured places where the service keeps content (media files,
// attachments, thumbnails), each with a provider kind and its settings.
//
// `Storage` carries the configuration, its JSON form (the form used by the
// service's API and the backup document) and the hooks through which a
// provider implementation uploads and purges: `Uploader` and `Purger`. The
// provider objects and the logger are attached by the code that builds a
// working storage; they never travel in JSON or in the key-value store.
//
// Beside the record this header declares what a storage does:
// - persistence (persistence.cpp): one Redis hash per storage under
//   "config:storages:<id>", index entries for name and provider, and the key
//   "config:default:storage" naming the default storage; plus the
//   process-wide cache `storageCache` (cache.h);
// - the upload pipeline (backend.cpp): download, on-the-fly decryption and
//   upload side by side, linked by unbuffered pipes;
// - media helpers (thumbnail.cpp, duration.cpp) running /usr/bin/ffmpeg and
//   /usr/bin/mediainfo, and the purge operations (purge.cpp) handed to the
//   `Purger`.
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
#include "core/log/logger.h"
#include "core/sync/context.h"
#include "core/sync/io.h"
#include "core/types/content.h"
#include "core/types/crypto_algorithm.h"
#include "core/types/duration.h"
#include "core/types/url.h"
#include "core/types/uuid.h"
#include "db/describe.h"

namespace tarn::json {
class Writer;
}
namespace tarn::db {
class Connection;
}

namespace tarn::storage {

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
  virtual Err PurgeAll(const Context& ctx) = 0;
};

// Property name to wanted values, for findAllIDs.
using Queries = std::map<std::string, std::vector<std::string>>;

// How long content stays before it becomes purgeable when nothing is said.
inline constexpr Duration kDefaultPurgeDelay = Duration(5 * 60 * 1'000'000'000LL);
// The Redis key naming the default storage.
inline constexpr std::string_view kDefaultStorageKey = "config:default:storage";

struct Storage {
  Uuid ID;
  std::string Name;
  bool Default = false;
  std::optional<Url> Proxy;
  Duration PurgeDelay;
  std::string Provider;
  std::optional<std::map<std::string, std::string>> Config;
  std::shared_ptr<storage::Uploader> Uploader;
  std::shared_ptr<storage::Purger> Purger;
  log::Logger Logger;

  Uuid GetID() const { return ID; }
  std::string GetType() const { return "storage"; }

  // ---- JSON (json.cpp) ----

  // Writes the JSON object: name, default, proxy (left out when absent),
  // provider, config, type, id, purgeDelay (milliseconds).
  void WriteJSON(json::Writer& w) const;
  // The compact JSON text; fails with "error.json.marshal".
  Result<std::string> MarshalJSON() const;
  // Reads the JSON object. On a parse failure ("error.json.unmarshal" caused
  // by it) the record is unchanged. A missing or empty "id" gives a new
  // random ID; an "id" that is not a UUID fails with "error.json.unmarshal"
  // <- "error.argument.invalid" (what "id") <- the parser's failure, with the
  // other fields already set. A zero purge delay becomes 5 minutes. Uploader
  // and Purger are dropped, Logger is kept.
  Err UnmarshalJSON(std::string_view payload);

  // ---- persistence (save.cpp, update.cpp, default.cpp) ----

  // Stores the record (hash and index entries) and, when it is the default,
  // records that (SetDefault).
  Err Save(const db::Connection& conn) const;
  // Save, then clears the whole cache when the record is the default.
  Err Create(const db::Connection& conn) const;
  // When Default is set: writes the ID at "config:default:storage" and caches
  // the record under its ID, its Name and "default".
  Err SetDefault(const db::Connection& conn) const;
  // Replaces this record by `newRecord` everywhere: saves it, deletes the old
  // identifier's keys when the ID changed, gives it a logger derived from the
  // connection's, clears the cache when the default flag changed, and caches
  // it under its ID and Name.
  Err Update(const db::Connection& conn, const Storage& newRecord);
  // Caches one shared copy of the record under its ID text, its Name and
  // each extra key, with the cache's default lifetime.
  void updateCache(std::initializer_list<std::string_view> extraKeys = {}) const;

  // ---- upload pipeline (backend.cpp) ----

  // Uploads `content` through the Uploader: from memory when it holds data,
  // else downloaded from its URL (with `authorization` and its headers),
  // decrypted on the fly when `algorithm` is AESCTR. Normalises the content's
  // name, and may set its type (and name) from the download's answer. Gives
  // the Uploader's URL (which may come back beside another stage's failure)
  // and the earliest failure of any stage.
  Result<std::optional<Url>> Upload(const Context& ctx, Content& content, std::string_view ownerID,
                                    std::string_view authorization, CryptoAlgorithm algorithm,
                                    std::string_view key) const;

  // ---- media helpers (thumbnail.cpp, duration.cpp) ----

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
  Err PurgeAll(const Context& ctx) const;

  // The logger of an operation: the context's, else the record's.
  log::Logger loggerFor(const Context& ctx) const;
};

// ---- lookup and deletion (find.cpp, default.cpp, delete.cpp) ----

// The UUID of the default storage. Answers from the cache when it holds a
// "default" entry; when no default is recorded, makes the first stored
// storage the default. Fails with "error.notfound" (what "default") when
// there are no storages, and "error.argument.invalid" (what "value") when the
// recorded text is not a UUID.
Result<Uuid> FindDefaultID(const db::Connection& conn);
// Deletes the storage `id` (its hash and every index entry). Refuses the
// default storage, and a storage that another record's index refers to.
Err DeleteByID(const db::Connection& conn, const Uuid& id);
// The identifiers of the stored storages matching `queries` (all storages
// when null or empty): the union of all matches, each once, in order of
// discovery.
Result<std::vector<Uuid>> findAllIDs(const db::Connection& conn, const Queries* queries = nullptr);
// Drops the cached record found under `idOrName` from the entries under its
// ID text and its Name (a "default" entry stays).
void deleteFromCacheByIDOrName(std::string_view idOrName);

// ---- helpers of the upload pipeline (backend.cpp) ----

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
Err decryptStream(const Context& ctx, const log::Logger& logger, CryptoAlgorithm algorithm, std::string_view key,
                  io::Reader& reader, io::Writer& writer);

// ---- settings ----

// The default thumbnail URL: DEFAULT_THUMBNAIL_URL from the environment when
// set to an absolute http(s) URL, else a built-in HTTPS video-icon image.
Url DefaultThumbnailURL();

}  // namespace tarn::storage

// How a Storage is kept in the key-value store: the fields the structured
// write stores and reads back. The provider objects and the logger are not
// fields; the default flag is kept apart, under "config:default:storage".
// Declared here, beside the record, so that every use of the record with the
// store sees the same description.
template <>
struct tarn::db::Describe<tarn::storage::Storage> {
  using S = tarn::storage::Storage;
  static constexpr std::string_view name = "Storage";
  static constexpr auto fields =
      std::make_tuple(db::field("ID", &S::ID, "key"), db::field("Name", &S::Name, "index", "name"),
                      db::field("Default", &S::Default, "-"), db::field("Proxy", &S::Proxy, "omitempty"),
                      db::field("PurgeDelay", &S::PurgeDelay), db::field("Provider", &S::Provider, "index", "provider"),
                      db::field("Config", &S::Config));
};
