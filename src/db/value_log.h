// Described values in log lines, with the values of redacted fields shown as
// the redaction placeholder. Internal to the db module.
#pragma once

#include <string>
#include <string_view>

#include "core/text/format.h"
#include "db/describe.h"
#include "db/walk.h"

namespace tarn::db {

// Formats a described value as %v, %+v or %#v would.
void formatValue(std::string& out, const text::Spec& spec, const TypeInfo* t, const void* p);

// A value handed to the logger; formatted only when the record is written.
struct Shown {
  const TypeInfo* type;
  const void* ptr;
};
void FormatValue(std::string& out, const text::Spec& spec, const Shown& s);

// A stored hash of a record of `rec` handed to the logger, the values of
// redacted fields hidden. `registry` finds the types of polymorphic fields
// (may be null).
struct HashShown {
  const Hash* hash;
  const RecordInfo* rec;
  const TypeRegistry* registry;
};
void FormatValue(std::string& out, const text::Spec& spec, const HashShown& h);

// A map of texts as a log line shows it: "map[k:v ...]", or with %#v
// `map[string]string{"k":"v", ...}`; each value is what shown(key, value)
// gives (the redaction placeholder for a hidden one).
template <typename Map, typename Shown>
void AppendTextMap(std::string& out, const text::Spec& spec, const Map& map, Shown shown) {
  out += spec.sharp ? "map[string]string{" : "map[";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    const std::string_view value = shown(k, v);
    if (spec.sharp) {
      text::AppendQuoted(out, k);
      out += ':';
      text::AppendQuoted(out, value);
    } else {
      out += k;
      out += ':';
      out += value;
    }
  }
  out += spec.sharp ? "}" : "]";
}

}  // namespace tarn::db
