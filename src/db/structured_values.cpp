// The structured write and read: any described record to one Redis hash with
// index keys, and back. The rules of each direction are written once here,
// over the type-erased descriptions of describe.h.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/text/format.h"
#include "db/connection.h"
#include "db/internal.h"

namespace tarn::db {

using internal::Indent;
using internal::Lower;
using internal::TrimQuotes;
using internal::TrimSpace;

// ---------------------------------------------------------------------------
// Kinds, registry, timestamps.

std::string_view KindName(Kind k) {
  // Each kind maps to the lowercase name that trace lines and Unsupported errors print.
  switch (k) {
    case Kind::Invalid:
      return "invalid";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Uint:
      return "uint";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::Uintptr:
      return "uintptr";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::Complex64:
      return "complex64";
    case Kind::Complex128:
      return "complex128";
    case Kind::Array:
      return "array";
    case Kind::Func:
      return "func";
    case Kind::Interface:
      return "interface";
    case Kind::Map:
      return "map";
    case Kind::Ptr:
      return "ptr";
    case Kind::Slice:
      return "slice";
    case Kind::String:
      return "string";
    case Kind::Struct:
      return "struct";
  }
  // A Kind outside the listed enumerators, such as one cast from an integer, falls through the
  // switch and also reads as "invalid".
  return "invalid";
}

// Types are keyed by their lowercased name, so lookups ignore case. A second type whose lowercased
// name matches an earlier one replaces it.
void TypeRegistry::addOne(const TypeInfo* type) {
  types_[Lower(type->name)] = type;
}

// The name must already be lowercase, because the map holds lowercased keys; callers pass
// Lower(...) of a stored type name. An unknown name gives nullptr.
const TypeInfo* TypeRegistry::Find(std::string_view lowerName) const {
  auto it = types_.find(lowerName);
  return it == types_.end() ? nullptr : it->second;
}

// Milliseconds become nanoseconds by multiplying by 1,000,000, so 1500 ms becomes 1,500,000,000
// ns. There is no range check here; readTimestamp bounds the count before calling, so the product
// stays inside int64.
Timestamp Timestamp::FromUnixMilli(int64_t ms) {
  return Timestamp(Time::FromUnixNano(ms * 1'000'000));
}

int64_t Timestamp::UnixMilli() const {
  // Worked example of the floor: ns = -1 gives -((0) / 1,000,000) - 1 = -1, and ns = -1,000,001
  // gives -(1,000,000 / 1,000,000) - 1 = -2. Writing the negative case as -(ns + 1) keeps the
  // negation from overflowing when ns is the smallest int64.
  const int64_t ns = time.UnixNano();
  // Floor division, so instants before 1970 round down as well.
  return ns >= 0 ? ns / 1'000'000 : -((-(ns + 1)) / 1'000'000) - 1;
}

// A Timestamp is formatted as its underlying Time, so log lines show a time and not the stored
// millisecond count.
void FormatValue(std::string& out, const text::Spec& spec, const Timestamp& t) {
  text::Arg(t.time).Format(out, spec);
}

std::string_view GoTypeName(const Timestamp*) {
  return "Timestamp";
}

namespace {

// This relies on the enumerators Int through Int64 being contiguous in Kind. The same holds for
// Uint through Uint64 below, which stops before Uintptr, so Uintptr is neither signed nor unsigned
// here.
bool isInt(Kind k) {
  return k >= Kind::Int && k <= Kind::Int64;
}
bool isUint(Kind k) {
  return k >= Kind::Uint && k <= Kind::Uint64;
}
bool isFloat(Kind k) {
  return k == Kind::Float32 || k == Kind::Float64;
}
// These are the kinds that can hold no value. For them the write stores the text "nil", and the
// read checks for that text before anything else.
bool isNilable(Kind k) {
  return k == Kind::Func || k == Kind::Interface || k == Kind::Map || k == Kind::Ptr || k == Kind::Slice;
}

// Plain Int and Uint, and every kind not listed, count as 64 bits. The parsers use this width to
// clamp values.
int bitsOf(Kind k) {
  switch (k) {
    case Kind::Int8:
    case Kind::Uint8:
      return 8;
    case Kind::Int16:
    case Kind::Uint16:
      return 16;
    case Kind::Int32:
    case Kind::Uint32:
      return 32;
    default:
      return 64;
  }
}

std::string_view typeName(const TypeInfo* t) {
  return t->name;
}
// The type's own str callback, when present, gives the written form; otherwise the name is used.
std::string_view typeStr(const TypeInfo* t) {
  return t->str ? t->str() : t->name;
}

// Names of element types as messages write them: the name when the type has
// one, else its written form.
std::string_view elemName(const TypeInfo* t) {
  // A type without an elem callback gives its own name. For a pointer or container, the element's
  // name is used when it has one, else the element's written form.
  if (!t->elem) return typeName(t);
  const TypeInfo* e = t->elem();
  return e->name.empty() ? typeStr(e) : e->name;
}

// A type without an isNil callback is never considered nil.
bool isNil(const TypeInfo* t, const void* p) {
  return t->isNil && t->isNil(p);
}

// The type's own setNil callback wins. Without it, a slice is reset to length 0 and a map is
// emptied, while any other kind is left unchanged.
void setNil(const TypeInfo* t, void* p) {
  if (t->setNil) {
    t->setNil(p);
  } else if (t->kind == Kind::Slice && t->reset) {
    t->reset(p, 0);
  } else if (t->kind == Kind::Map && t->makeEmpty) {
    t->makeEmpty(p);
  }
}

// The index, mandatory and omitempty rules of the write decide emptiness here. Numbers, bools and
// plain structs are never empty, so a 0 or false passes a mandatory check. An array counts as
// empty only when its fixed length is 0, except a UUID, which is empty when it is the nil UUID.
bool isEmpty(const TypeInfo* t, const void* p) {
  switch (t->kind) {
    case Kind::String:
      return t->getString(p).empty();
    case Kind::Ptr:
      return isNil(t, p);
    case Kind::Slice:
    case Kind::Map:
      return isNil(t, p) || t->size(p) == 0;
    case Kind::Array:
      if (t->special == Special::UUID) return static_cast<const Uuid*>(p)->IsNil();
      return t->fixedLength == 0;
    default:
      return false;
  }
}

// Go-like integer reading: optional sign, decimal digits; bad text gives 0,
// a number beyond the width the nearest limit.
int64_t parseInt(std::string_view s, int bits) {
  // Worked example with bits = 8: max = 127 and min = -128. So "300" clamps to 127, "-128" gives
  // -128, "12a" gives 0, and a lone "-" leaves nothing after the sign and gives 0.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  const int64_t max = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      // The check asks whether v * 10 + digit would exceed the uint64 maximum. Once overflow is
      // set, later characters are still checked, so a non-digit anywhere still yields 0.
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
        overflow = true;
      } else {
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  if (neg) {
    if (overflow || v > static_cast<uint64_t>(max) + 1) return min;
    // When v is exactly max + 1, min is returned directly, because for 64 bits v = 2^63 cannot be
    // cast to int64 before negating.
    return v == static_cast<uint64_t>(max) + 1 ? min : -static_cast<int64_t>(v);
  }
  if (overflow || v > static_cast<uint64_t>(max)) return max;
  return static_cast<int64_t>(v);
}

// No sign is accepted, so "+5" and "-5" give 0 because the sign is not a digit. Over-large values
// clamp to the width's maximum; for example, "256" with 8 bits gives 255.
uint64_t parseUint(std::string_view s, int bits) {
  if (s.empty()) return 0;
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
        overflow = true;
      } else {
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  return overflow || v > max ? max : v;
}

// One leading '+' is dropped because std::from_chars does not accept it. Any parse error or
// trailing text gives 0. A 32-bit value is parsed as float, so it is rounded to float precision
// before being widened to double.
double parseFloat(std::string_view s, int bits) {
  if (s.empty()) return 0;
  if (s[0] == '+') s.remove_prefix(1);
  if (bits == 32) {
    float f = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    return ec == std::errc() && end == s.data() + s.size() ? f : 0;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && end == s.data() + s.size() ? d : 0;
}

// The shortest decimal that reads back as the same double, never with an
// exponent.
std::string formatFloat(double d) {
  // NaN and the infinities have no fixed form, so they get fixed words. After parseFloat drops the
  // '+', std::from_chars reads these words back case-insensitively.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The text of the value of a special type, as stored.
std::string specialText(Special s, const void* p) {
  // Each special type is stored as text. Special::None, and any value outside the cases, gives an
  // empty string.
  switch (s) {
    case Special::UUID:
      return static_cast<const Uuid*>(p)->String();
    case Special::URL:
      return static_cast<const Url*>(p)->String();
    case Special::Time:
      return static_cast<const Time*>(p)->RFC3339Nano();
    case Special::Timestamp: {
      const auto* ts = static_cast<const Timestamp*>(p);
      // The zero time has no Unix form; it is stored as an empty text, which
      // reads back as the zero time.
      return ts->IsZero() ? std::string() : std::to_string(ts->UnixMilli());
    }
    // A Duration is stored as its whole nanosecond count, which the read turns back with parseInt
    // at 64 bits.
    case Special::Duration:
      return std::to_string(static_cast<const Duration*>(p)->Nanoseconds());
    case Special::None:
      break;
  }
  return {};
}

// Text made only of digits, with an optional leading '-', is taken as Unix milliseconds, so "1500"
// means 1.5 s after the epoch. The count must lie within int64 nanoseconds divided by 1,000,000 to
// be used that way. Any other text, including digit text outside that range, goes to RFC 3339
// parsing.
Result<Timestamp> readTimestamp(std::string_view text) {
  bool digits = !text.empty();
  for (size_t i = 0; i < text.size(); ++i) {
    // A '-' counts only as the first character and only when more follows, so "-" alone is not
    // treated as a number.
    if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1)) digits = false;
  }
  if (digits) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() &&
        ms >= std::numeric_limits<int64_t>::min() / 1'000'000 &&
        ms <= std::numeric_limits<int64_t>::max() / 1'000'000) {
      return Timestamp::FromUnixMilli(ms);
    }
  }
  auto [t, err] = ParseRFC3339(text);
  if (err) return err;
  return Timestamp(t);
}

