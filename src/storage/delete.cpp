// Deleting a storage, unless it is the default or still in use.
#include "db/connection.h"
#include "storage/cache.h"
#include "storage/persistence.h"

namespace tarn::storage {

[[nodiscard]] Err DeleteByID(const db::Connection& conn, const Uuid& id) {
  const std::string idText = id.String();
  // A failure to learn the default does not stop the deletion.
  if (auto [defaultID, err] = FindDefaultID(conn); !err && defaultID == id) {
    return errors::ArgumentInvalid.With("id", idText);
  }
  // Another record (a tenant) that indexes this storage would be left
  // pointing at nothing. A failed lookup counts as no such record.
  if (auto [key, err] = conn.FindKeyAsIndex(idText); !err && !key.empty()) {
    static const Error inUse(500, "error.runtime", "Used by at least one Tenant");
    return errors::ArgumentInvalid.WithCause("id", idText, inUse.New());
  }
  deleteFromCacheByIDOrName(idText);
  if (Err err = conn.DeleteKey("config:storages:" + idText)) return err;
  return conn.DeleteAllKeys("index:config:storages:*:" + db::EscapePattern(idText));
}

}  // namespace tarn::storage
