// The structured read: a described record filled from the Redis hash the
// write stored, found by its key or by an indexed value.
#include <algorithm>
#include <charconv>
#include <string>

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
using internal::TrimQuotes;

namespace {

// Hash is ordered, so lower_bound lands on the first key not below prefix. Any key starting with
// prefix would sort there first, so checking that one key is enough.
bool hasKeyWithPrefix(const Hash& hash, std::string_view prefix) {
  auto it = hash.lower_bound(prefix);
  return it != hash.end() && std::string_view(it->first).starts_with(prefix);
}

// Every decimal position n of keys KEY[n]..., plus one; 0 when none.
size_t getLength(const Hash& hash, const std::string& fieldKey) {
  // For key "tags", the keys "tags[0]" and "tags[2]:name" give positions 0 and 2, so the length is
  // 3.
  const std::string prefix = fieldKey + "[";
  size_t length = 0;
  for (auto it = hash.lower_bound(prefix); it != hash.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t close = rest.find(']');
    // Empty or unclosed positions, as in "tags[]" or "tags[", name no element and are passed over.
    if (close == std::string_view::npos || close == 0) continue;
    size_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + close, n);
    // The digits must fill the brackets exactly. "tags[1x]" is passed over, and so is "tags[-1]",
    // since from_chars reads no sign into a size_t.
    if (ec != std::errc() || end != rest.data() + close) continue;
    // A position far beyond the stored elements would make a huge list
    // from one stray key; such keys are passed over.
    if (n > hash.size() * 16 + 1024) continue;
    length = std::max(length, n + 1);
  }
  return length;
}

// Fills a described record from one flat hash. Each field's key extends the base key. Scalars read
// their own entry; lists, maps and interfaces read keys that extend the field key with "[n]",
// "[name]" or ":type"; nested records are filled recursively with the field key as their base.
class FieldFiller {
 public:
  FieldFiller(const Hash& hash, const TypeRegistry* registry, log::Logger log)
      : hash_(hash), registry_(registry), log_(std::move(log)) {}

  // Fields are filled in order and the first error is returned at once, so the fields before it
  // stay filled.
  [[nodiscard]] Err fill(const RecordInfo& rec, void* obj, std::string_view base, int depth) {
    const auto in = Indent(depth);
    log_.Tracef("%s  Filling %d fields from data", in, rec.fields.size());
    int position = 0;
    for (const auto& f : rec.fields) {
      const TypeInfo* t = f.type;
      void* p = f.get(obj);
      const std::string key = fieldKeyOf(base, f);
      log_.Tracef("%sField %d: %s (%s, %s, key=%s)", in, position++, f.name, typeName(t), KindName(t->kind), key);

      // Tags are only logged here; the flags below are taken from the parsed tags.
      for (const TagElement& element : f.tags.elements) {
        log_.Tracef("%s  tag: %#v", in, element.text);
        if (element.tag == Tag::Other) log_.Tracef("%sIgnoring tag value: %s", in, element.text);
      }
      const bool skip = f.tags.skip, omitEmpty = f.tags.omitEmpty, mandatory = f.tags.mandatory;
      const bool makePointer = f.tags.pointer;
      // Inside a redacted field everything is redacted.
      const bool redacted = hidden_ || f.tags.hidden;
      if (skip) continue;

      auto it = hash_.find(key);
      // A nested record, list or map stores only keys extending the field's key, so any such key
      // also counts as present; the value is then empty.
      const bool present =
          it != hash_.end() || hasKeyWithPrefix(hash_, key + ":") || hasKeyWithPrefix(hash_, key + "[");
      const std::string_view value = it != hash_.end() ? std::string_view(it->second) : std::string_view();
      // An absent field that is neither mandatory nor omitempty is still read, with an empty
      // value.
      if (!present) {
        if (mandatory) return errors::ArgumentInvalid.With(key, std::string(KindName(t->kind)));
        if (omitEmpty) {
          log_.Tracef("%s  skipping since omitempty is true and %s was not found", in, key);
          continue;
        }
      }
      if (redacted) {
        log_.Tracef("%s  value: %s (key=%s)", in, text::kRedacted, key);
      } else {
        log_.Tracef("%s  value: %s (key=%s)", in, value, key);
      }
      // The stored text "nil" clears a nilable field instead of being parsed.
      if (isNilable(t->kind) && value == "nil") {
        const bool own = t->kind == Kind::Interface || t->kind == Kind::Func;
        log_.Tracef("%s  setting %s %s as nil", in, own ? typeName(t) : elemName(t), KindName(t->kind));
        setNil(t, p);
        continue;
      }
      // The outer flag is restored after the read, so a redacted field's setting reaches only its
      // own subtree and never its siblings.
      const bool outer = hidden_;
      hidden_ = redacted;
      Err err = read(f, t, p, key, value, depth, mandatory, makePointer);
      hidden_ = outer;
      if (err) return err;
    }
    return nullptr;
  }