// ---------------------------------------------------------------------------
// Values in log lines, with redacted fields shown as REDACTED.

bool fieldRedacted(const FieldInfo& f);

// This is declared ahead because records and values format each other recursively.
void formatValue(std::string& out, const text::Spec& spec, const TypeInfo* t, const void* p);

// The output follows the verb. A plain spec gives "{1 x}", plus gives "{A:1 B:x}", and sharp gives
// "Name{A:1, B:x}". A redacted field prints REDACTED, quoted under sharp. The caller must make
// sure t->record is set.
void formatRecord(std::string& out, const text::Spec& spec, const TypeInfo* t, const void* p) {
  const RecordInfo* rec = t->record();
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
    if (fieldRedacted(f)) {
      if (spec.sharp) {
        out += "\"REDACTED\"";
      } else {
        out += "REDACTED";
      }
      continue;
    }
    formatValue(out, spec, f.type, f.cget(p));
  }
  out += '}';
}

// Map entries are gathered here by the forEach callback so they can be sorted before printing.
// Only entries is filled; the other members carry context.
struct MapFormatState {
  std::string* out;
  const text::Spec* spec;
  const TypeInfo* elem;
  std::vector<std::pair<std::string_view, const void*>> entries;
};

// A type's own format callback takes precedence over every kind rule below. Pointers, interfaces
// and containers recurse through this function for their contents.
void formatValue(std::string& out, const text::Spec& spec, const TypeInfo* t, const void* p) {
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
      // A nil pointer prints "<nil>", or "(T)(nil)" under sharp. A present pointer prints '&'
      // followed by its target.
      const void* target = t->deref(p);
      if (!target) {
        out += spec.sharp ? "(" + std::string(typeStr(t)) + ")(nil)" : "<nil>";
        return;
      }
      out += '&';
      formatValue(out, spec, t->elem(), target);
      return;
    }
    case Kind::Interface: {
      // An empty Any prints "<nil>". A value held by reference is prefixed with '&', like a
      // pointer.
      const auto* a = static_cast<const Any*>(p);
      if (a->Empty()) {
        out += "<nil>";
        return;
      }
      if (a->IsRef()) out += '&';
      formatValue(out, spec, a->Type(), a->Ptr());
      return;
    }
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
      // Without a size callback, no elements are printed. Containers that expose getBoolAt have
      // their bools read through it instead of through at.
      const size_t n = t->size ? t->size(p) : 0;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += spec.sharp ? ", " : " ";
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
      t->forEach(p, &st, [](void* s, std::string_view k, const void* v) {
        static_cast<MapFormatState*>(s)->entries.emplace_back(k, v);
      });
      // The pairs are sorted by key, then by pointer, so the output does not depend on the map's
      // iteration order. For example, keys b and a print as "map[a:1 b:2]".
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
    // Kinds without a rule here and without a format callback, such as numbers and complex values,
    // print "?".
    default:
      out += "?";
      return;
  }
}

// A value handed to the logger; formatted only when the record is written.
struct Shown {
  // Only a type and a pointer are held, so the value must outlive the log call that formats it.
  const TypeInfo* type;
  const void* ptr;
};
void FormatValue(std::string& out, const text::Spec& spec, const Shown& s) {
  formatValue(out, spec, s.type, s.ptr);
}

// One entry of the field map of a write.
struct Entry {
  // The redacted flag only changes how DataShown prints the entry; the value is still written to
  // the hash as it is.
  std::string value;
  bool redacted = false;
};
using Data = std::map<std::string, Entry, std::less<>>;

struct DataShown {
  // This wrapper lets a write's field map go to the logger without copying it.
  const Data* data;
};
void FormatValue(std::string& out, const text::Spec& spec, const DataShown& d) {
  // Keys print in the map's sorted order, and the value of a redacted entry prints as REDACTED.
  out += spec.sharp ? "map[string]string{" : "map[";
  bool first = true;
  for (const auto& [k, e] : *d.data) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    if (spec.sharp) {
      text::AppendQuoted(out, k);
      out += ':';
      text::AppendQuoted(out, e.redacted ? "REDACTED" : e.value);
    } else {
      out += k;
      out += ':';
      out += e.redacted ? "REDACTED" : e.value;
    }
  }
  out += spec.sharp ? "}" : "]";
}

// ---------------------------------------------------------------------------
// Tags.

