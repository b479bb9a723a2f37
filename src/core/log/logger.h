// The structured logger: JSON-lines records with sorted keys.
//
// A `Logger` is a cheap handle (copyable, shared state). The root logger has
// a name and one or more streams; children add a topic, a scope and fields
// and write through their parent, their own fields taking precedence.
// Records below the filter level of their (topic, scope) are dropped before
// any formatting happens, so a filtered-out call costs a level lookup.
//
// Secrets never reach a record: callers mask values before passing them.
//
// Thread-safety: a Logger may be used from many threads at once; each stream
// serialises its writes, flushes and close with its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/text/format.h"

namespace tarn::log {

// Record levels; one byte each.
enum class Level : uint8_t {
  Unset = 0,
  Never = 1,
  Trace = 10,
  Debug = 20,
  Info = 30,
  Warn = 40,
  Error = 50,
  Fatal = 60,
  Always = 255,
};

// "TRACE", "INFO", ...; a value between two levels takes the name of the
// lower one, anything above FATAL is "ALWAYS".
std::string_view LevelName(Level level);
// Parses an upper-case level name; anything else is Never.
Level ParseLevel(std::string_view name);
// Whether an environment value means "on": not empty and, lower-cased,
// contained in "1onyestrue" (DEBUG, LOG_SOURCEINFO).
bool EnvFlag(const char* value);

// What a program decided about its logging from its own options: these
// take the place of DEBUG and LOG_DESTINATION in the environment for every
// logger and filter made after the call. Call it once, before other threads
// start. Without settings (nullopt), the environment applies again.
struct RunSettings {
  bool debug = false;
  std::string destination;  // as LOG_DESTINATION: comma-separated, "" for standard output
};
void Configure(std::optional<RunSettings> settings);
// The settings given to Configure; null when it was not called.
const RunSettings* Configured();

// The arguments a message formats: an error given beyond the format's
// placeholders is attached to the record under "err", not formatted.
std::span<const text::Arg> MessageArgs(std::string_view format, std::span<const text::Arg> args);

// A JSON text written unchanged as a field value.
struct RawJSON {
  std::string text;
};
// The value of a record field.
using FieldValue = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, RawJSON>;
using Fields = std::map<std::string, FieldValue, std::less<>>;

// Filter levels per (topic, scope); "any" matches every topic or scope, and
// an empty or "*" topic or scope means "any".
class LevelSet {
 public:
  // Parses the LOG_LEVEL form: "INFO;DEBUG:{http};TRACE:{db:read,write}".
  // Entries that do not follow the form are skipped; an unknown level name
  // means Never.
  static LevelSet Parse(std::string_view text);
  // LOG_LEVEL (default "INFO"), then (any, any) = Debug when DEBUG is on
  // (or when Configure said so).
  static LevelSet FromEnvironment();
  void Set(Level level, std::string_view topic = "any", std::string_view scope = "any");
  // (topic, scope), else (topic, any), else (any, scope), else (any, any),
  // else Unset. Allocates nothing.
  Level Get(std::string_view topic, std::string_view scope) const;
  // Whether a record at `level` passes the filter of (topic, scope).
  bool Allows(Level level, std::string_view topic, std::string_view scope) const;
  // The LOG_LEVEL form of the set, as used in a stream's description.
  std::string String() const;
  bool Empty() const { return levels_.empty(); }

 private:
  struct Entry {
    std::string topic;
    std::string scope;
    Level level;
  };
  const Entry* find(std::string_view topic, std::string_view scope) const;

  // Few entries in practice: a linear search beats a map and needs no key
  // objects.
  std::vector<Entry> levels_;
};

class Stream;

// A message format with the place it was written, for the source fields.
struct Format {
  std::string_view text;
  std::source_location where;
  Format(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Format(std::string_view t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Format(const std::string& t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
};

class Logger {
 public:
  // The empty handle: writes nothing.
  Logger() = default;

  // A root logger. With no destinations the LOG_DESTINATION environment
  // variable chooses the streams (standard output when unset).
  static Logger Create(std::string name, const std::vector<std::string>& destinations = {});
  // A root logger writing to the given stream.
  static Logger Create(std::string name, std::shared_ptr<Stream> stream);
  // A root logger that discards every record.
  static Logger Discard(std::string name);

  // A child with a topic, a scope and further fields.
  Logger Child(std::string_view topic, std::string_view scope, Fields fields = {}) const;
  // A child that only adds (or replaces) fields.
  Logger With(Fields fields) const;
  Logger With(std::string key, FieldValue value) const;

  // Whether a record at `level` would be written for this logger's topic and
  // scope.
  bool Enabled(Level level) const;

  // Writes a record. At ERROR and above, when the last argument is an
  // error, the record also carries it under "err" in its JSON form.
  template <typename... A>
  void Logf(Level level, Format format, const A&... args) const {
    if (!impl_ || !Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      write(level, format, {});
    } else {
      const text::Arg list[] = {text::Arg(args)...};
      write(level, format, std::span<const text::Arg>(list, sizeof...(A)));
    }
  }
  // The same with type-erased arguments, for functions that wrap Logf.
  void Logv(Level level, const Format& format, std::span<const text::Arg> args) const {
    if (!impl_ || !Enabled(level)) return;
    write(level, format, args);
  }
  template <typename... A>
  void Tracef(Format f, const A&... a) const {
    Logf(Level::Trace, f, a...);
  }
  template <typename... A>
  void Debugf(Format f, const A&... a) const {
    Logf(Level::Debug, f, a...);
  }
  template <typename... A>
  void Infof(Format f, const A&... a) const {
    Logf(Level::Info, f, a...);
  }
  template <typename... A>
  void Warnf(Format f, const A&... a) const {
    Logf(Level::Warn, f, a...);
  }
  template <typename... A>
  void Errorf(Format f, const A&... a) const {
    Logf(Level::Error, f, a...);
  }
  template <typename... A>
  void Fatalf(Format f, const A&... a) const {
    Logf(Level::Fatal, f, a...);
  }

  // Empties buffered streams.
  void Flush() const;
  // "Logger(" + the stream's description + ")".
  std::string String() const;
  // The topic and scope that select this logger's filter level.
  std::string_view Topic() const;
  std::string_view Scope() const;
  explicit operator bool() const { return impl_ != nullptr; }

  struct Impl;

 private:
  explicit Logger(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  void write(Level level, const Format& format, std::span<const text::Arg> args) const;

  std::shared_ptr<const Impl> impl_;
};

}  // namespace tarn::log