 private:
  [[nodiscard]] Err read(const FieldInfo& f, const TypeInfo* t, void* p, const std::string& key, std::string_view value,
                         int depth, bool mandatory, bool makePointer) {
    const auto in = Indent(depth);
    // The read is chosen by the field's kind; kinds with no case and no integer form are refused
    // as unsupported.
    switch (t->kind) {
      case Kind::String:
      case Kind::Bool:
        ReadScalar(t, p, value);
        return nullptr;
      case Kind::Array:
      case Kind::Slice:
        return readList(f, t, p, key, value, depth, mandatory);
      case Kind::Map:
        return readMap(t, p, key, depth);
      case Kind::Interface:
        return readInterface(t, p, key, depth, makePointer);
      case Kind::Ptr: {
        const TypeInfo* target = t->elem();
        log_.Tracef("%s  Unmarshaling pointer, baseKey=%s, real type: %s", in, key, typeStr(target));
        // A pointer to any special type other than a UUID is parsed from the field's own value,
        // and it needs makeNew to allocate the target.
        if (target->special != Special::None && target->special != Special::UUID) {
          if (!t->makeNew) return errors::Unsupported.With("type", std::string(KindName(target->kind)));
          // An absent time stays absent.
          const bool time = target->special == Special::Time || target->special == Special::Timestamp;
          if (time && value.empty()) return nullptr;
          // Parsed first, so that a bad text leaves the field as it was.
          return ParseSpecial(target->special, value, key, [&] { return t->makeNew(p); });
        }
        // A pointer to a record gets a fresh target from makeNew, filled one level deeper with the
        // field's key as its base.
        if (isRecord(target) && t->makeNew) return fill(*target->record(), t->makeNew(p), key, depth + 1);
        return errors::Unsupported.With("type", std::string(KindName(target->kind)));
      }
      case Kind::Struct:
        log_.Tracef("%s  Unmarshaling nested struct, baseKey=%s", in, key);
        // URLs and times held by value are parsed in place from the field's own text.
        if (t->special == Special::URL || t->special == Special::Time || t->special == Special::Timestamp) {
          return ParseSpecial(t->special, value, key, [p] { return p; });
        }
        if (isRecord(t)) return fill(*t->record(), p, key, depth + 1);
        return errors::Unsupported.With("type", std::string(KindName(t->kind)));
      default:
        if (isInt(t->kind) || isUint(t->kind)) {
          ReadScalar(t, p, value);
          return nullptr;
        }
        return errors::Unsupported.With("type", std::string(KindName(t->kind)));
    }
  }

  [[nodiscard]] Err readList(const FieldInfo& f, const TypeInfo* t, void* p, const std::string& key,
                             std::string_view value, int depth, bool mandatory) {
    const auto in = Indent(depth);
    const TypeInfo* e = t->elem();
    log_.Tracef("%sSlice of: type=%s, element name=%s, element kind=%s", in, typeName(t), typeName(e),
                KindName(e->kind));
    // A UUID is listed under the array kinds but is stored as one text value, so it is parsed from
    // the field's own entry rather than from element keys.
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
    // The list is sized from the highest stored position. For a fixed array, only the first
    // fixedLength slots are read: an array of 4 with keys up to [6] gets length 7 but reads 4.
    t->reset(p, length);
    const size_t n = t->kind == Kind::Array ? std::min(length, t->fixedLength) : length;

    const bool scalar = isScalar(et->kind);
    // The list has already been reset when this error returns.
    if (!scalar && !isRecord(et)) {
      log_.Errorf("Unsupported slice element type: %s", KindName(et->kind));
      return errors::InvalidType.With(std::string(et->name.empty() ? typeStr(et) : et->name));
    }
    for (size_t j = 0; j < n; ++j) {
      const std::string elemKey = key + "[" + std::to_string(j) + "]";
      // Packed booleans are set by position; a missing element key reads as empty text.
      if (t->setBoolAt) {
        auto it = hash_.find(elemKey);
        t->setBoolAt(p, j, ReadBool(it == hash_.end() ? std::string_view() : std::string_view(it->second)));
        continue;
      }
      void* ep = t->mutAt(p, j);
      // For pointer elements, makeNew turns the slot into a pointee, which is then read or filled.
      if (refs) {
        if (!e->makeNew) return errors::Unsupported.With("type", std::string(KindName(e->kind)));
        ep = e->makeNew(ep);
      }
      if (scalar) {
        auto it = hash_.find(elemKey);
        ReadScalar(et, ep, it == hash_.end() ? std::string_view() : std::string_view(it->second));
      } else if (Err err = fill(*et->record(), ep, elemKey, depth + 1)) {
        return err;
      }
    }
    return nullptr;
  }