// Splits a tag at commas into its elements (empty elements included).
template <typename F>
void forEachElement(std::string_view tag, F&& f) {
  // For example, "index,,omitempty" yields "index", "", "omitempty". An empty tag yields a single
  // empty element, so the callback always runs at least once.
  size_t start = 0;
  for (;;) {
    size_t comma = tag.find(',', start);
    f(tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// Whole elements are compared after lowercasing each one, so `element` must be given in lowercase.
// Substrings of an element never match.
bool hasElement(std::string_view tag, std::string_view element) {
  bool found = false;
  forEachElement(tag, [&](std::string_view e) { found = found || Lower(e) == element; });
  return found;
}

// The index name of an index field and whether its json tag redacts it.
struct IndexName {
  std::string name;
  bool redacted = false;
};

// The last json element that is not one of the skipped modifiers names the index. For example,
// json "Email,omitempty" under base "user" gives "user:Email", keeping the tag's case, and gives
// "Email" when base is empty. Without such an element the lowercased field key is used. A
// "redacted" element only marks the index as redacted.
IndexName indexNameOf(const FieldInfo& f, std::string_view base, const std::string& fieldKey) {
  IndexName in;
  std::string fromTag;
  forEachElement(f.json, [&](std::string_view e) {
    const std::string l = Lower(e);
    if (l == "-" || l == "string" || l == "omitempty" || l.empty()) return;
    if (l == "redacted") {
      in.redacted = true;
      return;
    }
    fromTag.assign(e);
  });
  if (fromTag.empty()) {
    in.name = fieldKey;
  } else if (base.empty()) {
    in.name = fromTag;
  } else {
    in.name = std::string(base) + ":" + fromTag;
  }
  return in;
}

// A field is redacted by a db "redacted" element. It is also redacted when it is a db index field
// whose json tag has "redacted". A json "redacted" on a field without db "index" does not count.
bool fieldRedacted(const FieldInfo& f) {
  if (hasElement(f.db, "redacted")) return true;
  if (!hasElement(f.db, "index")) return false;
  bool redacted = false;
  forEachElement(f.json, [&](std::string_view e) { redacted = redacted || Lower(e) == "redacted"; });
  return redacted;
}

// Only the field name is lowercased; the base keeps its case. For example, base "addr" and name
// "City" give "addr:city", and an empty base gives "city".
std::string fieldKeyOf(std::string_view base, std::string_view name) {
  std::string key;
  key.reserve(base.size() + name.size() + 1);
  if (!base.empty()) {
    key += base;
    key += ':';
  }
  for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The key text of a field: its text, or the canonical form of a UUID.
std::string keyTextOf(const TypeInfo* t, const void* p) {
  if (t->kind == Kind::Ptr) {
    const void* target = t->deref(p);
    if (!target) return {};
    return keyTextOf(t->elem(), target);
  }
  if (t->kind == Kind::String) return std::string(t->getString(p));
  if (t->special == Special::UUID) return static_cast<const Uuid*>(p)->String();
  if (t->kind == Kind::Bool) return t->getBool(p) ? "true" : "false";
  if (t->getInt) return std::to_string(t->getInt(p));
  if (t->getUint) return std::to_string(t->getUint(p));
  return {};
}

// A value given directly or through one present reference.
ConstRef followOne(ConstRef v) {
  if (v.type->kind == Kind::Ptr) {
    const void* target = v.type->deref(v.ptr);
    if (!target) return ConstRef{&TypeOf<std::nullptr_t>(), nullptr};
    return ConstRef{v.type->elem(), target};
  }
  return v;
}

// Unlike the const form, a nil pointer gets a fresh target from makeNew, so a read into a nil
// record pointer fills a new record. Only when there is no makeNew is a null ptr returned.
MutRef followOne(MutRef v) {
  if (v.type->kind == Kind::Ptr) {
    void* target = const_cast<void*>(v.type->deref(v.ptr));
    if (!target && v.type->makeNew) target = v.type->makeNew(v.ptr);
    if (!target) return MutRef{&TypeOf<std::nullptr_t>(), nullptr};
    return MutRef{v.type->elem(), target};
  }
  return v;
}

bool isRecord(const TypeInfo* t) {
  return t->kind == Kind::Struct && t->record != nullptr;
}

// ---------------------------------------------------------------------------
// The write: record to field map and index entries.

class FieldWalker {
 public:
  explicit FieldWalker(log::Logger log) : log_(std::move(log)) {}

  // These are the hash fields, keyed by their path, such as "addr:city" or "items[0]:name".
  Data data;
  // Each entry has the form "name:value", such as "age:42". SetStructuredValue prefixes each one
  // into a full index key.
  std::vector<std::string> indexes;

  // redactedParent carries redaction down, so every field below a redacted field is marked
  // redacted as well.
  Err walk(const RecordInfo& rec, const void* obj, std::string_view base, int depth, bool redactedParent) {
    const auto in = Indent(depth);
    log_.Tracef("%s  Filling data from %d fields", in, rec.fields.size());
    int position = 0;
    for (const auto& f : rec.fields) {
      const TypeInfo* t = f.type;
      const void* p = f.cget(obj);
      const std::string key = fieldKeyOf(base, f.name);
      log_.Tracef("%sField %d: %s (%s, %s), key=%s", in, position++, f.name, typeName(t), KindName(t->kind), key);

      bool skip = false, omitEmpty = false, redacted = redactedParent;
      Err failure;
      // Tag elements run in order, and the first failure stops the rest. An index on an empty
      // value fails with ArgumentMissing naming the index, and its index entry is not added.
      forEachElement(f.db, [&](std::string_view element) {
        if (failure) return;
        log_.Tracef("%s  tag: %#v", in, element);
        const std::string e = Lower(element);
        if (e == "index") {
          IndexName name = indexNameOf(f, base, key);
          if (name.redacted) redacted = true;
          if (isEmpty(t, p)) {
            failure = errors::ArgumentMissing.With("index for " + name.name);
            return;
          }
          addIndex(f, t, p, name.name, in);
        } else if (e == "mandatory") {
          if (isEmpty(t, p)) failure = errors::ArgumentMissing.With(std::string(f.name));
        } else if (e == "omitempty") {
          omitEmpty = true;
        } else if (e == "-" || e == "_") {
          skip = true;
        } else if (e == "redacted") {
          redacted = true;
        } else if (e == "key" || e.empty()) {
          // Nothing to do: the key is found by getKey.
        } else {
          log_.Tracef("Ignoring tag value: %s", element);
        }
      });
      if (failure) return failure;
      // All tag elements run before the skip, so an "index" element still records its index, and
      // "mandatory" still checks, on a field that is also tagged "-".
      if (skip || (omitEmpty && isEmpty(t, p))) continue;

      if (redacted) {
        log_.Tracef("%sMarshaling field %s (%s %s): REDACTED", in, f.name, typeName(t), KindName(t->kind));
      } else {
        log_.Tracef("%sMarshaling field %s (%s %s): %#v", in, f.name, typeName(t), KindName(t->kind), Shown{t, p});
      }
      // The first store error ends the walk with data only partly filled. SetStructuredValue
      // returns before touching Redis in that case.
      if (Err err = store(t, p, key, depth, redacted)) return err;
    }
    return nullptr;
  }

 private:
  // A later put under the same key overwrites the earlier value and flag.
  void put(std::string key, std::string value, bool redacted) {
    Entry& e = data[std::move(key)];
    e.value = std::move(value);
    e.redacted = redacted;
  }

  // Bools, integers and strings give "name:value", such as "active:true" or "age:42". A UUID array
  // or slice gives its canonical form. Other arrays and slices add no index without a warning, and
  // every other kind, floats included, only logs a warning.
  void addIndex(const FieldInfo& f, const TypeInfo* t, const void* p, const std::string& name, std::string_view in) {
    std::string entry;
    if (t->kind == Kind::Bool) {
      entry = name + ":" + (t->getBool(p) ? "true" : "false");
    } else if (isInt(t->kind)) {
      entry = name + ":" + std::to_string(t->getInt(p));
    } else if (isUint(t->kind)) {
      entry = name + ":" + std::to_string(t->getUint(p));
    } else if (t->kind == Kind::String) {
      entry = name + ":" + std::string(t->getString(p));
    } else if ((t->kind == Kind::Array || t->kind == Kind::Slice) && t->special == Special::UUID) {
      indexes.push_back(name + ":" + static_cast<const Uuid*>(p)->String());
      return;
    } else if (t->kind == Kind::Array || t->kind == Kind::Slice) {
      return;
    } else {
      log_.Warnf("%sField %s %s cannot be used as an index", in, f.name, KindName(t->kind));
      return;
    }
    indexes.push_back(std::move(entry));
    log_.Tracef("%sIndex: %s", in, name);
  }

  // Bools are written "1"/"0" here, while a bool field is written "true"/"false", and strings are
  // written without the quotes a string field gets. Kinds not listed store nothing, and nullptr is
  // always returned.
  Err storeScalarElement(const TypeInfo* e, const void* p, std::string key, bool redacted) {
    if (e->kind == Kind::String) {
      put(std::move(key), std::string(e->getString(p)), redacted);
    } else if (e->kind == Kind::Bool) {
      put(std::move(key), e->getBool(p) ? "1" : "0", redacted);
    } else if (isInt(e->kind)) {
      put(std::move(key), std::to_string(e->getInt(p)), redacted);
    } else if (isUint(e->kind)) {
      put(std::move(key), std::to_string(e->getUint(p)), redacted);
    } else if (isFloat(e->kind)) {
      put(std::move(key), formatFloat(e->getFloat(p)), redacted);
    }
    return nullptr;
  }

  // A nil value of a nilable kind is stored as the text "nil". The read checks for that exact
  // text, and since string fields are stored inside quotes, none of them can equal it.
  Err store(const TypeInfo* t, const void* p, const std::string& key, int depth, bool redacted) {
    const auto in = Indent(depth);
    if (isNilable(t->kind) && isNil(t, p)) {
      const bool own = t->kind == Kind::Interface || t->kind == Kind::Func;
      log_.Tracef("%sMarshaling %s %s as nil", in, own ? typeName(t) : elemName(t), KindName(t->kind));
      put(key, "nil", redacted);
      return nullptr;
    }
    switch (t->kind) {
      case Kind::Bool:
        put(key, t->getBool(p) ? "true" : "false", redacted);
        return nullptr;
      // The quotes are stripped again by TrimQuotes on the read. The fallback scan of
      // GetStructuredValueBy compares against this quoted form.
      case Kind::String: {
        const std::string_view s = t->getString(p);
        std::string v;
        v.reserve(s.size() + 2);
        v += '"';
        v += s;
        v += '"';
        put(key, std::move(v), redacted);
        return nullptr;
      }
      case Kind::Array:
      case Kind::Slice:
        return storeList(t, p, key, depth, redacted);
      // The held type's name goes under "key:type", which the read looks up in the registry. Its
      // fields follow under "key:" paths. Only records can be held this way.
      case Kind::Interface: {
        const auto* a = static_cast<const Any*>(p);
        const TypeInfo* held = a->Type();
        log_.Tracef("%sMarshaling interface %s %s", in, typeName(held), KindName(held->kind));
        if (!isRecord(held)) return errors::Unsupported.With("type", std::string(KindName(held->kind)));
        put(key + ":type", std::string(held->name), redacted);
        return walk(*held->record(), a->Ptr(), key, depth + 1, redacted);
      }
      case Kind::Map:
        return storeMap(t, p, key, depth, redacted);
      // Nil pointers were handled above, so tp is non-null here. Special targets other than UUID
      // are stored as text; a pointer to a record is walked under the same key.
      case Kind::Ptr: {
        const TypeInfo* target = t->elem();
        const void* tp = t->deref(p);
        if (redacted) {
          log_.Tracef("%sMarshaling pointer to %s REDACTED", in, typeName(target));
        } else {
          log_.Tracef("%sMarshaling pointer to %s %#v", in, typeName(target), Shown{target, tp});
        }
        if (target->special != Special::None && target->special != Special::UUID) {
          put(key, specialText(target->special, tp), redacted);
          return nullptr;
        }
        if (isRecord(target)) return walk(*target->record(), tp, key, depth + 1, redacted);
        return errors::Unsupported.With("type", std::string(KindName(target->kind)));
      }
      // URL, Time and Timestamp values are stored as single texts, not walked as records.
      case Kind::Struct:
        if (t->special == Special::URL || t->special == Special::Time || t->special == Special::Timestamp) {
          put(key, specialText(t->special, p), redacted);
          return nullptr;
        }
        if (isRecord(t)) return walk(*t->record(), p, key, depth + 1, redacted);
        return errors::Unsupported.With("type", std::string(KindName(t->kind)));
      // Signed and unsigned integers are stored in decimal. Floats, complex values and other kinds
      // are unsupported as direct fields, though list elements may be floats.
      default:
        if (isInt(t->kind)) {
          put(key, std::to_string(t->getInt(p)), redacted);
          return nullptr;
        }
        if (isUint(t->kind)) {
          put(key, std::to_string(t->getUint(p)), redacted);
          return nullptr;
        }
        return errors::Unsupported.With("type", std::string(KindName(t->kind)));
    }
  }

  // Elements go under "key[0]", "key[1]" and so on, and record elements under "key[j]:field". A
  // UUID is stored whole under the key itself. A nil pointer element is skipped, so [a, nil, c]
  // stores positions 0 and 2, and getLength on the read gives 3.
  Err storeList(const TypeInfo* t, const void* p, const std::string& key, int depth, bool redacted) {
    const auto in = Indent(depth);
    const TypeInfo* e = t->elem();
    log_.Tracef("%sSlice of: type=%s, element name=%s, element kind=%s", in, typeName(t), typeName(e),
                KindName(e->kind));
    if (t->special == Special::UUID) {
      put(key, static_cast<const Uuid*>(p)->String(), redacted);
      return nullptr;
    }
    const size_t n = t->size(p);
    for (size_t j = 0; j < n; ++j) {
      std::string elemKey = key + "[" + std::to_string(j) + "]";
      if (t->getBoolAt) {
        put(std::move(elemKey), t->getBoolAt(p, j) ? "1" : "0", redacted);
        continue;
      }
      const TypeInfo* et = e;
      const void* ep = t->at(p, j);
      if (et->kind == Kind::Ptr) {
        ep = et->deref(ep);
        et = et->elem();
        // An absent element has nothing to store.
        if (!ep) continue;
      }
      if (et->kind == Kind::String || et->kind == Kind::Bool || isInt(et->kind) || isUint(et->kind) ||
          isFloat(et->kind)) {
        storeScalarElement(et, ep, std::move(elemKey), redacted);
      } else if (isRecord(et)) {
        if (Err err = walk(*et->record(), ep, elemKey, depth + 1, redacted)) return err;
      } else {
        return errors::Unsupported.With("type", std::string(KindName(et->kind)));
      }
    }
    return nullptr;
  }

  // Entries are gathered first so that walk and put run outside the forEach callback.
  struct MapEntries {
    std::vector<std::pair<std::string_view, const void*>> entries;
  };

  // Unlike walk, every entry is tried, and all failures are collected into one MultiError. Each
  // entry key is "key[k]" with the map key used as given.
  Err storeMap(const TypeInfo* t, const void* p, const std::string& key, int depth, bool redacted) {
    const auto in = Indent(depth);
    const TypeInfo* v = t->elem();
    MapEntries st;
    t->forEach(p, &st, [](void* s, std::string_view k, const void* val) {
      static_cast<MapEntries*>(s)->entries.emplace_back(k, val);
    });
    MultiError failures;
    for (const auto& [k, vp] : st.entries) {
      log_.Tracef("%s  Key: %s", in, k);
      if (redacted) {
        log_.Tracef("%s  Value: REDACTED (Type: %s)", in, typeStr(v));
      } else {
        log_.Tracef("%s  Value: %v (Type: %s)", in, Shown{v, vp}, typeStr(v));
      }
      std::string entryKey = key + "[" + std::string(k) + "]";
      if (v->kind == Kind::Bool) {
        put(std::move(entryKey), v->getBool(vp) ? "true" : "false", redacted);
      } else if (isInt(v->kind)) {
        put(std::move(entryKey), std::to_string(v->getInt(vp)), redacted);
      } else if (isUint(v->kind)) {
        put(std::move(entryKey), std::to_string(v->getUint(vp)), redacted);
      } else if (v->kind == Kind::String) {
        // String values are quoted, as string fields are, and bools are written "true"/"false".
        put(std::move(entryKey), "\"" + std::string(v->getString(vp)) + "\"", redacted);
      } else if (v->kind == Kind::Ptr) {
        // References in maps are not stored.
      } else if (isRecord(v)) {
        failures.Append(walk(*v->record(), vp, entryKey, depth + 1, redacted));
      } else {
        failures.Append(errors::Unsupported.With("map[]type", std::string(typeStr(v))));
      }
    }
    return failures.AsError();
  }

  log::Logger log_;
};

// ---------------------------------------------------------------------------
// The read: hash to record.

using Hash = std::map<std::string, std::string, std::less<>>;

// lower_bound finds the first key not less than the prefix. Because keys are sorted, any key
// starting with the prefix would be that one; for example, "addr:" finds "addr:city".
bool hasKeyWithPrefix(const Hash& hash, std::string_view prefix) {
  auto it = hash.lower_bound(prefix);
  return it != hash.end() && std::string_view(it->first).starts_with(prefix);
}

// Whether a hash key belongs to a redacted field of `rec` (for log lines).
bool redactedKey(const RecordInfo& rec, std::string_view key, const Hash& hash, std::string_view base,
                 const TypeRegistry* registry);

// For example, with key "items[2]:secret", the field is items and rest is "[2]:secret". The "[2]"
// moves to the element type, and ":secret" checks field secret of that record. Pointers are
// unwrapped without consuming text, and any other shape of rest counts as not redacted.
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
        auto it = hash.find(std::string(base) + ":type");
        if (it == hash.end()) return false;
        const TypeInfo* held = registry->Find(Lower(it->second));
        // The held type is found the same way the read finds it, through the stored "base:type"
        // entry and the registry.
        return held && isRecord(held) && redactedKey(*held->record(), rest, hash, base, registry);
      }
      return isRecord(t) && redactedKey(*t->record(), rest, hash, base, registry);
    }
    return false;
  }
  return false;
}

