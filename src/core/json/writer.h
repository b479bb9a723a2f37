// The one JSON writer of the system. Output is compact; inside strings the
// characters <, > and & are written as \u003c, \u003e and \u0026, and U+2028
// and U+2029 as \u2028 and \u2029, so a document is safe to embed in HTML.
// Records write their members in their own order; maps should be written in
// ascending key order (WriteSortedMap helps).
//
// Thread-safety: a Writer belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/raw_members.h"

namespace tarn::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member; must be followed by exactly one value.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back as the same double (Go's encoding).
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value that already is compact, valid JSON text, written unchanged.
  void Raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void beforeValue();

  std::string& out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// Appends `s` as a JSON string literal with the escapes above.
void AppendString(std::string& out, std::string_view s);
// `s` as a JSON string literal.
std::string Quote(std::string_view s);
// Appends the shortest text that reads back as `v`, in Go's form (exponent
// below 1e-6 and from 1e21 on); NaN and infinities give null.
void AppendDouble(std::string& out, double v);

// Writes kept members in their order, each as a key and its raw value.
void WriteRawMembers(Writer& w, const RawMembers& members);

// Writes a map with text keys as an object, members in ascending key order;
// `value(writer, mapped)` writes each value.
template <typename Map, typename F>
void WriteSortedMap(Writer& w, const Map& map, F value) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* e : entries) {
    w.Key(e->first);
    value(w, e->second);
  }
  w.EndObject();
}

}  // namespace tarn::json
