// The structured write: a described record to one Redis hash (its fields by
// key) and index keys; and the record's key.
#include <map>
#include <string>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/format.h"
#include "core/text/redacted.h"
#include "db/connection.h"
#include "db/internal.h"
#include "db/value_log.h"
#include "db/value_text.h"
#include "db/walk.h"

namespace tarn::db {

using internal::Indent;

namespace {

// One entry of the field map of a write.
struct Entry {
  std::string value;
  // Marks a value to hide only in log lines; the stored hash field still gets the real value text.
  bool redacted = false;
};
using Data = std::map<std::string, Entry, std::less<>>;

// The field map in a log line, redacted values hidden.
struct DataShown {
  // Not owning: the map pointed to must outlive the log call that formats it.
  const Data* data;
};
// Lets a DataShown be printed with %#v: each entry goes through the lambda, which gives kRedacted
// in place of the value for redacted entries.
void FormatValue(std::string& out, const text::Spec& spec, const DataShown& d) {
  AppendTextMap(out, spec, *d.data, [](const std::string&, const Entry& e) {
    return e.redacted ? text::kRedacted : std::string_view(e.value);
  });
}

// The index name of an index field: its json name (under the base), else
// the field's key.
std::string indexNameOf(const FieldInfo& f, std::string_view base, const std::string& fieldKey) {
  const std::string_view fromTag = f.tags.jsonName;
  // Example: json name "email" gives "user:email" under base "user" and "email" at the top level;
  // with no json name the field key is used as it is.
  if (fromTag.empty()) return fieldKey;
  if (base.empty()) return std::string(fromTag);
  return std::string(base) + ":" + std::string(fromTag);
}

// Record to field map and index entries.
class FieldWalker {
 public:
  explicit FieldWalker(log::Logger log) : log_(std::move(log)) {}

  // Field key to value; put overwrites on a repeated key, and the ordered map sets the field order
  // of the HMSET.
  Data data;
  // "name:value" entries in walk order; duplicates are kept.
  std::vector<std::string> indexes;

  // Fills data and indexes from every field of rec, with base as the key prefix. Nested records
  // come back here with their own key as base and depth + 1. It returns nullptr on success, or the
  // first error met.
  [[nodiscard]] Err walk(const RecordInfo& rec, const void* obj, std::string_view base, int depth,
                         bool redactedParent) {
    const auto in = Indent(depth);
    log_.Tracef("%s  Filling data from %d fields", in, rec.fields.size());
    // Counts fields for the trace line only.
    int position = 0;
    for (const auto& f : rec.fields) {
      const TypeInfo* t = f.type;
      const void* p = f.cget(obj);
      const std::string key = fieldKeyOf(base, f);
      log_.Tracef("%sField %d: %s (%s, %s), key=%s", in, position++, f.name, typeName(t), KindName(t->kind), key);

      // Index and mandatory elements act in their declared order: the first
      // failing one gives the error.
      for (const TagElement& element : f.tags.elements) {
        log_.Tracef("%s  tag: %#v", in, element.text);
        if (element.tag == Tag::Index) {
          const std::string name = indexNameOf(f, base, key);
          // An empty index field fails the whole write; addIndex only ever sees non-empty values.
          if (isEmpty(t, p)) return errors::ArgumentMissing.With("index for " + name);
          addIndex(f, t, p, name, in);
        } else if (element.tag == Tag::Mandatory) {
          if (isEmpty(t, p)) return errors::ArgumentMissing.With(std::string(f.name));
        } else if (element.tag == Tag::Pointer || element.tag == Tag::Other) {
          log_.Tracef("Ignoring tag value: %s", element.text);
        }
      }
      // Hiding is inherited, so everything stored below a hidden field is hidden too.
      const bool redacted = redactedParent || f.tags.hidden;
      // Tags are handled before this check, so a skipped or empty-omitted field still adds its
      // index entry and still fails if mandatory and empty.
      if (f.tags.skip || (f.tags.omitEmpty && isEmpty(t, p))) continue;

      if (redacted) {
        log_.Tracef("%sMarshaling field %s (%s %s): %s", in, f.name, typeName(t), KindName(t->kind), text::kRedacted);
      } else {
        log_.Tracef("%sMarshaling field %s (%s %s): %#v", in, f.name, typeName(t), KindName(t->kind), Shown{t, p});
      }
      // The first store error ends the walk; entries already put stay in data, but the caller
      // writes nothing.
      if (Err err = store(t, p, key, depth, redacted)) return err;
    }
    return nullptr;
  }

