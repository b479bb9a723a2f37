// Notification destinations: the `Emitter` interface shared by the four
// destination records (Slack, Discord, PagerDuty, Skyloom), their JSON forms
// and the polymorphic readers that turn a JSON object or array back into
// records of the right types through the process-wide registry.
//
// Every record writes its own JSON object with a "type" discriminator; an
// empty topic is written, read and saved as "default".
//
// Thread-safety: records are plain values owned by one thread at a time. The
// registry is filled once (by `Init`, or on first use) and only read after.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/json/writer.h"
#include "core/log/logger.h"
#include "core/types/secrets.h"
#include "core/types/url.h"

namespace tarn::db {
class Connection;
}

namespace tarn::notifier {

// The optional details of an alert ("applicationName", "componentName",
// "cloudClusterId", ...); a key is present even with an empty value.
using Params = std::map<std::string, std::string>;
// One option map of `Save`; only an "id" entry (any letter case) is used.
using SaveOptions = std::map<std::string, std::string>;

// The topic that stands for an empty one.
inline constexpr std::string_view kDefaultTopic = "default";
// The prefix under which destinations are stored in Redis.
inline constexpr std::string_view kDestinationsPrefix = "config:notifier:destinations";

// A notification destination. Operations in slot order.
class Emitter {
 public:
  virtual ~Emitter() = default;

  // Delivers one alert. `params` may be null (reads as empty); the Skyloom
  // destination adds "status", "message" and "emoji" to a given map. `proxy`
  // may be null (the process's proxy environment then applies).
  [[nodiscard]] virtual Err EmitMessage(std::string_view status, std::string_view message, Params* params,
                                        const Url* proxy, const log::Logger& logger) = 0;
  virtual std::string GetID() const = 0;
  // The topic as held: empty stays empty until written, read or saved.
  virtual std::string GetTopic() const = 0;
  // The type key: "discord", "skyloom", "pagerduty" or "slack".
  virtual std::string GetType() const = 0;
  // Completes ID (option "id", else a new UUID when empty) and Topic, then
  // stores the record under "config:notifier:destinations". `db` is required.
  [[nodiscard]] virtual Err Save(db::Connection* db, const std::vector<SaveOptions>& options) = 0;
  [[nodiscard]] Err Save(db::Connection* db) { return Save(db, {}); }

  // Writes the record's JSON object, members in the record's own order.
  virtual void WriteJSON(json::Writer& w) const = 0;
  // The record's compact JSON text; fails with "error.json.marshal".
  Result<std::string> MarshalJSON() const;
  // Reads one JSON object of this record's type. On failure the record keeps
  // its previous fields; see the records' readers for the errors.
  [[nodiscard]] virtual Err UnmarshalJSON(std::string_view payload) = 0;

  // The record's secret members, for redaction and its detection: its
  // kind's own and the members this version does not know.
  virtual SecretMembers Secrets() = 0;

  // Members of the JSON form that this version does not know, kept as they
  // came and written back after the known ones.
  json::RawMembers Extra;
};

using EmitterPtr = std::shared_ptr<Emitter>;

// Fills the destination registry and parses the Skyloom message template.
// Called once at start-up; a failure must stop the program. Later calls
// return the first outcome.
[[nodiscard]] Err Init();

// The type keys known to the registry, sorted.
std::vector<std::string> RegisteredTypes();

// Reads one destination of any registered type from a JSON object:
// - "type" absent or "": "error.json.unmarshal" caused by
//   "error.argument.missing" (what "type");
// - "type" not registered: "error.json.unmarshal" caused by
//   "error.type.invalid" (what the type text, value the known keys);
// - not an object, or the record's own reader failed: that failure.
Result<EmitterPtr> UnmarshalEmitter(std::string_view payload);
// Reads a JSON array of destinations in order; null gives an empty list, a
// payload that is not an array gives the parser's failure, and the first
// failing element ends the read with its failure and no records.
Result<std::vector<EmitterPtr>> UnmarshalEmitters(std::string_view payload);

// Writes a list of destinations as a JSON array (a null entry as null).
void WriteEmitters(json::Writer& w, const std::vector<EmitterPtr>& list);

}  // namespace tarn::notifier
