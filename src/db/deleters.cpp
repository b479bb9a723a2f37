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
  // One DEL for all keys; on a cluster one per hash slot, since a command
  // cannot span slots.
  if (!Client) return RedisError("redis: client is closed");
  int64_t deleted = 0;
  std::vector<std::string_view> args;
  for (const auto& group : Client->GroupBySlot(keys)) {
    args.assign({"DEL"});
    args.insert(args.end(), group.begin(), group.end());
    auto [reply, derr] = internal::Command(*this, args);
    if (derr) return derr;
    deleted += reply->integer;
  }
  const int64_t found = static_cast<int64_t>(keys.size());
  if (deleted != found) {
    const int64_t remaining = found - deleted;
    log.Errorf("Failed to delete %d keys (%d remaining)", found, remaining);
    return NewPlain(text::Sprintf("%d keys remaining", remaining));
  }
  return nullptr;
}

}  // namespace tarn::db
