// Commands on the Redis persistence layer: records, scalar values, keys and
// events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "core/json/writer.h"
#include "core/text/format.h"
#include "core/types/duration.h"
#include "core/types/time.h"
#include "core/types/url.h"
#include "db/pubsub.h"
#include "lab.h"
#include "notifier/persistence.h"
#include "storage/storage.h"

namespace tarn::lab {

namespace {

// ---- records ----

// What the record commands do with one record type.
struct RecordOps {
  std::string_view defaultPrefix;
  // Each function returns the command's exit code: 0 once the record was printed, 1 after Fail
  // printed the error.
  std::function<int(const db::Connection&, const std::string& prefix, const std::string& json)> save;
  std::function<int(const db::Connection&, const std::string& prefix, const std::string& key)> get;
  std::function<int(const db::Connection&, const std::string& prefix, const std::string& index,
                    const std::string& value)>
      getBy;
};

template <typename R>
void printRecord(const R& record) {
  std::string out;
  json::Writer w(out);
  record.WriteJSON(w);
  PrintJSON(out);
}

// Builds the three operations for one record type R. R must unmarshal from JSON, write itself as
// JSON and work with the connection's structured-value calls.
template <typename R>
RecordOps recordOps(std::string_view defaultPrefix) {
  RecordOps ops;
  ops.defaultPrefix = defaultPrefix;
  // The JSON is parsed before anything is written, so invalid input leaves Redis untouched; the
  // output comes from the same object that was stored.
  ops.save = [](const db::Connection& conn, const std::string& prefix, const std::string& json) {
    R record;
    if (Err err = record.UnmarshalJSON(json)) return Fail(err);
    if (Err err = conn.SetStructuredValue(prefix, record)) return Fail(err);
    printRecord(record);
    return 0;
  };
  ops.get = [](const db::Connection& conn, const std::string& prefix, const std::string& key) {
    R record;
    if (Err err = conn.GetStructuredValue(prefix, key, record)) return Fail(err);
    printRecord(record);
    return 0;
  };
  ops.getBy = [](const db::Connection& conn, const std::string& prefix, const std::string& index,
                 const std::string& value) {
    R record;
    if (Err err = conn.GetStructuredValueBy(prefix, index, value, record)) return Fail(err);
    printRecord(record);
    return 0;
  };
  return ops;
}

// The record types the record commands know, by type name.
const std::map<std::string, RecordOps>& recordTypes() {
  // A function-local static, built once on first use. Being a std::map, it keeps its names sorted.
  static const std::map<std::string, RecordOps> types = {
      {"storage", recordOps<storage::Storage>("config")},
      {"slack", recordOps<notifier::Slack>(notifier::kDestinationsPrefix)},
      {"discord", recordOps<notifier::Discord>(notifier::kDestinationsPrefix)},
      {"pagerduty", recordOps<notifier::PagerDuty>(notifier::kDestinationsPrefix)},
      {"skyloom", recordOps<notifier::Skyloom>(notifier::kDestinationsPrefix)},
  };
  return types;
}

// The sorted names feed the CLI::IsMember checks below, so TYPE accepts only these keys.
std::vector<std::string> recordTypeNames() {
  std::vector<std::string> names;
  for (const auto& [name, ops] : recordTypes()) names.push_back(name);
  return names;
}

// One Args serves save, get and get-by. That works because require_subcommand(1) lets only one of
// them run per invocation.
void addRecordCommands(CLI::App& app, Lab& lab) {
  auto* record = app.add_subcommand("record", "store and read records as Redis hashes with index keys");
  record->require_subcommand(1);
  const auto types = recordTypeNames();

  struct Args {
    std::string type, file, key, index, value, prefix;
  };
  auto args = std::make_shared<Args>();
  // Reads args when called at run time, after parsing, not when registered. recordTypes().at
  // cannot miss, because TYPE was already checked against the same names.
  auto prefixOf = [args] {
    return args->prefix.empty() ? std::string(recordTypes().at(args->type).defaultPrefix) : args->prefix;
  };

  auto* save = record->add_subcommand("save", "store a record read from a JSON file (- for standard input)");
  save->add_option("TYPE", args->type, "record type")->required()->check(CLI::IsMember(types));
  save->add_option("FILE", args->file, "JSON file of the record")->required();
  save->add_option("--prefix", args->prefix, "key prefix (default: the type's own)");
  save->callback([&lab, args, prefixOf] {
    lab.run = [&lab, args, prefixOf] {
      // The file is read before connecting, so an unreadable file fails without opening Redis.
      auto [json, err] = ReadInput(args->file);
      if (err) return Fail(err);
      return lab.WithConnection(
          [&](db::Connection& conn) { return recordTypes().at(args->type).save(conn, prefixOf(), json); });
    };
  });

  auto* get = record->add_subcommand("get", "read a record by its key");
  get->add_option("TYPE", args->type, "record type")->required()->check(CLI::IsMember(types));
  get->add_option("KEY", args->key, "the record's key")->required();
  get->add_option("--prefix", args->prefix, "key prefix (default: the type's own)");
  get->callback([&lab, args, prefixOf] {
    lab.run = [&lab, args, prefixOf] {
      return lab.WithConnection(
          [&](db::Connection& conn) { return recordTypes().at(args->type).get(conn, prefixOf(), args->key); });
    };
  });

  auto* getBy = record->add_subcommand("get-by", "read a record by an indexed value");
  getBy->add_option("TYPE", args->type, "record type")->required()->check(CLI::IsMember(types));
  getBy->add_option("INDEX", args->index, "index name")->required();
  getBy->add_option("VALUE", args->value, "indexed value")->required();
  getBy->add_option("--prefix", args->prefix, "key prefix (default: the type's own)");
  getBy->callback([&lab, args, prefixOf] {
    lab.run = [&lab, args, prefixOf] {
      return lab.WithConnection([&](db::Connection& conn) {
        return recordTypes().at(args->type).getBy(conn, prefixOf(), args->index, args->value);
      });
    };
  });
}

// ---- scalar values ----

const std::vector<std::string> kValueKinds = {"string", "int", "bool", "time", "duration", "url"};

// Stores `text` read as a value of `kind`, then writes that value as JSON.
int setValue(const db::Connection& conn, const std::string& kind, const std::string& key, const std::string& text,
             json::Writer& w) {
  // Each branch checks the text, stores the value, and only then writes it to w. On failure w
  // stays empty, Fail has printed the error, and 1 is returned.
  if (kind == "string") {
    if (Err err = conn.SetStringValue(key, text)) return Fail(err);
    w.String(text);
  } else if (kind == "int") {
    char* end = nullptr;
    // errno is cleared first so that ERANGE reflects only this call. For example,
    // "9223372036854775808" overflows and is rejected.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The empty check is needed because strtoll returns 0 for "". *end rejects trailing text such
    // as "12a"; a leading "+" or leading whitespace is still accepted by strtoll.
    if (text.empty() || *end != '\0' || errno == ERANGE) return Fail(errors::ArgumentInvalid.With("value", text));
    if (Err err = conn.SetIntValue(key, v)) return Fail(err);
    w.Int(v);
  } else if (kind == "bool") {
    // Only lowercase "true" and "false" pass; "True" or "1" fail.
    if (text != "true" && text != "false") return Fail(errors::ArgumentInvalid.With("value", text));
    if (Err err = conn.SetBoolValue(key, text == "true")) return Fail(err);
    w.Bool(text == "true");
  } else if (kind == "time") {
    auto [t, err] = ParseRFC3339(text);
    if (err) return Fail(err);
    if (Err e = conn.SetTimeValue(key, t)) return Fail(e);
    // As stored: whole seconds.
    w.String(t.RFC3339());
  } else if (kind == "duration") {
    auto [d, err] = ParseAnyDuration(text);
    if (err) return Fail(err);
    if (Err e = conn.SetDurationValue(key, d)) return Fail(e);
    w.String(d.String());
  } else {
    auto [u, err] = Url::Parse(text);
    if (err) return Fail(err);
    if (Err e = conn.SetURLValue(key, u)) return Fail(e);
    w.String(u.String());
  }
  return 0;
}

// Reads the value of `kind` under `key` and writes it as JSON.
int getValue(const db::Connection& conn, const std::string& kind, const std::string& key, json::Writer& w) {
  if (kind == "string") {
    auto [v, err] = conn.GetStringValue(key);
    if (err) return Fail(err);
    w.String(v);
  } else if (kind == "int") {
    auto [v, err] = conn.GetIntValue(key);
    if (err) return Fail(err);
    w.Int(v);
  } else if (kind == "bool") {
    auto [v, err] = conn.GetBoolValue(key);
    if (err) return Fail(err);
    w.Bool(v);
  } else if (kind == "time") {
    auto [v, err] = conn.GetTimeValue(key);
    if (err) return Fail(err);
    // Printed with nanosecond precision, whatever precision the stored value carries; set prints
    // whole seconds.
    w.String(v.RFC3339Nano());
  } else if (kind == "duration") {
    auto [v, err] = conn.GetDurationValue(key);
    if (err) return Fail(err);
    w.String(v.String());
  } else {
    auto [v, err] = conn.GetURLValue(key);
    if (err) return Fail(err);
    w.String(v.String());
  }
  return 0;
}

void addValueCommands(CLI::App& app, Lab& lab) {
  auto* value = app.add_subcommand("value", "store and read scalar values");
  value->require_subcommand(1);
  struct Args {
    std::string kind, key, value;
  };
  // One Args serves both set and get, which never run together.
  auto args = std::make_shared<Args>();

  auto* set = value->add_subcommand("set", "store a value under a key; prints the value stored");
  set->add_option("KIND", args->kind, "string, int, bool, time, duration or url")
      ->required()
      ->check(CLI::IsMember(kValueKinds));
  set->add_option("KEY", args->key, "the key")->required();
  set->add_option("VALUE", args->value, "the value's text")->required();
  set->callback([&lab, args] {
    lab.run = [&lab, args] {
      return lab.WithConnection([&](db::Connection& conn) {
        std::string out;
        json::Writer w(out);
        // A nonzero code means the error was already printed; out is then dropped, so no partial
        // JSON reaches standard output.
        if (int code = setValue(conn, args->kind, args->key, args->value, w)) return code;
        PrintJSON(out);
        return 0;
      });
    };
  });

  auto* get = value->add_subcommand("get", "read the value under a key");
  get->add_option("KIND", args->kind, "string, int, bool, time, duration or url")
      ->required()
      ->check(CLI::IsMember(kValueKinds));
  get->add_option("KEY", args->key, "the key")->required();
  get->callback([&lab, args] {
    lab.run = [&lab, args] {
      return lab.WithConnection([&](db::Connection& conn) {
        std::string out;
        json::Writer w(out);
        if (int code = getValue(conn, args->kind, args->key, w)) return code;
        PrintJSON(out);
        return 0;
      });
    };
  });
}

// ---- keys ----

void printKeys(std::vector<std::string> keys) {
  // Sorted so the output does not depend on the order SCAN returns keys in.
  std::sort(keys.begin(), keys.end());
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& k : keys) w.String(k);
  w.EndArray();
  PrintJSON(out);
}

void addKeyCommands(CLI::App& app, Lab& lab) {
  auto* keys = app.add_subcommand("keys", "find and delete keys by pattern");
  keys->require_subcommand(1);
  // One pattern string is shared by find and delete; only one of them runs per invocation.
  auto pattern = std::make_shared<std::string>();

  auto* find = keys->add_subcommand("find", "list the keys matching a pattern, sorted");
  find->add_option("PATTERN", *pattern, "a SCAN MATCH pattern")->required();
  find->callback([&lab, pattern] {
    lab.run = [&lab, pattern] {
      return lab.WithConnection([&](db::Connection& conn) {
        // Here a NotFound from FindAllKeys fails the command, unlike in delete below.
        auto [found, err] = conn.FindAllKeys(*pattern);
        if (err) return Fail(err);
        printKeys(std::move(found));
        return 0;
      });
    };
  });

  auto* del = keys->add_subcommand("delete", "delete the keys matching a pattern; prints the keys found");
  del->add_option("PATTERN", *pattern, "a SCAN MATCH pattern")->required();
  del->callback([&lab, pattern] {
    lab.run = [&lab, pattern] {
      return lab.WithConnection([&](db::Connection& conn) {
        // Listed first so that the operator sees what went.
        auto [found, err] = conn.FindAllKeys(*pattern);
        // Nothing matched: nothing to delete, which is not a failure.
        if (Is(err, errors::NotFound)) {
          printKeys({});
          return 0;
        }
        if (err) return Fail(err);
        // DeleteAllKeys is given the pattern again, not the list found above, and the list printed
        // is that earlier one.
        if (Err e = conn.DeleteAllKeys(*pattern)) return Fail(e);
        printKeys(std::move(found));
        return 0;
      });
    };
  });
}

// ---- events ----

std::atomic<bool> interrupted{false};

// Only sets the atomic flag; the subscribe loop polls it between waits.
extern "C" void onInterrupt(int) {
  interrupted = true;
}

// One received message as a JSON line: the channel and the event's name and
// data text, or the raw payload when it is not an event.
std::string messageLine(const db::Message& m) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("channel");
  w.String(m.Channel);
  db::PubSubEvent event;
  // A payload that does not unmarshal as an event goes out raw under "payload" instead of "event"
  // and "data".
  if (Err err = event.UnmarshalJSON(m.Payload)) {
    w.Key("payload");
    w.String(m.Payload);
  } else {
    w.Key("event");
    w.String(event.EventName);
    w.Key("data");
    w.String(event.Payload.Text());
  }
  w.EndObject();
  return out;
}

