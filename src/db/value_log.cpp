/*
 * Renders described values and stored hashes as text for log lines, in the %v, %+v and %#v forms,
 * with hidden fields replaced by the redaction placeholder. formatValue dispatches on the type
 * description and recurses into records, pointers, slices and maps, while formatRecord handles the
 * fields of a record. For stored hashes, redactedKey and redactedBelow walk each key back to the
 * field it came from. On the way they follow list indexes, pointers and nested records, and for
 * polymorphic fields they find the held type through the registry.
 */
#include "db/value_log.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/redacted.h"
#include "db/internal.h"

namespace tarn::db {

namespace {

void formatRecord(std::string& out, const text::Spec& spec, const TypeInfo* t, const void* p) {
  const RecordInfo* rec = t->record();
  // Only %#v prefixes the type name and separates fields with ", "; %+v and %#v both print field
  // names.
  if (spec.sharp) out += t->name;
  out += '{';
  bool first = true;
  for (const auto& f : rec->fields) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    if (spec.sharp || spec.plus) {
      out += f.name;
      out += ':';
    }
    if (f.tags.hidden) {
      // The hidden value is never formatted; %#v quotes the placeholder as it quotes other text.
      if (spec.sharp) {
        text::AppendQuoted(out, text::kRedacted);
      } else {
        out += text::kRedacted;
      }
      continue;
    }
    formatValue(out, spec, f.type, f.cget(p));
  }
  out += '}';
}

struct MapFormatState {
  std::string* out;
  const text::Spec* spec;
  const TypeInfo* elem;
  std::vector<std::pair<std::string_view, const void*>> entries;
};

}  // namespace

void formatValue(std::string& out, const text::Spec& spec, const TypeInfo* t, const void* p) {
  // A type's own formatter overrides every kind-based rendering below.
  if (t->format) {
    t->format(out, spec, p);
    return;
  }
  switch (t->kind) {
    case Kind::Struct:
      if (t->record) {
        formatRecord(out, spec, t, p);
      } else {
        out += spec.sharp ? std::string(typeStr(t)) + "{}" : "{}";
      }
      return;
    case Kind::Ptr: {
      const void* target = t->deref(p);
      if (!target) {
        // A null pointer prints "(T)(nil)" under %#v, otherwise "<nil>".
        out += spec.sharp ? "(" + std::string(typeStr(t)) + ")(nil)" : "<nil>";
        return;
      }
      out += '&';
      formatValue(out, spec, t->elem(), target);
      return;
    }
    case Kind::Interface:
      FormatValue(out, spec, *static_cast<const Any*>(p));
      return;
    case Kind::Func:
      out += isNil(t, p) ? (spec.sharp ? "(func())(nil)" : "<nil>") : "func()";
      return;
    case Kind::Slice:
    case Kind::Array: {
      if (isNil(t, p)) {
        out += spec.sharp ? std::string(typeStr(t)) + "(nil)" : "[]";
        return;
      }
      const TypeInfo* e = t->elem();
      out += spec.sharp ? std::string(typeStr(t)) + "{" : "[";
      const size_t n = t->size ? t->size(p) : 0;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += spec.sharp ? ", " : " ";
        // When the type gives bool access by index, elements are read that way instead of through
        // at().
        if (t->getBoolAt) {
          out += t->getBoolAt(p, i) ? "true" : "false";
        } else {
          formatValue(out, spec, e, t->at(p, i));
        }
      }
      out += spec.sharp ? "}" : "]";
      return;
    }
    case Kind::Map: {
      if (isNil(t, p)) {
        out += spec.sharp ? std::string(typeStr(t)) + "(nil)" : "map[]";
        return;
      }
      MapFormatState st{&out, &spec, t->elem(), {}};
      // The callback takes no captures and reaches its state through the void pointer.
      t->forEach(p, &st, [](void* s, std::string_view k, const void* v) {
        static_cast<MapFormatState*>(s)->entries.emplace_back(k, v);
      });
      // Sorting by key makes the output independent of the map's iteration order.
      std::sort(st.entries.begin(), st.entries.end());
      out += spec.sharp ? std::string(typeStr(t)) + "{" : "map[";
      bool first = true;
      for (const auto& [k, v] : st.entries) {
        if (!first) out += spec.sharp ? ", " : " ";
        first = false;
        if (spec.sharp) {
          text::AppendQuoted(out, k);
        } else {
          out += k;
        }
        out += ':';
        formatValue(out, spec, st.elem, v);
      }
      out += spec.sharp ? "}" : "]";
      return;
    }
    default:
      out += "?";
      return;
  }
}

void FormatValue(std::string& out, const text::Spec& spec, const Shown& s) {
  formatValue(out, spec, s.type, s.ptr);
}

void FormatValue(std::string& out, const text::Spec& spec, const Any& a) {
  if (a.Empty()) {
    out += "<nil>";
    return;
  }
  // A value held by reference prints with a leading '&', like a pointer.
  if (a.IsRef()) out += '&';
  formatValue(out, spec, a.Type(), a.Ptr());
}

namespace {

// Whether a hash key belongs to a redacted field of `rec` (for log lines).
bool redactedKey(const RecordInfo& rec, std::string_view key, const Hash& hash, std::string_view base,
                 const TypeRegistry* registry);

bool redactedBelow(const TypeInfo* t, std::string_view rest, const Hash& hash, std::string_view base,
                   const TypeRegistry* registry) {
  // `rest` follows the field's own key: "", "[n]...", ":name...".
  while (!rest.empty()) {
    if (t->kind == Kind::Ptr) {
      t = t->elem();
      continue;
    }
    if (rest[0] == '[') {
      size_t close = rest.find(']');
      if (close == std::string_view::npos || !t->elem) return false;
      t = t->elem();
      rest.remove_prefix(close + 1);
      continue;
    }
    if (rest[0] == ':') {
      rest.remove_prefix(1);
      if (t->kind == Kind::Interface) {
        if (!registry) return false;
        // A polymorphic field stores its held type's name under "<base>:type"; for a field pet
        // that entry is "pet:type".
        auto it = hash.find(std::string(base) + ":type");
        if (it == hash.end()) return false;
        const TypeInfo* held = registry->Find(ascii::ToLower(it->second));
        return held && isRecord(held) && redactedKey(*held->record(), rest, hash, base, registry);
      }
      return isRecord(t) && redactedKey(*t->record(), rest, hash, base, registry);
    }
    return false;
  }
  return false;
}

bool redactedKey(const RecordInfo& rec, std::string_view key, const Hash& hash, std::string_view base,
                 const TypeRegistry* registry) {
  const size_t end = key.find_first_of(":[");
  const std::string name = ascii::ToLower(key.substr(0, end));
  for (const auto& f : rec.fields) {
    // Fields match by their lowercased name, so the case of the key doesn't matter, and the first
    // match decides.
    if (f.tags.key != name) continue;
    if (f.tags.hidden) return true;
    // A plain key whose field isn't hidden is shown.
    if (end == std::string_view::npos) return false;
    // The base collects field names only, not list indexes.
    std::string fieldBase = base.empty() ? name : std::string(base) + ":" + name;
    return redactedBelow(f.type, key.substr(end), hash, fieldBase, registry);
  }
  return false;
}

}  // namespace

void FormatValue(std::string& out, const text::Spec& spec, const HashShown& h) {
  AppendTextMap(out, spec, *h.hash, [&](const std::string& k, const std::string& v) {
    return redactedKey(*h.rec, k, *h.hash, "", h.registry) ? text::kRedacted : std::string_view(v);
  });
}

}  // namespace tarn::db
