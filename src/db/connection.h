// The Redis persistence layer: a `Connection` through which records and
// values are kept in a Redis server.
//
// - scalar values under single keys, stored as their text between double
//   quotes (simple_values.cpp);
// - deleting keys and finding keys by pattern or by value, always with the
//   incremental SCAN (deleters.cpp, finders.cpp);
// - events published on channels and a subscription whose background
//   receiver fills a queue (publish.cpp, subscribe.cpp);
// - any described record (describe.h) stored as one hash with index keys, and
//   read back by key or by an indexed value (structured_write.cpp,
//   structured_read.cpp; the stored texts of values in value_text.cpp).
//
// Keys are lower-cased and trimmed before any command (the pattern of
// FindKey excepted).
//
// Thread-safety: every copy of a Connection shares one client, which may be
// used from many threads at once (each command borrows a pooled connection).
// Operations only read the record, except Subscribe and Close, which change
// `Subscriber` and must not overlap each other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/result.h"
#include "core/sync/context.h"
#include "core/types/duration.h"
#include "core/types/time.h"
#include "core/types/url.h"
#include "db/describe.h"
#include "db/options.h"
#include "db/pubsub.h"

namespace tarn::db {

class Client;
class Subscription;

// `text` with the glob characters of a SCAN MATCH pattern (*, ?, [, ] and
// the backslash) escaped, so that an identifier placed in a pattern matches
// only itself: "a*" would otherwise also match the keys of "ab".
std::string EscapePattern(std::string_view text);

// The same, except that "*" stays a wildcard: for a value that a caller
// searches for, where "D*" means any value that begins with "d".
std::string EscapePatternKeepingStar(std::string_view text);

// A connection carries the options it was opened with (Host, Port, ...,
// Logger, as given to Open) beside the client they made.
class Connection : public Options {
 public:
  // The open client, shared by every copy.
  std::shared_ptr<db::Client> Client;
  // The subscription made by Subscribe, or none.
  std::shared_ptr<db::Subscription> Subscriber;

  // ---- connection and context ----

  // "redis://HOST" for port 6379, else "redis://HOST:PORT";
  // "redis+sentinel://ADDRESSES/MASTER" and "redis+cluster://ADDRESSES" for
  // the other deployments.
  std::string String() const;
  // PING; the client's error as is.
  [[nodiscard]] Err Ping() const;
  // Ends the subscription (if any) and closes the client. The record must
  // not be used afterwards.
  void Close();
  // A context derived from `parent` that carries this connection.
  Context ToContext(const Context& parent) const;
  // The connection carried by `ctx`, or null.
  static const Connection* FromContext(const Context& ctx);

  // ---- scalar values ----

  [[nodiscard]] Err SetStringValue(std::string_view key, std::string_view value) const;
  [[nodiscard]] Err SetIntValue(std::string_view key, int64_t value) const;
  [[nodiscard]] Err SetTimeValue(std::string_view key, const Time& value) const;
  [[nodiscard]] Err SetDurationValue(std::string_view key, Duration value) const;
  [[nodiscard]] Err SetBoolValue(std::string_view key, bool value) const;
  // An absent URL writes nothing and succeeds.
  [[nodiscard]] Err SetURLValue(std::string_view key, const Url* value) const;
  [[nodiscard]] Err SetURLValue(std::string_view key, const Url& value) const { return SetURLValue(key, &value); }

  // "error.notfound" (what "key", the key as given) when the key is absent.
  Result<std::string> GetStringValue(std::string_view key) const;
  Result<int64_t> GetIntValue(std::string_view key) const;
  // On a read failure the value is the current time, on a parse failure
  // the zero time; use it only without error.
  Result<Time> GetTimeValue(std::string_view key) const;
  Result<Duration> GetDurationValue(std::string_view key) const;
  Result<bool> GetBoolValue(std::string_view key) const;
  Result<Url> GetURLValue(std::string_view key) const;

  // ---- deleting and finding keys ----

  [[nodiscard]] Err DeleteKey(std::string_view key) const;
  // Deletes every key FindAllKeys(pattern) finds, with one DEL. Nothing
  // found is success; a failed search is returned.
  [[nodiscard]] Err DeleteAllKeys(std::string_view pattern) const;
  // The first key of a scan over `pattern` containing `key` (any key when
  // `key` is empty); without a pattern, `key` itself when it exists.
  Result<std::string> FindKey(std::string_view pattern, std::string_view key) const;
  // The first index key in which `value` is a whole segment (not the last).
  Result<std::string> FindKeyAsIndex(std::string_view value) const;
  // The first key of a scan over `pattern` whose text value equals `value`.
  Result<std::string> FindKeyByValue(std::string_view pattern, std::string_view value, bool ignoreCase) const;
  Result<std::vector<std::string>> FindAllKeys(std::string_view pattern) const;
  Result<std::map<std::string, std::string>> FindAllKeysAndValues(std::string_view pattern) const;

  // ---- events ----

  // PUBLISH of the event's JSON form on `channel`.
  [[nodiscard]] Err Publish(std::string_view channel, std::string_view eventName, const Payload& payload) const;
  // SUBSCRIBE to `channels` on a connection of its own, and gives the queue
  // that a background receiver fills. When the server can be reached the
  // call returns subscribed, so no message published afterwards is missed;
  // otherwise, and whenever the connection is lost later, the receiver
  // reconnects and subscribes again (backing off up to a second). Failures
  // are logged at DEBUG and never returned. The new subscription replaces
  // `Subscriber`; the one it held before is closed, its queue too, as soon
  // as no other copy of this Connection still holds it.
  std::shared_ptr<MessageQueue> Subscribe(const std::vector<std::string>& channels);

  // ---- structured values ----

  // Stores `record` (a described record, or a reference to one) as one hash
  // under PREFIX:TYPEs:KEY, with an index key for every index field.
  [[nodiscard]] Err SetStructuredValue(std::string_view prefix, const Value& record) const;
  // The declared name (lower-cased) and key text of the field that keys the
  // record; two empty texts for values that are not records.
  std::pair<std::string, std::string> GetKey(const Value& record) const;
  // Fills `record` from the hash stored under PREFIX:TYPEs:KEY. `registry`
  // rebuilds polymorphic fields and may be null.
  [[nodiscard]] Err GetStructuredValue(std::string_view prefix, std::string_view key, const Target& record,
                                       const TypeRegistry* registry = nullptr) const;
  // Fills `record` from the record whose index `index` holds `value`.
  [[nodiscard]] Err GetStructuredValueBy(std::string_view prefix, std::string_view index, const Value& value,
                                         const Target& record, const TypeRegistry* registry = nullptr) const;

  // The key text of a record: the last field whose tag contains "key" (else
  // the first field), lower-cased.
  std::string getKey(const Value& record) const;
};

// Opens a client from the options (trying MaxRetries more times when a
// server cannot be reached) and gives a connection that uses it. Sentinels
// without a master name, bad addresses, or a database other than 0 on a
// cluster, or a negative reply limit fail with "error.argument.missing" or
// "error.argument.invalid".
Result<Connection> Open(const Options& options);

// Lower-cased and trimmed, as every key is before a command.
std::string NormalizeKey(std::string_view key);

}  // namespace tarn::db
