// The parts of record descriptions that need no template: kind names and
// the registry of record types.
#include "db/describe.h"
#include "core/text/ascii.h"
#include "db/internal.h"

namespace tarn::db {

// Maps each kind to its lower-case text; Build takes the names of integer, float and complex kinds
// from here, so int16_t is named "int16".
std::string_view KindName(Kind k) {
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
  // Reached only when `k` holds a value outside the enumerators, such as an integer cast to Kind;
  // it gets the same text as Kind::Invalid.
  return "invalid";
}

// The key is the lower-cased name, so a later type whose name differs only in case replaces the
// earlier entry.
void TypeRegistry::addOne(const TypeInfo* type) {
  types_[ascii::ToLower(type->name)] = type;
}

// The lookup does not lower-case its argument: a type named "Storage" is found with "storage" but
// not with "Storage".
const TypeInfo* TypeRegistry::Find(std::string_view lowerName) const {
  auto it = types_.find(lowerName);
  return it == types_.end() ? nullptr : it->second;
}

}  // namespace tarn::db