  [[nodiscard]] Err readMap(const TypeInfo* t, void* p, const std::string& key, int depth) {
    const auto in = Indent(depth);
    const TypeInfo* e = t->elem();
    log_.Tracef("%s  Making new map [%s]%s", in, "string", typeStr(e));
    // The map is emptied first, so only the keys now in the hash end up in it.
    t->makeEmpty(p);
    const std::string prefix = key + "[";
    for (auto it = hash_.lower_bound(prefix); it != hash_.end() && std::string_view(it->first).starts_with(prefix);
         ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      // The name runs to the first ']' after its first character, so it is never empty:
      // "labels[env]" gives "env".
      size_t close = rest.find(']', 1);
      if (rest.empty() || close == std::string_view::npos) continue;
      // The element kind is checked only once an entry exists, so a map of another kind with no
      // entries reads as empty without error.
      if (e->kind != Kind::String) return errors::Unsupported.With("map[]type", std::string(KindName(e->kind)));
      // Stored values have their quotes trimmed, so "labels[env]" holding "prod" in quotes inserts
      // env mapped to prod.
      e->setString(t->insert(p, rest.substr(0, close)), TrimQuotes(it->second));
    }
    return nullptr;
  }

  [[nodiscard]] Err readInterface(const TypeInfo* t, void* p, const std::string& key, int depth, bool makePointer) {
    (void)t;
    const auto in = Indent(depth);
    if (!registry_) return errors::NotFound.With("type registry");
    // The concrete type's name is stored beside the field under ":type" and is looked up in
    // lowercase.
    const std::string typeKey = key + ":type";
    auto it = hash_.find(typeKey);
    if (it == hash_.end()) return errors::ArgumentMissing.With(typeKey);
    const std::string& name = it->second;
    const TypeInfo* type = registry_->Find(ascii::ToLower(name));
    // Only a record type that can make a fresh object can fill an interface.
    if (!type || !isRecord(type) || !type->make) {
      log_.Errorf("%s  the type registry does not contain %s", in, name);
      return errors::ArgumentInvalid.With(typeKey, name);
    }
    log_.Tracef("%s  Building a %s (%+v) (make a pointer? %t)", in, name, typeStr(type), makePointer);
    std::shared_ptr<void> obj = type->make();
    // The new object's fields share the interface field's key as their base, so they sit directly
    // under it.
    if (Err err = fill(*type->record(), obj.get(), key, depth + 1)) return err;
    *static_cast<Any*>(p) = Any::FromType(type, std::move(obj), makePointer);
    return nullptr;
  }

  const Hash& hash_;
  const TypeRegistry* registry_;
  log::Logger log_;
  // Whether the field being read lies inside a redacted field.
  bool hidden_ = false;
};

// HGETALL answers with one flat array that alternates field and value.
Result<Hash> hashGetAll(const Connection& c, const std::string& key) {
  auto [reply, err] = internal::Command(c, {"HGETALL", key});
  if (err) return errors::Runtime.Wrap(err);
  Hash hash;
  // A reply that is not an array gives an empty hash, which callers treat as not found.
  if (reply->type != REDIS_REPLY_ARRAY) return hash;
  // Elements are taken two at a time, so with 5 elements only 2 pairs are read and the odd last
  // one is dropped.
  for (size_t i = 0; i + 1 < reply->elements; i += 2) {
    const redisReply* k = reply->element[i];
    const redisReply* v = reply->element[i + 1];
    // emplace keeps the first value when a field name repeats.
    hash.emplace(std::string(k->str, k->len), std::string(v->str, v->len));
  }
  return hash;
}

// Turns the looked-up value into the detail of a NotFound error. Null gives an empty variant;
// strings, bools and integers stay as they are; anything else becomes formatted text.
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

Err Connection::GetStructuredValue(std::string_view prefix, std::string_view key, const Target& target,
                                   const TypeRegistry* registry) const {
  // Fills target from the hash stored under the lowercased, trimmed types prefix plus key. An
  // empty hash is reported as NotFound.
  log::Logger log = internal::Scoped(*this, "getstructuredvalue");
  MutRef v = followOne(static_cast<MutRef>(target));
  const std::string typesPrefix = typesPrefixOf(prefix, v.type->name);
  log.Tracef("Analyzing blob of type: %s (Kind: %s), DB Prefix: %s", typeName(v.type), KindName(v.type->kind),
             typesPrefix);
  if (!v.ptr || !isRecord(v.type)) return errors::ArgumentInvalid.With("type", std::string(KindName(v.type->kind)));
  const RecordInfo& rec = *v.type->record();

  const std::string recordKey = ascii::ToLower(ascii::TrimSpace(typesPrefix + std::string(key)));
  auto [hash, err] = hashGetAll(*this, recordKey);
  if (err) return err;
  if (hash.empty()) return errors::NotFound.With("key", std::string(key));
  log.Tracef("Key %s, data (len=%d): %#v", key, hash.size(), HashShown{&hash, &rec, registry});
  FieldFiller filler(hash, registry, internal::Scoped(*this, "fillfieldsfromdata"));
  // The fill starts with an empty base key at depth 0, so top-level fields read their own keys.
  return filler.fill(rec, v.ptr, "", 0);
}

