// Stored storages: one Redis hash per storage under "config:storages:<id>",
// index entries for name and provider, and the key "config:default:storage"
// naming the default storage. Saving and updating a record are its own
// operations (storage.h); this header finds and deletes stored ones
// (find.cpp, default.cpp, delete.cpp).
//
// Thread-safety: as the connection's; the cache is safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/types/uuid.h"
#include "storage/storage.h"

namespace tarn::storage {

// Property name to wanted values, for findAllIDs.
using Queries = std::map<std::string, std::vector<std::string>>;

// The Redis key naming the default storage.
inline constexpr std::string_view kDefaultStorageKey = "config:default:storage";

// The UUID of the default storage. Answers from the cache when it holds a
// "default" entry; when no default is recorded, makes the first stored
// storage the default. Fails with "error.notfound" (what "default") when
// there are no storages, and "error.argument.invalid" (what "value") when the
// recorded text is not a UUID.
Result<Uuid> FindDefaultID(const db::Connection& conn);
// Deletes the storage `id` (its hash and every index entry). Refuses the
// default storage, and a storage that another record's index refers to.
[[nodiscard]] Err DeleteByID(const db::Connection& conn, const Uuid& id);
// The identifiers of the stored storages matching `queries` (all storages
// when null or empty): the union of all matches, each once, in order of
// discovery.
Result<std::vector<Uuid>> findAllIDs(const db::Connection& conn, const Queries* queries = nullptr);
// Drops the cached record found under `idOrName` from the entries under its
// ID text and its Name (a "default" entry stays).
void deleteFromCacheByIDOrName(std::string_view idOrName);

}  // namespace tarn::storage