// The first segment of the key, up to ':' or '[', is matched case-insensitively against the field
// names. A redacted field hides every key below it; otherwise the rest of the key decides.
bool redactedKey(const RecordInfo& rec, std::string_view key, const Hash& hash, std::string_view base,
                 const TypeRegistry* registry) {
  const size_t end = key.find_first_of(":[");
  const std::string name = Lower(key.substr(0, end));
  for (const auto& f : rec.fields) {
    if (Lower(f.name) != name) continue;
    if (fieldRedacted(f)) return true;
    if (end == std::string_view::npos) return false;
    std::string fieldBase = base.empty() ? name : std::string(base) + ":" + name;
    return redactedBelow(f.type, key.substr(end), hash, fieldBase, registry);
  }
  return false;
}

struct HashShown {
  // The record and registry let each hash key be checked for redaction when the line is written.
  const Hash* hash;
  const RecordInfo* rec;
  const TypeRegistry* registry;
};
// Redaction is worked out per key at formatting time, from the record's tags and, for interfaces,
// the stored type names.
void FormatValue(std::string& out, const text::Spec& spec, const HashShown& h) {
  out += spec.sharp ? "map[string]string{" : "map[";
  bool first = true;
  for (const auto& [k, v] : *h.hash) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    const bool hide = redactedKey(*h.rec, k, *h.hash, "", h.registry);
    if (spec.sharp) {
      text::AppendQuoted(out, k);
      out += ':';
      text::AppendQuoted(out, hide ? "REDACTED" : v);
    } else {
      out += k;
      out += ':';
      out += hide ? "REDACTED" : v;
    }
  }
  out += spec.sharp ? "}" : "]";
}

