// What the structured write, the structured read and the log lines of values
// share about described values: names, absence, emptiness, references and
// the keys of hash fields. Internal to the db module.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "db/describe.h"

namespace tarn::db {

class Connection;

// The type's name, and its written form ("[]string", "*URL").
std::string_view typeName(const TypeInfo* t);
std::string_view typeStr(const TypeInfo* t);
// Names of element types as messages write them: the name when the type has
// one, else its written form.
std::string_view elemName(const TypeInfo* t);
// A type that is a described record.
bool isRecord(const TypeInfo* t);

// Kinds that may be absent ("nil" in the hash).
bool isNilable(Kind k);
bool isNil(const TypeInfo* t, const void* p);
void setNil(const TypeInfo* t, void* p);
// Empty texts, absent references, empty or absent lists and maps, nil UUIDs
// and arrays of no length.
bool isEmpty(const TypeInfo* t, const void* p);

// A value given directly or through one present reference (an absent one
// gives a null value). The mutable form makes the target of an absent
// reference.
ConstRef followOne(ConstRef v);
MutRef followOne(MutRef v);

// The key text of a field: its text, or the canonical form of a UUID,
// through one reference.
std::string keyTextOf(const TypeInfo* t, const void* p);
// BASE:field, with the field's name lower-cased (the field alone at the top).
std::string fieldKeyOf(std::string_view base, const FieldInfo& f);
// "PREFIX:TYPEs:" with the prefix trimmed.
std::string typesPrefixOf(std::string_view prefix, std::string_view typeName);

// A stored record: hash field to text.
using Hash = std::map<std::string, std::string, std::less<>>;

}  // namespace tarn::db
