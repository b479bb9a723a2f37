/*
 * Lists, adds, deletes and replaces the service's storages. AddStorage goes through the client's
 * create helper. Its check fetches the list again and compares the entry carrying the storage's id
 * with the JSON that was sent. SetStorages can first delete every existing storage, then adds each
 * new one and gathers the failures.
 */
#include "clientlib/client.h"
#include "clientlib/data_list.h"
#include "core/json/reader.h"

namespace tarn::tarnclient {

Result<std::vector<storage::Storage>> Client::GetStorages() const {
  auto res = call("storages", "GET", nullptr, Logger);
  if (res.err) return res.err;
  // Each element of the response's data list is read by parsing its raw JSON text again through
  // Storage::UnmarshalJSON.
  return detail::ReadDataList<storage::Storage>(
      res.value.Data, "storagesBody",
      [](storage::Storage& s, const json::Value& v) { return s.UnmarshalJSON(v.Raw()); });
}

Err Client::AddStorage(const storage::Storage* storage) const {
  if (!storage) return errors::ArgumentMissing.With("storage");
  log::Logger log = Logger.Child(Logger.Topic(), "addstorage", {{"storage", storage->ID.String()}});
  log.Debugf("Adding Storage");
  // Whether the service holds the storage as sent (it carries its id).
  auto created = [this, storage]() -> Result<bool> {
    auto [mine, merr] = storage->MarshalJSON();
    if (merr) return merr;
    auto [held, err] = GetStorages();
    if (err) return err;
    return detail::HoldsAsSent(held, storage->ID, mine);
  };
  Err e = create("storages", http::JSONPayload(*storage), created, log).err;
  if (!e) return nullptr;
  // Any error from create is reported as an invalid argument naming the storage, with that error
  // as its cause.
  return errors::ArgumentInvalid.WithCause("storage", storage->Name, e);
}

Err Client::DeleteStorage(const Uuid& id) const {
  const std::string text = id.String();
  log::Logger log = Logger.Child(Logger.Topic(), "deletestorage", {{"storage", text}});
  log.Debugf("Deleting Storage");
  return call(EntryPath("storages", text), "DELETE", nullptr, log).err;
}

Err Client::SetStorages(const std::vector<storage::Storage>& storages, bool overwrite) const {
  // An empty list does nothing, even with overwrite, so the existing storages are kept.
  if (storages.empty()) return nullptr;
  log::Logger log = Logger.Child(Logger.Topic(), "setstorages");
  if (overwrite) {
    log.Debugf("Collecting existing storages");
    auto existing = GetStorages();
    if (existing.err) return existing.err;
    log.Debugf("Found %d storages", existing.value.size());
    for (const auto& s : existing.value) {
      // Deleting stops at the first failure, which leaves the remaining storages in place and adds
      // none.
      if (Err e = DeleteStorage(s.ID)) return e;
    }
  }
  log.Debugf("Adding %d storages", storages.size());
  MultiError failures;
  // Every storage is tried even after one fails; the errors are combined into one.
  for (const auto& s : storages) failures.Append(AddStorage(&s));
  return failures.AsError();
}

}  // namespace tarn::tarnclient