// Every decimal position n of keys KEY[n]..., plus one; 0 when none.
size_t getLength(const Hash& hash, const std::string& fieldKey) {
  const std::string prefix = fieldKey + "[";
  size_t length = 0;
  for (auto it = hash.lower_bound(prefix); it != hash.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 0) continue;
    size_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + close, n);
    if (ec != std::errc() || end != rest.data() + close) continue;
    // A position far beyond the stored elements would make a huge list
    // from one stray key; such keys are passed over.
    if (n > hash.size() * 16 + 1024) continue;
    length = std::max(length, n + 1);
  }
  return length;
}

// The filler keeps a reference to the hash, so the hash must outlive it. One filler serves one
// read, including its recursive fills.
class FieldFiller {
 public:
  FieldFiller(const Hash& hash, const TypeRegistry* registry, log::Logger log)
      : hash_(hash), registry_(registry), log_(std::move(log)) {}

  // Each field of rec is filled in place from the hash entries under base. The first error stops
  // the fill, leaving earlier fields already set.
  Err fill(const RecordInfo& rec, void* obj, std::string_view base, int depth) {
    const auto in = Indent(depth);
    log_.Tracef("%s  Filling %d fields from data", in, rec.fields.size());
    int position = 0;
    for (const auto& f : rec.fields) {
      const TypeInfo* t = f.type;
      void* p = f.get(obj);
      const std::string key = fieldKeyOf(base, f.name);
      log_.Tracef("%sField %d: %s (%s, %s, key=%s)", in, position++, f.name, typeName(t), KindName(t->kind), key);

      // "key" and "index" matter only to the write and are ignored here. "ptr"/"pointer" only
      // affects interface fields.
      bool skip = false, omitEmpty = false, mandatory = false, makePointer = false;
      // Inside a redacted field everything is redacted.
      bool redacted = hidden_ || fieldRedacted(f);
      forEachElement(f.db, [&](std::string_view element) {
        log_.Tracef("%s  tag: %#v", in, element);
        const std::string e = Lower(element);
        if (e == "key" || e == "index" || e.empty()) {
        } else if (e == "ptr" || e == "pointer") {
          makePointer = true;
        } else if (e == "redacted") {
          redacted = true;
        } else if (e == "mandatory") {
          mandatory = true;
        } else if (e == "omitempty") {
          omitEmpty = true;
        } else if (e == "-" || e == "_") {
          skip = true;
        } else {
          log_.Tracef("%sIgnoring tag value: %s", in, element);
        }
      });
      if (skip) continue;

      auto it = hash_.find(key);
      // A field counts as present when its own key exists or any key continues it with ':' or '['.
      // So records, interfaces, lists and maps stored only as sub-keys are found.
      const bool present =
          it != hash_.end() || hasKeyWithPrefix(hash_, key + ":") || hasKeyWithPrefix(hash_, key + "[");
      // With no own key, the value is empty text, which nested kinds ignore and scalars read as
      // zero.
      const std::string_view value = it != hash_.end() ? std::string_view(it->second) : std::string_view();
      // An absent field that is neither mandatory nor omitempty is still read from empty text. An
      // int then becomes 0 and a string "", replacing what the record held.
      if (!present) {
        if (mandatory) return errors::ArgumentInvalid.With(key, std::string(KindName(t->kind)));
        if (omitEmpty) {
          log_.Tracef("%s  skipping since omitempty is true and %s was not found", in, key);
          continue;
        }
      }
      if (redacted) {
        log_.Tracef("%s  value: REDACTED (key=%s)", in, key);
      } else {
        log_.Tracef("%s  value: %s (key=%s)", in, value, key);
      }
      // The "nil" text written for nil nilable values resets the field through setNil.
      if (isNilable(t->kind) && value == "nil") {
        const bool own = t->kind == Kind::Interface || t->kind == Kind::Func;
        log_.Tracef("%s  setting %s %s as nil", in, own ? typeName(t) : elemName(t), KindName(t->kind));
        setNil(t, p);
        continue;
      }
      // hidden_ is saved and restored around the nested read, so only fields below this one see
      // its redaction, and the restore happens before any error is returned.
      const bool outer = hidden_;
      hidden_ = redacted;
      Err err = read(f, t, p, key, value, depth, mandatory, makePointer);
      hidden_ = outer;
      if (err) return err;
    }
    return nullptr;
  }

 private:
  // Stored bool texts are matched by a substring search in one fixed string, not by exact
  // comparison.
  static bool readBool(std::string_view v) { return std::string_view("trueon1ifok").find(v) != std::string_view::npos; }