 private:
  // Overwrites any entry already under key.
  void put(std::string key, std::string value, bool redacted) {
    Entry& e = data[std::move(key)];
    e.value = std::move(value);
    e.redacted = redacted;
  }

  // A UUID array or slice is indexed by its UUID text; other arrays and slices add nothing, and
  // floats or values with no key text only log a warning.
  void addIndex(const FieldInfo& f, const TypeInfo* t, const void* p, const std::string& name, std::string_view in) {
    if ((t->kind == Kind::Array || t->kind == Kind::Slice) && t->special == Special::UUID) {
      indexes.push_back(name + ":" + SpecialText(Special::UUID, p));
      return;
    }
    if (t->kind == Kind::Array || t->kind == Kind::Slice) return;
    std::string text;
    if (isFloat(t->kind) || !ScalarText(t, p, TextForm::Key, text)) {
      log_.Warnf("%sField %s %s cannot be used as an index", in, f.name, KindName(t->kind));
      return;
    }
    // Example: name "email" and text "a@b" give the entry "email:a@b".
    indexes.push_back(name + ":" + text);
    log_.Tracef("%sIndex: %s", in, name);
  }

  // The order of the checks matters: a nil value becomes "nil" before scalar text is tried, and
  // the kind switch only sees non-nil, non-scalar values.
  [[nodiscard]] Err store(const TypeInfo* t, const void* p, const std::string& key, int depth, bool redacted) {
    const auto in = Indent(depth);
    if (isNilable(t->kind) && isNil(t, p)) {
      // For interfaces and functions the trace names the type itself; for other nilable kinds it
      // names the element type.
      const bool own = t->kind == Kind::Interface || t->kind == Kind::Func;
      log_.Tracef("%sMarshaling %s %s as nil", in, own ? typeName(t) : elemName(t), KindName(t->kind));
      put(key, "nil", redacted);
      return nullptr;
    }
    std::string text;
    if (ScalarText(t, p, TextForm::Field, text)) {
      put(key, std::move(text), redacted);
      return nullptr;
    }
    switch (t->kind) {
      case Kind::Array:
      case Kind::Slice:
        return storeList(t, p, key, depth, redacted);
      case Kind::Interface: {
        const auto* a = static_cast<const Any*>(p);
        const TypeInfo* held = a->Type();
        log_.Tracef("%sMarshaling interface %s %s", in, typeName(held), KindName(held->kind));
        if (!isRecord(held)) return errors::Unsupported.With("type", std::string(KindName(held->kind)));
        // The held type's name is stored under key + ":type", then the held record's fields are
        // walked with key as their base.
        put(key + ":type", std::string(held->name), redacted);
        return walk(*held->record(), a->Ptr(), key, depth + 1, redacted);
      }
      case Kind::Map:
        return storeMap(t, p, key, depth, redacted);
      case Kind::Ptr: {
        const TypeInfo* target = t->elem();
        const void* tp = t->deref(p);
        if (redacted) {
          log_.Tracef("%sMarshaling pointer to %s %s", in, typeName(target), text::kRedacted);
        } else {
          log_.Tracef("%sMarshaling pointer to %s %#v", in, typeName(target), Shown{target, tp});
        }
        // viaRef is true here, so a Duration behind a pointer is stored as its special text.
        return storeTarget(target, tp, key, depth, redacted, true);
      }
      case Kind::Struct:
        // A struct by value passes viaRef false, so a Duration reaching here is not special and
        // ends in Unsupported.
        return storeTarget(t, p, key, depth, redacted, false);
      default:
        return errors::Unsupported.With("type", std::string(KindName(t->kind)));
    }
  }