void addEventCommands(CLI::App& app, Lab& lab) {
  struct Args {
    std::string channel, event, json;
    std::vector<std::string> channels;
    int count = 0;
  };
  auto args = std::make_shared<Args>();

  auto* publish = app.add_subcommand("publish", "publish an event with a JSON payload; prints the event sent");
  publish->add_option("CHANNEL", args->channel, "channel")->required();
  publish->add_option("EVENT", args->event, "event name")->required();
  publish->add_option("JSON", args->json, "payload as JSON text")->required();
  publish->callback([&lab, args] {
    lab.run = [&lab, args] {
      return lab.WithConnection([&](db::Connection& conn) {
        db::PubSubEvent event{args->event, db::Payload::JSON(args->json)};
        // Encoded first: a payload that is not JSON fails before anything is sent.
        auto [text, err] = event.MarshalJSON();
        if (err) return Fail(err);
        // The event name and payload are published separately; the text printed is this program's
        // own encoding from MarshalJSON.
        if (Err e = conn.Publish(args->channel, args->event, event.Payload)) return Fail(e);
        PrintJSON(text);
        return 0;
      });
    };
  });

  auto* subscribe =
      app.add_subcommand("subscribe", "print the events of channels as JSON lines until interrupted or --count");
  subscribe->add_option("CHANNEL", args->channels, "channels")->required();
  subscribe->add_option("--count", args->count, "stop after this many events (0: never)")
      ->check(CLI::NonNegativeNumber);
  subscribe->callback([&lab, args] {
    lab.run = [&lab, args] {
      return lab.WithConnection([&](db::Connection& conn) {
        // Handlers are installed only for subscribe, so every other command keeps the default
        // Ctrl-C behaviour.
        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        auto queue = conn.Subscribe(args->channels);
        int received = 0;
        // A count of 0 never stops on count. With --count 3 the loop ends right after the third
        // message is printed.
        while (!interrupted && (args->count == 0 || received < args->count)) {
          // The 200 ms wait bounds how long the loop takes to notice a signal when no message
          // arrives.
          auto m = queue->PopFor(std::chrono::milliseconds(200));
          if (!m) {
            // A closed queue ends the loop; the command still exits with 0, as it does after an
            // interrupt or after reaching --count.
            if (queue->Closed()) break;
            continue;
          }
          PrintJSON(messageLine(*m));
          ++received;
        }
        return 0;
      });
    };
  });
}

}  // namespace

void AddRedisCommands(CLI::App& app, Lab& lab) {
  addRecordCommands(app, lab);
  addValueCommands(app, lab);
  addKeyCommands(app, lab);
  addEventCommands(app, lab);
}

}  // namespace tarn::lab
