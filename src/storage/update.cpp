// Replacing a stored storage by a new version of itself.
#include "db/connection.h"
#include "storage/cache.h"
#include "storage/persistence.h"

namespace tarn::storage {

// The update is written as a whole-record assignment, and this method then saves the record and
// refreshes the logger and caches. If saving or deleting fails, it returns early and leaves the
// caches untouched.
Err Storage::Update(const db::Connection& conn, const Storage& newRecord) {
  // This is taken before the assignment below overwrites Default. When it changed, the whole
  // storage cache is cleared, not just this record refreshed.
  const bool defaultChanged = Default != newRecord.Default;
  const Uuid oldID = ID;

  *this = newRecord;
  if (Err err = Save(conn)) return err;
  // If the new record has a different ID, the record under the old ID is deleted only after the
  // new one has been saved.
  if (ID != oldID) {
    if (Err err = DeleteByID(conn, oldID)) return err;
  }
  Logger = conn.Logger.Child("storage", "storage", {{"provider", Provider}, {"storage_id", ID.String()}});
  if (defaultChanged) storageCache().Clear();
  updateCache();
  return nullptr;
}

}  // namespace tarn::storage