  // Scalars of every width from their stored text.
  static bool readScalar(const TypeInfo* t, void* p, std::string_view v) {
    if (t->kind == Kind::String) {
      t->setString(p, TrimQuotes(v));
    } else if (t->kind == Kind::Bool) {
      t->setBool(p, readBool(v));
    } else if (isInt(t->kind)) {
      t->setInt(p, parseInt(v, bitsOf(t->kind)));
    } else if (isUint(t->kind)) {
      t->setUint(p, parseUint(v, bitsOf(t->kind)));
    } else if (isFloat(t->kind)) {
      t->setFloat(p, parseFloat(v, t->kind == Kind::Float32 ? 32 : 64));
    } else {
      return false;
    }
    return true;
  }

  // Empty text gives the zero Time or Timestamp, matching the write, which stores the zero
  // Timestamp as empty. A bad URL, time or timestamp is an ArgumentInvalid error, while a bad
  // Duration text reads as 0. Other specials leave the value untouched.
  Err readSpecial(Special s, void* p, std::string_view value, const std::string& key) {
    switch (s) {
      case Special::URL: {
        const std::string_view text = TrimQuotes(value);
        auto [u, err] = Url::Parse(text);
        if (err) return errors::ArgumentInvalid.WithCause(key, std::string(text), err);
        *static_cast<Url*>(p) = std::move(u);
        return nullptr;
      }
      case Special::Time: {
        if (value.empty()) {
          *static_cast<Time*>(p) = Time();
          return nullptr;
        }
        auto [t, err] = ParseRFC3339(value);
        if (err) return errors::ArgumentInvalid.With(key, std::string(value));
        *static_cast<Time*>(p) = t;
        return nullptr;
      }
      case Special::Timestamp: {
        if (value.empty()) {
          *static_cast<Timestamp*>(p) = Timestamp();
          return nullptr;
        }
        auto [ts, err] = readTimestamp(value);
        if (err) return errors::ArgumentInvalid.With(key, std::string(value));
        *static_cast<Timestamp*>(p) = ts;
        return nullptr;
      }
      case Special::Duration:
        *static_cast<Duration*>(p) = Duration(parseInt(value, 64));
        return nullptr;
      default:
        return nullptr;
    }
  }

  // Strings, bools and integers are read directly. Lists, maps, interfaces, pointers and records
  // go to their own readers. Floats as direct fields are unsupported, as they are on the write.
  Err read(const FieldInfo& f, const TypeInfo* t, void* p, const std::string& key, std::string_view value, int depth,
           bool mandatory, bool makePointer) {
    const auto in = Indent(depth);
    switch (t->kind) {
      case Kind::String:
      case Kind::Bool:
        readScalar(t, p, value);
        return nullptr;
      case Kind::Array:
      case Kind::Slice:
        return readList(f, t, p, key, value, depth, mandatory);
      case Kind::Map:
        return readMap(t, p, key, depth);
      case Kind::Interface:
        return readInterface(t, p, key, depth, makePointer);
      // A pointer target is allocated through makeNew only after its text parses, so bad text
      // leaves the field's pointer as it was. Without makeNew, the read ends in Unsupported.
      case Kind::Ptr: {
        const TypeInfo* target = t->elem();
        log_.Tracef("%s  Unmarshaling pointer, baseKey=%s, real type: %s", in, key, typeStr(target));
        switch (target->special) {
          case Special::URL:
          case Special::Duration: {
            if (!t->makeNew) break;
            // Parse first, so that a bad text leaves the field as it was.
            if (target->special == Special::URL) {
              auto [u, err] = Url::Parse(TrimQuotes(value));
              if (err) return errors::ArgumentInvalid.WithCause(key, std::string(TrimQuotes(value)), err);
              *static_cast<Url*>(t->makeNew(p)) = std::move(u);
            } else {
              *static_cast<Duration*>(t->makeNew(p)) = Duration(parseInt(value, 64));
            }
            return nullptr;
          }
          case Special::Time:
          case Special::Timestamp: {
            if (!t->makeNew) break;
            // An empty time text leaves the pointer untouched, so a nil pointer stays nil.
            if (value.empty()) return nullptr;
            if (target->special == Special::Time) {
              auto [tm, err] = ParseRFC3339(value);
              if (err) return errors::ArgumentInvalid.With(key, std::string(value));
              *static_cast<Time*>(t->makeNew(p)) = tm;
            } else {
              auto [ts, err] = readTimestamp(value);
              if (err) return errors::ArgumentInvalid.With(key, std::string(value));
              *static_cast<Timestamp*>(t->makeNew(p)) = ts;
            }
            return nullptr;
          }
          default:
            // A pointer to a record gets a new target, which is filled from the keys under the
            // same key.
            if (isRecord(target) && t->makeNew) return fill(*target->record(), t->makeNew(p), key, depth + 1);
            break;
        }
        return errors::Unsupported.With("type", std::string(KindName(target->kind)));
      }
      case Kind::Struct:
        log_.Tracef("%s  Unmarshaling nested struct, baseKey=%s", in, key);
        // These specials are single texts in the hash, not records with sub-keys.
        if (t->special == Special::URL || t->special == Special::Time || t->special == Special::Timestamp) {
          return readSpecial(t->special, p, value, key);
        }
        if (isRecord(t)) return fill(*t->record(), p, key, depth + 1);
        return errors::Unsupported.With("type", std::string(KindName(t->kind)));
      default:
        if (isInt(t->kind) || isUint(t->kind)) {
          readScalar(t, p, value);
          return nullptr;
        }
        return errors::Unsupported.With("type", std::string(KindName(t->kind)));
    }
  }

  // A UUID is read whole from the field's own text; empty text gives the nil UUID unless the field
  // is mandatory. Any other list is sized from getLength and filled element by element, and
  // element keys missing from the hash read as empty text.
  Err readList(const FieldInfo& f, const TypeInfo* t, void* p, const std::string& key, std::string_view value,
               int depth, bool mandatory) {
    const auto in = Indent(depth);
    const TypeInfo* e = t->elem();
    log_.Tracef("%sSlice of: type=%s, element name=%s, element kind=%s", in, typeName(t), typeName(e),
                KindName(e->kind));
    if (t->special == Special::UUID) {
      if (value.empty()) {
        if (mandatory) return errors::ArgumentMissing.With(std::string(f.name));
        *static_cast<Uuid*>(p) = Uuid();
        return nullptr;
      }
      auto [id, err] = Uuid::Parse(value);
      if (err) return errors::ArgumentInvalid.WithCause(key, std::string(value), err);
      *static_cast<Uuid*>(p) = id;
      return nullptr;
    }
    const bool refs = e->kind == Kind::Ptr;
    const TypeInfo* et = refs ? e->elem() : e;
    const size_t length = getLength(hash_, key);
    log_.Tracef("%s  Making new slice [%d]%s", in, length, typeStr(e));
    t->reset(p, length);
    // An array keeps its fixed length, so stored positions beyond it are not read.
    const size_t n = t->kind == Kind::Array ? std::min(length, t->fixedLength) : length;

    const bool scalar =
        et->kind == Kind::String || et->kind == Kind::Bool || isInt(et->kind) || isUint(et->kind) || isFloat(et->kind);
    if (!scalar && !isRecord(et)) {
      log_.Errorf("Unsupported slice element type: %s", KindName(et->kind));
      return errors::InvalidType.With(std::string(et->name.empty() ? typeStr(et) : et->name));
    }
    for (size_t j = 0; j < n; ++j) {
      const std::string elemKey = key + "[" + std::to_string(j) + "]";
      // Containers with setBoolAt take their bools through it instead of through element pointers.
      if (t->setBoolAt) {
        auto it = hash_.find(elemKey);
        t->setBoolAt(p, j, readBool(it == hash_.end() ? std::string_view() : std::string_view(it->second)));
        continue;
      }
      void* ep = t->mutAt(p, j);
      // Each element slot gets a fresh target from makeNew, including positions with no keys,
      // which then read as zero values.
      if (refs) {
        if (!e->makeNew) return errors::Unsupported.With("type", std::string(KindName(e->kind)));
        ep = e->makeNew(ep);
      }
      if (scalar) {
        auto it = hash_.find(elemKey);
        readScalar(et, ep, it == hash_.end() ? std::string_view() : std::string_view(it->second));
      } else if (Err err = fill(*et->record(), ep, elemKey, depth + 1)) {
        return err;
      }
    }
    return nullptr;
  }

