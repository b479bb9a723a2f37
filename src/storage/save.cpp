// Saving and creating storages.
#include "db/connection.h"
#include "storage/cache.h"

namespace tarn::storage {

Err Storage::Save(const db::Connection& conn) const {
  if (Err err = conn.SetStructuredValue("config", *this)) return err;
  return SetDefault(conn);
}

Err Storage::Create(const db::Connection& conn) const {
  if (Err err = Save(conn)) return err;
  // A new default changes what every cached "default" lookup must answer.
  if (Default) storageCache().Clear();
  return nullptr;
}

}  // namespace tarn::storage
