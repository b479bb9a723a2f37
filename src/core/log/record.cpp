// The JSON-lines form of a record and its converters.
#include <algorithm>
#include <ctime>

#include "core/json/writer.h"
#include "core/log/stream.h"
#include "core/text/ascii.h"

namespace tarn::log {

namespace {

// One member of the line being written: a view of its key and value.
struct Entry {
  // Int and String carry their value in number or text. Raw is JSON text written unchanged. Field
  // points at a logger field that writeField renders by its type.
  enum class Kind : uint8_t { Int, String, Raw, Field };
  std::string_view key;
  Kind kind = Kind::Int;
  int64_t number = 0;
  std::string_view text;
  const FieldValue* field = nullptr;
};

std::string_view baseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder of the source file below "src/", the closest thing C++ has to
// a package path ("cmd", "core/log").
std::string_view packageOf(std::string_view path) {
  // "/build/src/core/log/record.cpp" gives "core/log" and "src/cmd/main.cpp" gives "cmd". A folder
  // outside src is kept whole, and a bare file name gives "".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = path.substr(0, slash);
  const size_t src = dir.rfind("/src/");
  if (src != std::string_view::npos) return dir.substr(src + 5);
  if (dir.starts_with("src/")) return dir.substr(4);
  return dir;
}

// "void tarn::cmd::initConfig()" -> "tarn::cmd::initConfig".
std::string_view functionOf(std::string_view signature) {
  // The first '(' outside angle brackets (not at position 0) ends the name. The last space outside
  // brackets before it ends the return type. "int tarn::Foo<std::pair<int, int>>::bar(int)" gives
  // "tarn::Foo<std::pair<int, int>>::bar".
  int depth = 0;
  size_t end = signature.size();
  for (size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0 && i > 0) {
      end = i;
      break;
    }
  }
  std::string_view name = signature.substr(0, end);
  depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if (c == ' ' && depth == 0) return name.substr(i + 1);
  }
  // With no space outside brackets, such as a signature without a return type, the whole name is
  // kept.
  return name;
}

void appendTime(std::string& out, int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The 32-byte buffer holds the 20 characters of YYYY-MM-DDTHH:MM:SSZ. If strftime returns 0,
  // nothing is appended.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  out.append(buf, n);
}

void writeField(json::Writer& w, const FieldValue& value) {
  // RawJSON goes out through Raw unchanged. Every other alternative maps to the writer call of its
  // type.
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else {
          w.Raw(v.text);
        }
      },
      value);
}

}  // namespace

Converter ParseConverter(std::string_view name) {
  // The match ignores case. An empty or unknown name, such as an unset LOG_CONVERTER, gives
  // Bunyan.
  const std::string lower = ascii::ToLower(name);
  if (lower == "aws" || lower == "cloudwatch") return Converter::AWS;
  if (lower == "gcp" || lower == "google" || lower == "stackdriver") return Converter::GCP;
  return Converter::Bunyan;
}

int GCPSeverity(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return 100;
    case Level::Warn:
      return 400;
    case Level::Error:
      return 500;
    case Level::Fatal:
      return 600;
    case Level::Always:
      return 800;
    // Info and every value without its own case, such as Unset, Never or a number between levels,
    // give 200.
    default:
      return 200;
  }
}

void AppendRecord(std::string& out, const Record& record, Converter converter, bool sourceInfo) {
  // The record's own members come first so that they win over logger fields
  // of the same name; the converter's members win over the logger's too.
  Entry entries[16];
  size_t count = 0;
  auto add = [&](Entry e) { entries[count++] = e; };

  std::string time;
  // This entry views the local string, so it must outlive the writing below.
  appendTime(time, record.time);
  add({"time", Entry::Kind::String, 0, time, nullptr});
  // The level is written as its number, e.g. Info as 30.
  add({"level", Entry::Kind::Int, static_cast<int64_t>(record.level), {}, nullptr});
  add({"msg", Entry::Kind::String, 0, record.msg, nullptr});
  if (!record.err.empty()) add({"err", Entry::Kind::Raw, 0, record.err, nullptr});
  if (sourceInfo) {
    add({"file", Entry::Kind::String, 0, baseName(record.where.file_name()), nullptr});
    add({"line", Entry::Kind::Int, static_cast<int64_t>(record.where.line()), {}, nullptr});
    add({"func", Entry::Kind::String, 0, functionOf(record.where.function_name()), nullptr});
    add({"package", Entry::Kind::String, 0, packageOf(record.where.file_name()), nullptr});
  }
  switch (converter) {
    case Converter::Bunyan:
      break;
    case Converter::AWS:
      add({"severity", Entry::Kind::String, 0, LevelName(record.level), nullptr});
      break;
    case Converter::GCP:
      // GCP gets both msg and message, plus a numeric severity, e.g. Warn as 400.
      add({"severity", Entry::Kind::Int, GCPSeverity(record.level), {}, nullptr});
      add({"message", Entry::Kind::String, 0, record.msg, nullptr});
      break;
  }
  // This marks where own members end, so the taken check scans only them.
  const size_t own = count;

  std::vector<Entry> all(entries, entries + count);
  if (record.fields != nullptr) {
    for (const auto& [key, value] : *record.fields) {
      // A logger field named like an own member, e.g. "msg", is left out, so the record's value
      // wins.
      const bool taken = std::any_of(entries, entries + own, [&key = key](const Entry& e) { return e.key == key; });
      if (!taken) all.push_back({key, Entry::Kind::Field, 0, {}, &value});
    }
  }
  // Keys are unique by this point: own ones by construction, fields from a map, clashes removed.
  // An unstable sort still gives one ascending order.
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  json::Writer w(out);
  w.BeginObject();
  for (const Entry& e : all) {
    w.Key(e.key);
    switch (e.kind) {
      case Entry::Kind::Int:
        w.Int(e.number);
        break;
      case Entry::Kind::String:
        w.String(e.text);
        break;
      case Entry::Kind::Raw:
        w.Raw(e.text);
        break;
      case Entry::Kind::Field:
        writeField(w, *e.field);
        break;
    }
  }
  w.EndObject();
  // The compact writer keeps the record on one line, and the newline ends it as a JSON line.
  out += '\n';
}

}  // namespace tarn::log
