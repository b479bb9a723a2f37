// The default storage: recorded apart from the storages' hashes.
#include "db/connection.h"
#include "storage/cache.h"
#include "storage/persistence.h"

namespace tarn::storage {

Err Storage::SetDefault(const db::Connection& conn) const {
  if (!Default) return nullptr;
  if (Err err = conn.SetStringValue(kDefaultStorageKey, ID.String())) return err;
  updateCache({"default"});
  return nullptr;
}

Result<Uuid> FindDefaultID(const db::Connection& conn) {
  if (auto cached = storageCache().Get("default"); cached && *cached) return (*cached)->ID;

  auto [text, err] = conn.GetStringValue(kDefaultStorageKey);
  if (err) {
    if (!Is(err, errors::NotFound)) return {Uuid(), err};
    auto [ids, ferr] = findAllIDs(conn, nullptr);
    if (ferr) return {Uuid(), ferr};
    if (ids.empty()) return {Uuid(), errors::NotFound.With("default")};
    // No default recorded: the first storage found becomes the default. A
    // failure to record it only means the next call chooses again.
    (void)conn.SetStringValue(kDefaultStorageKey, ids.front().String());
    return ids.front();
  }
  auto [id, perr] = Uuid::Parse(text);
  if (perr) return {Uuid(), errors::ArgumentInvalid.WithCause("value", text, perr)};
  return id;
}

}  // namespace tarn::storage