  // The map is emptied first and then filled from the keys "key[k]...". Only maps with string
  // values can be read; for any other value kind, the first entry ends the read with Unsupported.
  // With no such keys, the result is an empty map.
  Err readMap(const TypeInfo* t, void* p, const std::string& key, int depth) {
    const auto in = Indent(depth);
    const TypeInfo* e = t->elem();
    log_.Tracef("%s  Making new map [%s]%s", in, "string", typeStr(e));
    t->makeEmpty(p);
    const std::string prefix = key + "[";
    for (auto it = hash_.lower_bound(prefix); it != hash_.end() && std::string_view(it->first).starts_with(prefix);
         ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      size_t close = rest.find(']', 1);
      if (rest.empty() || close == std::string_view::npos) continue;
      if (e->kind != Kind::String) return errors::Unsupported.With("map[]type", std::string(KindName(e->kind)));
      e->setString(t->insert(p, rest.substr(0, close)), TrimQuotes(it->second));
    }
    return nullptr;
  }

  // The held type comes from the "key:type" entry, looked up lowercased in the registry. It must
  // be a record with a make callback. The new object is filled before being stored, so a failed
  // fill leaves the interface as it was. makePointer decides whether the Any holds the object by
  // reference.
  Err readInterface(const TypeInfo* t, void* p, const std::string& key, int depth, bool makePointer) {
    (void)t;
    const auto in = Indent(depth);
    if (!registry_) return errors::NotFound.With("type registry");
    const std::string typeKey = key + ":type";
    auto it = hash_.find(typeKey);
    if (it == hash_.end()) return errors::ArgumentMissing.With(typeKey);
    const std::string& name = it->second;
    const TypeInfo* type = registry_->Find(Lower(name));
    if (!type || !isRecord(type) || !type->make) {
      log_.Errorf("%s  the type registry does not contain %s", in, name);
      return errors::ArgumentInvalid.With(typeKey, name);
    }
    log_.Tracef("%s  Building a %s (%+v) (make a pointer? %t)", in, name, typeStr(type), makePointer);
    std::shared_ptr<void> obj = type->make();
    if (Err err = fill(*type->record(), obj.get(), key, depth + 1)) return err;
    *static_cast<Any*>(p) = Any::FromType(type, std::move(obj), makePointer);
    return nullptr;
  }

  // This is a reference to the caller's hash, which is never copied.
  const Hash& hash_;
  const TypeRegistry* registry_;
  log::Logger log_;
  // Whether the field being read lies inside a redacted field.
  bool hidden_ = false;
};

// HGETALL replies with a flat array k1, v1, k2, v2, and so on. A non-array reply gives an empty
// hash, and an odd last element is ignored. A missing Redis key also gives an empty hash, which
// callers report as NotFound.
Result<Hash> hashGetAll(const Connection& c, const std::string& key) {
  auto [reply, err] = internal::Command(c, {"HGETALL", key});
  if (err) return errors::Runtime.Wrap(err);
  Hash hash;
  if (reply->type != REDIS_REPLY_ARRAY) return hash;
  for (size_t i = 0; i + 1 < reply->elements; i += 2) {
    const redisReply* k = reply->element[i];
    const redisReply* v = reply->element[i + 1];
    hash.emplace(std::string(k->str, k->len), std::string(v->str, v->len));
  }
  return hash;
}

// For example, prefix " app " and type "User" give "app:Users:". Callers lowercase the result
// where they need to.
std::string typesPrefixOf(std::string_view prefix, std::string_view typeName) {
  std::string s(TrimSpace(prefix));
  s += ':';
  s += typeName;
  s += "s:";
  return s;
}

// The index value is turned into error detail: nothing for a nil pointer, native values for
// strings, bools and integers, and formatted text for anything else.
ErrorValue errorValueOf(ConstRef v) {
  v = followOne(v);
  if (!v.ptr) return std::monostate{};
  const TypeInfo* t = v.type;
  if (t->kind == Kind::String) return std::string(t->getString(v.ptr));
  if (t->kind == Kind::Bool) return t->getBool(v.ptr);
  if (t->getInt) return t->getInt(v.ptr);
  if (t->getUint) return t->getUint(v.ptr);
  std::string out;
  formatValue(out, text::Spec{}, t, v.ptr);
  return out;
}

}  // namespace

// An empty Any prints "<nil>", and a value held by reference gets a leading '&'.
void FormatValue(std::string& out, const text::Spec& spec, const Any& a) {
  if (a.Empty()) {
    out += "<nil>";
    return;
  }
  if (a.IsRef()) out += '&';
  formatValue(out, spec, a.Type(), a.Ptr());
}

// ---------------------------------------------------------------------------
// The operations.

std::string Connection::getKey(const Value& value) const {
  // The key text comes from the first field, unless a field's lowercased db tag contains "key"
  // anywhere as a substring; then the last such field is used. The result is lowercased. This
  // differs from GetKey, which needs a whole "key" element and takes the first one.
  ConstRef v = followOne(value);
  if (!v.ptr || !isRecord(v.type)) return {};
  const RecordInfo& rec = *v.type->record();
  if (rec.fields.empty()) return {};
  log::Logger log = internal::Scoped(*this, "getkey");
  std::string key = keyTextOf(rec.fields[0].type, rec.fields[0].cget(v.ptr));
  for (const auto& f : rec.fields) {
    if (Lower(f.db).find("key") == std::string::npos) continue;
    key = keyTextOf(f.type, f.cget(v.ptr));
    log.Tracef("  Key: %s", key);
  }
  return Lower(key);
}

// The result is the lowercased name and the key text of the first field whose db tag has a whole
// "key" element, or of the first field when none has one. A nil pointer or a non-record gives an
// empty pair.
std::pair<std::string, std::string> Connection::GetKey(const Value& value) const {
  log::Logger log = internal::Scoped(*this, "getkey");
  ConstRef v = followOne(value);
  log.Tracef("Analyzing blob of type: %s (Kind: %s)", typeName(v.type), KindName(v.type->kind));
  if (!v.ptr || !isRecord(v.type)) return {};
  const RecordInfo& rec = *v.type->record();
  if (rec.fields.empty()) return {};
  std::pair<std::string, std::string> result{Lower(rec.fields[0].name),
                                             keyTextOf(rec.fields[0].type, rec.fields[0].cget(v.ptr))};
  int position = 0;
  for (const auto& f : rec.fields) {
    log.Tracef("Field %d: %s (%s, %s)", position++, f.name, typeName(f.type), KindName(f.type->kind));
    bool found = false;
    forEachElement(f.db, [&](std::string_view e) {
      if (found) return;
      log.Tracef("  tag: %#v", e);
      found = Lower(e) == "key";
    });
    if (found) return {Lower(f.name), keyTextOf(f.type, f.cget(v.ptr))};
  }
  return result;
}