  // A record or a special type (a Duration too when behind a reference).
  [[nodiscard]] Err storeTarget(const TypeInfo* t, const void* p, const std::string& key, int depth, bool redacted,
                                bool viaRef) {
    // These special types are stored as one text field instead of being walked as records.
    const bool special = t->special == Special::URL || t->special == Special::Time ||
                         t->special == Special::Timestamp || (viaRef && t->special == Special::Duration);
    if (special) {
      put(key, SpecialText(t->special, p), redacted);
      return nullptr;
    }
    if (isRecord(t)) return walk(*t->record(), p, key, depth + 1, redacted);
    return errors::Unsupported.With("type", std::string(KindName(t->kind)));
  }

  [[nodiscard]] Err storeList(const TypeInfo* t, const void* p, const std::string& key, int depth, bool redacted) {
    const auto in = Indent(depth);
    const TypeInfo* e = t->elem();
    log_.Tracef("%sSlice of: type=%s, element name=%s, element kind=%s", in, typeName(t), typeName(e),
                KindName(e->kind));
    // A UUID is stored whole as one field, not as elements.
    if (t->special == Special::UUID) {
      put(key, SpecialText(Special::UUID, p), redacted);
      return nullptr;
    }
    const size_t n = t->size(p);
    for (size_t j = 0; j < n; ++j) {
      // Example: key "tags" and j = 2 give "tags[2]".
      std::string elemKey = key + "[" + std::to_string(j) + "]";
      // A getBoolAt accessor means bool elements, stored as "1" or "0".
      if (t->getBoolAt) {
        put(std::move(elemKey), t->getBoolAt(p, j) ? "1" : "0", redacted);
        continue;
      }
      const TypeInfo* et = e;
      const void* ep = t->at(p, j);
      // One pointer level is followed; a null element is skipped, so stored indices can have gaps.
      if (et->kind == Kind::Ptr) {
        ep = et->deref(ep);
        et = et->elem();
        // An absent element has nothing to store.
        if (!ep) continue;
      }
      std::string text;
      if (ScalarText(et, ep, TextForm::Element, text)) {
        put(std::move(elemKey), std::move(text), redacted);
      } else if (isRecord(et)) {
        if (Err err = walk(*et->record(), ep, elemKey, depth + 1, redacted)) return err;
      } else {
        return errors::Unsupported.With("type", std::string(KindName(et->kind)));
      }
    }
    return nullptr;
  }

  // State for the forEach callback, which reaches it through a void pointer.
  struct MapEntries {
    std::vector<std::pair<std::string_view, const void*>> entries;
  };