Err Connection::GetStructuredValueBy(std::string_view prefix, std::string_view index, const Value& value,
                                     const Target& target, const TypeRegistry* registry) const {
  log::Logger log = internal::Scoped(*this, "getstructuredvalueby");
  ConstRef iv = followOne(value);
  std::string indexText;
  // The index value must be a scalar that has a key text; anything else is refused before any
  // lookup.
  if (!iv.ptr || !ScalarText(iv.type, iv.ptr, TextForm::Key, indexText)) {
    Err err = errors::ArgumentInvalid.With("type", std::string(KindName(iv.type->kind)));
    log.Errorf("Invalid value for index %s", index, err);
    return err;
  }

  // The record's type, without touching the caller's record yet.
  const TypeInfo* rt = static_cast<const MutRef&>(target).type;
  if (rt->kind == Kind::Ptr) rt = rt->elem();
  // Each part is trimmed and escaped for the match pattern, and the whole pattern is lowercased.
  // The record's key is expected after the final colon.
  const std::string pattern = ascii::ToLower(
      text::Sprintf("index:%s:%s:%s:%s:*", EscapePattern(ascii::TrimSpace(prefix)),
                    EscapePattern(ascii::TrimSpace(std::string(rt->name) + "s")),
                    EscapePattern(ascii::TrimSpace(index)), EscapePatternKeepingStar(ascii::TrimSpace(indexText))));
  log.Tracef("Analyzing blob of type: %s (Kind: %s), DB Index Pattern: %s", typeName(rt), KindName(rt->kind), pattern);
  if (!isRecord(rt)) return errors::ArgumentInvalid.With("type", std::string(KindName(rt->kind)));

  auto [indexKey, ferr] = FindKey(pattern, "");
  if (!ferr) {
    // For an index key ending in ":42", the record is read under key "42" through
    // GetStructuredValue.
    const size_t colon = indexKey.rfind(':');
    return GetStructuredValue(prefix, std::string_view(indexKey).substr(colon + 1), target, registry);
  }
  // Any lookup failure other than NotFound ends the search.
  if (!Is(ferr, errors::NotFound)) return ferr;

  // No index key: look at every record of the type.
  auto [keys, kerr] =
      FindAllKeys(ascii::ToLower(EscapePattern(std::string(prefix) + ":" + std::string(rt->name) + "s") + ":*"));
  if (kerr) return kerr;
  log.Tracef("Scanning %d keys for index: %s, value: \"%s\"", keys.size(), index, indexText);
  const std::string typesPrefix = typesPrefixOf(prefix, rt->name);
  // A stored index field holds the value in quotes, so the comparison text is quoted too:
  // indexText a@b is matched as "a@b".
  const std::string wanted = "\"" + indexText + "\"";
  for (const auto& dbkey : keys) {
    log.Tracef("Checking dbkey %s", dbkey);
    const std::string part = dbkey.substr(dbkey.rfind(':') + 1);
    log.Tracef("extracted key %s", part);
    auto [hash, herr] = hashGetAll(*this, ascii::ToLower(ascii::TrimSpace(typesPrefix + part)));
    if (herr) return herr;
    // A listed key whose hash is empty ends the whole search with NotFound for that key, instead
    // of moving on to the next one.
    if (hash.empty()) return errors::NotFound.With("key", part);
    auto it = hash.find(index);
    // Records without the index field are skipped.
    if (it == hash.end()) continue;
    log.Tracef("key %s has index %s with value \"%s\"", part, index, it->second);
    if (it->second == wanted) {
      log.Tracef("Found it!");
      MutRef v = followOne(static_cast<MutRef>(target));
      if (!v.ptr) return errors::ArgumentInvalid.With("type", "ptr");
      FieldFiller filler(hash, registry, internal::Scoped(*this, "fillfieldsfromdata"));
      return filler.fill(*v.type->record(), v.ptr, "", 0);
    }
  }
  // NotFound carries the index name and the value that was sought.
  return errors::NotFound.With(std::string(index), errorValueOf(value));
}

}  // namespace tarn::db