// The record is walked into a field map and index entries. Each index key is then set, the old
// hash is deleted, and HMSET writes the new one. Deleting first keeps fields from an older save,
// such as ones now omitted, from lingering in the hash.
Err Connection::SetStructuredValue(std::string_view prefix, const Value& value) const {
  log::Logger log = internal::Scoped(*this, "setstructuredvalue");
  ConstRef v = followOne(value);
  log.Tracef("Analyzing blob of type: %s (Kind: %s)", typeName(v.type), KindName(v.type->kind));
  // A nil pointer or a non-record is ArgumentInvalid. A record without fields stores nothing and
  // succeeds.
  if (!v.ptr || !isRecord(v.type)) return errors::ArgumentInvalid.With("type", std::string(KindName(v.type->kind)));
  const RecordInfo& rec = *v.type->record();
  if (rec.fields.empty()) return nullptr;

  FieldWalker walker(internal::Scoped(*this, "filldatafromfields"));
  if (Err err = walker.walk(rec, v.ptr, "", 0, false)) return err;
  // An empty field map cannot be stored (HMSET needs at least one field);
  // fail before anything, the stored record included, is touched.
  if (walker.data.empty()) return errors::ArgumentMissing.With("fields");

  // For example, prefix "app", type "User" and key text "42" give the record key "app:users:42".
  // getKey has already lowercased the key text.
  const std::string typesPrefix = Lower(typesPrefixOf(prefix, rec.name));
  const std::string keyText = getKey(value);
  const std::string recordKey = typesPrefix + keyText;
  log.Tracef("Key: %s, Data: %#v", recordKey, DataShown{&walker.data});

  for (const auto& entry : walker.indexes) {
    // With entry "age:42" and key text "7", this gives "index:app:users:age:42:7", holding "7".
    // GetStructuredValueBy searches with this layout and takes the text after the last colon.
    const std::string indexKey = "index:" + typesPrefix + entry + ":" + keyText;
    log.Tracef("Index: %s", indexKey);
    // A missing index key only slows lookups down (the fallback scan finds
    // the record), so its failure does not stop the save.
    (void)SetStringValue(indexKey, keyText);
  }
  (void)internal::Command(*this, {"DEL", recordKey});

  // The arguments are views into walker.data, which lives until Command returns.
  std::vector<std::string_view> args;
  args.reserve(2 + walker.data.size() * 2);
  args.push_back("HMSET");
  args.push_back(recordKey);
  for (const auto& [k, e] : walker.data) {
    args.push_back(k);
    args.push_back(e.value);
  }
  auto [reply, err] = internal::Command(*this, args);
  return err;
}

Err Connection::GetStructuredValue(std::string_view prefix, std::string_view key, const Target& target,
                                   const TypeRegistry* registry) const {
  log::Logger log = internal::Scoped(*this, "getstructuredvalue");
  // A nil record pointer in the target gets a fresh record here, before the hash is read.
  MutRef v = followOne(static_cast<MutRef>(target));
  const std::string typesPrefix = typesPrefixOf(prefix, v.type->name);
  log.Tracef("Analyzing blob of type: %s (Kind: %s), DB Prefix: %s", typeName(v.type), KindName(v.type->kind),
             typesPrefix);
  if (!v.ptr || !isRecord(v.type)) return errors::ArgumentInvalid.With("type", std::string(KindName(v.type->kind)));
  const RecordInfo& rec = *v.type->record();

  // The stored key is trimmed and lowercased the same way the write built it, so lookups ignore
  // the case of `key`.
  const std::string recordKey = Lower(TrimSpace(typesPrefix + std::string(key)));
  auto [hash, err] = hashGetAll(*this, recordKey);
  if (err) return err;
  // A key that does not exist in Redis yields an empty hash, which is reported as NotFound.
  if (hash.empty()) return errors::NotFound.With("key", std::string(key));
  log.Tracef("Key %s, data (len=%d): %#v", key, hash.size(), HashShown{&hash, &rec, registry});
  FieldFiller filler(hash, registry, internal::Scoped(*this, "fillfieldsfromdata"));
  // The target is filled in place; a failing field leaves the fields before it already set.
  return filler.fill(rec, v.ptr, "", 0);
}

// The index value must be a bool, an integer or a string, given directly or through one pointer.
// An index key is searched first. Without one, every stored record of the type is scanned for a
// hash field named `index` that holds the value.
Err Connection::GetStructuredValueBy(std::string_view prefix, std::string_view index, const Value& value,
                                     const Target& target, const TypeRegistry* registry) const {
  log::Logger log = internal::Scoped(*this, "getstructuredvalueby");
  ConstRef iv = followOne(value);
  std::string indexText;
  if (iv.ptr && iv.type->kind == Kind::Bool) {
    indexText = iv.type->getBool(iv.ptr) ? "true" : "false";
  } else if (iv.ptr && isInt(iv.type->kind)) {
    indexText = std::to_string(iv.type->getInt(iv.ptr));
  } else if (iv.ptr && isUint(iv.type->kind)) {
    indexText = std::to_string(iv.type->getUint(iv.ptr));
  } else if (iv.ptr && iv.type->kind == Kind::String) {
    indexText = std::string(iv.type->getString(iv.ptr));
  } else {
    Err err = errors::ArgumentInvalid.With("type", std::string(KindName(iv.type->kind)));
    log.Errorf("Invalid value for index %s", index, err);
    return err;
  }

  // The record's type, without touching the caller's record yet.
  const TypeInfo* rt = static_cast<const MutRef&>(target).type;
  // Only the type is unwrapped; the target is not allocated until a record is found.
  if (rt->kind == Kind::Ptr) rt = rt->elem();
  // For example, prefix "app", type "User", index "age" and value "42" give
  // "index:app:users:age:42:*", whose last part matches the stored key text.
  const std::string pattern =
      Lower(text::Sprintf("index:%s:%s:%s:%s:*", TrimSpace(prefix), TrimSpace(std::string(rt->name) + "s"),
                          TrimSpace(index), TrimSpace(indexText)));
  log.Tracef("Analyzing blob of type: %s (Kind: %s), DB Index Pattern: %s", typeName(rt), KindName(rt->kind), pattern);
  if (!isRecord(rt)) return errors::ArgumentInvalid.With("type", std::string(KindName(rt->kind)));

  auto [indexKey, ferr] = FindKey(pattern, "");
  if (!ferr) {
    // The record's key text is what follows the last colon of the index key, as written by
    // SetStructuredValue.
    const size_t colon = indexKey.rfind(':');
    return GetStructuredValue(prefix, std::string_view(indexKey).substr(colon + 1), target, registry);
  }
  // Any error other than NotFound ends the lookup; NotFound leads to the scan below.
  if (!Is(ferr, errors::NotFound)) return ferr;

  // No index key: look at every record of the type.
  auto [keys, kerr] = FindAllKeys(Lower(std::string(prefix) + ":" + std::string(rt->name) + "s:*"));
  if (kerr) return kerr;
  log.Tracef("Scanning %d keys for index: %s, value: \"%s\"", keys.size(), index, indexText);
  // Each listed key is re-read through its last segment under the trimmed types prefix.
  const std::string typesPrefix = typesPrefixOf(prefix, rt->name);
  // String fields are stored inside quotes, so the wanted text is quoted the same way before
  // comparing.
  const std::string wanted = "\"" + indexText + "\"";
  for (const auto& dbkey : keys) {
    log.Tracef("Checking dbkey %s", dbkey);
    const std::string part = dbkey.substr(dbkey.rfind(':') + 1);
    log.Tracef("extracted key %s", part);
    auto [hash, herr] = hashGetAll(*this, Lower(TrimSpace(typesPrefix + part)));
    if (herr) return herr;
    // A listed key whose hash comes back empty ends the scan with NotFound instead of moving on to
    // the next key.
    if (hash.empty()) return errors::NotFound.With("key", part);
    auto it = hash.find(index);
    if (it == hash.end()) continue;
    log.Tracef("key %s has index %s with value \"%s\"", part, index, it->second);
    // The first matching record in FindAllKeys order is read into the target, and the scan stops
    // there.
    if (it->second == wanted) {
      log.Tracef("Found it!");
      MutRef v = followOne(static_cast<MutRef>(target));
      if (!v.ptr) return errors::ArgumentInvalid.With("type", "ptr");
      FieldFiller filler(hash, registry, internal::Scoped(*this, "fillfieldsfromdata"));
      return filler.fill(*v.type->record(), v.ptr, "", 0);
    }
  }
  // The error names the index and carries its value as detail.
  return errors::NotFound.With(std::string(index), errorValueOf(value));
}

}  // namespace tarn::db
