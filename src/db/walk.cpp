/*
 * Implements the shared helpers by calling the function slots each TypeInfo carries (str, elem,
 * isNil, setNil, deref, makeNew, size and others), checking first for slots that may be null and
 * falling back when one is missing. A type without str uses its name, and a type without isNil
 * counts as present. followOne steps through exactly one pointer level. keyTextOf recurses through
 * pointers and builds its text with value_text's Key form or UUID text.
 */
#include "db/walk.h"

#include "core/text/ascii.h"
#include "db/internal.h"
#include "db/value_text.h"

namespace tarn::db {

std::string_view typeName(const TypeInfo* t) {
  return t->name;
}

std::string_view typeStr(const TypeInfo* t) {
  return t->str ? t->str() : t->name;
}

std::string_view elemName(const TypeInfo* t) {
  if (!t->elem) return typeName(t);
  const TypeInfo* e = t->elem();
  return e->name.empty() ? typeStr(e) : e->name;
}

bool isRecord(const TypeInfo* t) {
  return t->kind == Kind::Struct && t->record != nullptr;
}

bool isNilable(Kind k) {
  return k == Kind::Func || k == Kind::Interface || k == Kind::Map || k == Kind::Ptr || k == Kind::Slice;
}

bool isNil(const TypeInfo* t, const void* p) {
  return t->isNil && t->isNil(p);
}

// Prefers the type's own setNil. Otherwise a slice is resized to zero and a map is made empty, and
// any other kind is left unchanged.
void setNil(const TypeInfo* t, void* p) {
  if (t->setNil) {
    t->setNil(p);
  } else if (t->kind == Kind::Slice && t->reset) {
    t->reset(p, 0);
  } else if (t->kind == Kind::Map && t->makeEmpty) {
    t->makeEmpty(p);
  }
}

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
      // A non-UUID array is empty only when its type has zero length, whatever it holds.
      return t->fixedLength == 0;
    default:
      return false;
  }
}

ConstRef followOne(ConstRef v) {
  if (v.type->kind == Kind::Ptr) {
    const void* target = v.type->deref(v.ptr);
    // An absent target gives a null pointer typed as nullptr_t, so callers can tell it apart from
    // a present element.
    if (!target) return ConstRef{&TypeOf<std::nullptr_t>(), nullptr};
    return ConstRef{v.type->elem(), target};
  }
  return v;
}

MutRef followOne(MutRef v) {
  if (v.type->kind == Kind::Ptr) {
    void* target = const_cast<void*>(v.type->deref(v.ptr));
    // Allocates the target through makeNew when the reference is absent; without makeNew the
    // result is the same null value as the const form.
    if (!target && v.type->makeNew) target = v.type->makeNew(v.ptr);
    if (!target) return MutRef{&TypeOf<std::nullptr_t>(), nullptr};
    return MutRef{v.type->elem(), target};
  }
  return v;
}

std::string keyTextOf(const TypeInfo* t, const void* p) {
  if (t->kind == Kind::Ptr) {
    const void* target = t->deref(p);
    if (!target) return {};
    return keyTextOf(t->elem(), target);
  }
  if (t->special == Special::UUID) return SpecialText(Special::UUID, p);
  std::string text;
  // The result of ScalarText is not checked: for a non-scalar, such as a struct, `text` stays
  // empty and "" is returned.
  ScalarText(t, p, TextForm::Key, text);
  return text;
}

std::string fieldKeyOf(std::string_view base, const FieldInfo& f) {
  std::string key;
  key.reserve(base.size() + f.tags.key.size() + 1);
  // With an empty base the key is the field's alone: base "" and key "name" give "name", while
  // base "user:1" gives "user:1:name".
  if (!base.empty()) {
    key += base;
    key += ':';
  }
  key += f.tags.key;
  return key;
}

// For example, prefix " app " and type "User" give "app:Users:".
std::string typesPrefixOf(std::string_view prefix, std::string_view typeName) {
  std::string s(ascii::TrimSpace(prefix));
  s += ':';
  s += typeName;
  s += "s:";
  return s;
}

}  // namespace tarn::db
