// Finding storage identifiers by property values.
#include <algorithm>

#include "core/text/ascii.h"
#include "core/text/format.h"
#include "db/connection.h"
#include "storage/persistence.h"
#include "storage/storage.h"

namespace tarn::storage {

namespace {

// Appends the identifiers that end the keys; keys whose last segment is not
// a UUID are logged and skipped.
void appendIDs(const log::Logger& logger, const std::vector<std::string>& keys, std::vector<Uuid>& ids, bool unique) {
  // The identifier is the text after the last colon, or the whole key when it has none.
  for (const auto& key : keys) {
    auto pos = key.rfind(':');
    std::string_view tail = pos == std::string::npos ? std::string_view(key) : std::string_view(key).substr(pos + 1);
    auto [id, err] = Uuid::Parse(tail);
    if (err) {
      logger.Warnf("Invalid Storage identifier \"%s\", ignoring (Error: %s)", key, err->Text());
      continue;
    }
    // A linear scan over the IDs collected so far keeps the first occurrence and its order.
    if (unique && std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }
}

}  // namespace

// Without queries, returns the ID of every "config:storages:" key. With queries, each
// property/value pair adds the IDs it matches, deduplicated, so the result is the union in query
// order. Any key lookup error discards what was found and returns that error.
Result<std::vector<Uuid>> findAllIDs(const db::Connection& conn, const Queries* queries) {
  auto logger = conn.Logger.Child("storage", "findallids");
  std::vector<Uuid> ids;
  if (!queries || queries->empty()) {
    auto [keys, err] = conn.FindAllKeys("config:storages:*");
    if (err) return {std::vector<Uuid>{}, err};
    appendIDs(logger, keys, ids, false);
    return ids;
  }

  logger.Debugf("#%d Queries to fulfill", queries->size());
  for (const auto& [property, values] : *queries) {
    for (const auto& value : values) {
      logger.Tracef("Searching for %s=%s", property, value);
      // Values come from callers: escaped, "a*" matches only "a*".
      std::string pattern =
          ascii::ToLower(property) == "id"
              ? text::Sprintf("config:storages:%s", db::EscapePattern(value))
              : text::Sprintf("index:config:storages:%s:%s:*", db::EscapePattern(property), db::EscapePattern(value));
      auto [keys, err] = conn.FindAllKeys(pattern);
      // An error on any one pattern ends the whole search.
      if (err) return {std::vector<Uuid>{}, err};
      logger.Tracef("Found keys: %#v", keys);
      appendIDs(logger, keys, ids, true);
      logger.Debugf("Matched %d ids: %#v", ids.size(), ids);
    }
  }
  return ids;
}

}  // namespace tarn::storage
