#include "core/text/format.h"
#include "db/connection.h"
#include "db/internal.h"

namespace tarn::db {

Err Connection::DeleteKey(std::string_view key) const {
  auto [reply, err] = internal::Command(*this, {"DEL", NormalizeKey(key)});
  if (err) return err;
  Logger.Tracef("Deleted %d keys (key was %s)", reply->integer, key);
  return nullptr;
}

Err Connection::DeleteAllKeys(std::string_view pattern) const {
  log::Logger log = internal::Scoped(*this, "deleteallkeys");
  auto [keys, err] = FindAllKeys(pattern);
  if (err) {
    // Nothing to delete is not a failure; a search that failed is.
    if (Is(err, errors::NotFound)) return nullptr;
    return err;
  }
  if (keys.empty()) {
    log.Tracef("No key matched pattern %s", pattern);
    return nullptr;
  }
  log.Tracef("Deleting keys: %#v", keys);
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 1);
  args.push_back("DEL");
  for (const auto& k : keys) args.push_back(k);
  auto [reply, derr] = internal::Command(*this, args);
  if (derr) return derr;
  const int64_t deleted = reply->integer;
  const int64_t found = static_cast<int64_t>(keys.size());
  if (deleted != found) {
    const int64_t remaining = found - deleted;
    log.Errorf("Failed to delete %d keys (%d remaining)", found, remaining);
    return NewPlain(text::Sprintf("%d keys remaining", remaining));
  }
  return nullptr;
}

}  // namespace tarn::db