  [[nodiscard]] Err storeMap(const TypeInfo* t, const void* p, const std::string& key, int depth, bool redacted) {
    const auto in = Indent(depth);
    const TypeInfo* v = t->elem();
    MapEntries st;
    t->forEach(p, &st, [](void* s, std::string_view k, const void* val) {
      static_cast<MapEntries*>(s)->entries.emplace_back(k, val);
    });
    // Unlike lists, map entries carry on after a failure; every failing entry's error is gathered
    // and returned together.
    MultiError failures;
    for (const auto& [k, vp] : st.entries) {
      log_.Tracef("%s  Key: %s", in, k);
      if (redacted) {
        log_.Tracef("%s  Value: %s (Type: %s)", in, text::kRedacted, typeStr(v));
      } else {
        log_.Tracef("%s  Value: %v (Type: %s)", in, Shown{v, vp}, typeStr(v));
      }
      // Example: key "attrs" and map key "color" give "attrs[color]".
      std::string entryKey = key + "[" + std::string(k) + "]";
      std::string text;
      if (ScalarText(v, vp, TextForm::Field, text)) {
        put(std::move(entryKey), std::move(text), redacted);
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

}  // namespace

// The first field's key text is the default; each field marked keyInText replaces it, so the last
// such field wins. The result is lowercased, and empty for a non-record, a null value or a record
// with no fields.
std::string Connection::getKey(const Value& value) const {
  ConstRef v = followOne(value);
  if (!v.ptr || !isRecord(v.type)) return {};
  const RecordInfo& rec = *v.type->record();
  if (rec.fields.empty()) return {};
  log::Logger log = internal::Scoped(*this, "getkey");
  std::string key = keyTextOf(rec.fields[0].type, rec.fields[0].cget(v.ptr));
  for (const auto& f : rec.fields) {
    if (!f.tags.keyInText) continue;
    key = keyTextOf(f.type, f.cget(v.ptr));
    log.Tracef("  Key: %s", key);
  }
  return ascii::ToLower(key);
}

// Gives the key tag name with its key text. The first field carrying a Key tag element wins at
// once; otherwise the first field is used. Unlike getKey, the text is not lowercased.
std::pair<std::string, std::string> Connection::GetKey(const Value& value) const {
  log::Logger log = internal::Scoped(*this, "getkey");
  ConstRef v = followOne(value);
  log.Tracef("Analyzing blob of type: %s (Kind: %s)", typeName(v.type), KindName(v.type->kind));
  if (!v.ptr || !isRecord(v.type)) return {};
  const RecordInfo& rec = *v.type->record();
  if (rec.fields.empty()) return {};
  std::pair<std::string, std::string> result{rec.fields[0].tags.key,
                                             keyTextOf(rec.fields[0].type, rec.fields[0].cget(v.ptr))};
  int position = 0;
  for (const auto& f : rec.fields) {
    log.Tracef("Field %d: %s (%s, %s)", position++, f.name, typeName(f.type), KindName(f.type->kind));
    for (const TagElement& e : f.tags.elements) {
      log.Tracef("  tag: %#v", e.text);
      if (e.tag == Tag::Key) return {f.tags.key, keyTextOf(f.type, f.cget(v.ptr))};
    }
  }
  return result;
}

Err Connection::SetStructuredValue(std::string_view prefix, const Value& value) const {
  log::Logger log = internal::Scoped(*this, "setstructuredvalue");
  ConstRef v = followOne(value);
  log.Tracef("Analyzing blob of type: %s (Kind: %s)", typeName(v.type), KindName(v.type->kind));
  // Only records can be stored as a hash.
  if (!v.ptr || !isRecord(v.type)) return errors::ArgumentInvalid.With("type", std::string(KindName(v.type->kind)));
  const RecordInfo& rec = *v.type->record();
  // A record with no fields is a success that writes nothing.
  if (rec.fields.empty()) return nullptr;

  FieldWalker walker(internal::Scoped(*this, "filldatafromfields"));
  // A walk error returns before any Redis command is sent.
  if (Err err = walker.walk(rec, v.ptr, "", 0, false)) return err;
  // An empty field map cannot be stored (HMSET needs at least one field);
  // fail before anything, the stored record included, is touched.
  if (walker.data.empty()) return errors::ArgumentMissing.With("fields");

  const std::string typesPrefix = ascii::ToLower(typesPrefixOf(prefix, rec.name));
  const std::string keyText = getKey(value);
  const std::string recordKey = typesPrefix + keyText;
  log.Tracef("Key: %s, Data: %#v", recordKey, DataShown{&walker.data});

  for (const auto& entry : walker.indexes) {
    // Example: typesPrefix "p:", entry "email:a@b" and keyText "42" give "index:p:email:a@b:42".
    const std::string indexKey = "index:" + typesPrefix + entry + ":" + keyText;
    log.Tracef("Index: %s", indexKey);
    // A missing index key only slows lookups down (the fallback scan finds
    // the record), so its failure does not stop the save.
    (void)SetStringValue(indexKey, keyText);
  }
  (void)internal::Command(*this, {"DEL", recordKey});

  std::vector<std::string_view> args;
  // Two slots for the command and record key, then a name and a value per field.
  args.reserve(2 + walker.data.size() * 2);
  args.push_back("HMSET");
  args.push_back(recordKey);
  // The args are views into walker.data and recordKey, which both live until Command returns.
  for (const auto& [k, e] : walker.data) {
    args.push_back(k);
    args.push_back(e.value);
  }
  // The reply is not needed; only the error of the HMSET is returned.
  auto [reply, err] = internal::Command(*this, args);
  return err;
}

}  // namespace tarn::db
