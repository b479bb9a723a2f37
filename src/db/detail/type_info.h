// The runtime descriptions behind record descriptions (db/describe.h): the
// kind of a value, the operations on it, a record's fields and their tags.
// The structured write and read see every value through these.
//
// Thread-safety: descriptions are built once, on first use, and are
// immutable afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::text {
struct Spec;
}

namespace tarn::db {

// The kinds of values as the walker names them in messages and errors.
enum class Kind : uint8_t {
  Invalid,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  Array,
  Func,
  Interface,
  Map,
  Ptr,
  Slice,
  String,
  Struct,
};

// "bool", "int8", "slice", "ptr", "interface", "struct", ...
std::string_view KindName(Kind k);

// Types the walker recognises by name.
enum class Special : uint8_t { None, UUID, URL, Time, Timestamp, Duration };

struct TypeInfo;
struct RecordInfo;

// A value seen through its description.
struct ConstRef {
  const TypeInfo* type = nullptr;
  const void* ptr = nullptr;
};
struct MutRef {
  const TypeInfo* type = nullptr;
  void* ptr = nullptr;
};

using MapVisitor = void (*)(void* state, std::string_view key, const void* value);

// The runtime description of one C++ type. Only the operations that suit
// the kind are set.
struct TypeInfo {
  Kind kind = Kind::Invalid;
  Special special = Special::None;
  // The type's own name ("string", "Duration", "UUID", "Storage"); empty for
  // unnamed types such as lists, maps and references.
  std::string_view name;
  // The type as written in messages ("[]string", "map[string]string",
  // "*URL").
  std::string_view (*str)() = nullptr;
  // Element of a list or array, value of a map, target of a reference.
  const TypeInfo* (*elem)() = nullptr;
  // The description of a record (struct kinds other than the special ones).
  const RecordInfo* (*record)() = nullptr;
  // Lists and maps that may be absent.
  bool nullable = false;
  // Length of a fixed array.
  size_t fixedLength = 0;

  // Absence for ptr, slice, map, interface and func kinds.
  bool (*isNil)(const void*) = nullptr;
  void (*setNil)(void*) = nullptr;

  // Scalars.
  bool (*getBool)(const void*) = nullptr;
  void (*setBool)(void*, bool) = nullptr;
  int64_t (*getInt)(const void*) = nullptr;
  void (*setInt)(void*, int64_t) = nullptr;
  uint64_t (*getUint)(const void*) = nullptr;
  void (*setUint)(void*, uint64_t) = nullptr;
  double (*getFloat)(const void*) = nullptr;
  void (*setFloat)(void*, double) = nullptr;
  std::string_view (*getString)(const void*) = nullptr;
  void (*setString)(void*, std::string_view) = nullptr;

  // Lists and arrays. `reset` makes a new list of n default elements (an
  // array keeps its length and only gets default elements).
  size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*mutAt)(void*, size_t) = nullptr;
  void (*reset)(void*, size_t) = nullptr;
  // Lists whose elements cannot be addressed (std::vector<bool>).
  bool (*getBoolAt)(const void*, size_t) = nullptr;
  void (*setBoolAt)(void*, size_t, bool) = nullptr;

  // Maps: visit the entries in the map's order, make a new empty map,
  // insert a default value under a key and give its address.
  void (*forEach)(const void*, void* state, MapVisitor) = nullptr;
  void (*makeEmpty)(void*) = nullptr;
  void* (*insert)(void*, std::string_view key) = nullptr;

  // References: the target (null when absent), and a new target put in
  // place (null when the target type cannot be made).
  const void* (*deref)(const void*) = nullptr;
  void* (*makeNew)(void*) = nullptr;

  // Records: a new default record and a copy.
  std::shared_ptr<void> (*make)() = nullptr;
  std::shared_ptr<void> (*clone)(const void*) = nullptr;

  // Formats a value that the formatter knows (scalars and special types).
  void (*format)(std::string& out, const text::Spec& spec, const void*) = nullptr;
};

// What one element of a `db` tag asks for (matched ignoring case).
enum class Tag : uint8_t { Empty, Key, Index, Mandatory, OmitEmpty, Skip, Redacted, Pointer, Other };

// One element of a `db` tag, as declared.
struct TagElement {
  Tag tag = Tag::Empty;
  std::string_view text;
};

// The tags of a field, read once when the record's description is built.
struct FieldTags {
  // The declared name lower-cased: the field's part of its hash keys.
  std::string key;
  // The `db` tag's comma-separated elements in declared order; their order
  // decides which failure of the write comes first.
  std::vector<TagElement> elements;
  // The `db` tag mentions "key" anywhere (how the record's key is chosen).
  bool keyInText = false;
  // Elements present in the `db` tag.
  bool index = false;
  bool mandatory = false;
  bool omitEmpty = false;
  bool skip = false;
  bool pointer = false;
  // The `json` tag's name (the last element that is not an option), as
  // declared; index keys are named after it.
  std::string_view jsonName;
  // The `json` tag says "redacted": the value of an index field is kept out
  // of the log.
  bool jsonRedacted = false;
  // The value is replaced by the redaction placeholder in log lines: the `db` tag says
  // "redacted", or the field is an index whose `json` tag does.
  bool hidden = false;
};

// One field of a described record.
struct FieldInfo {
  std::string_view name;
  std::string_view db;
  std::string_view json;
  const TypeInfo* type = nullptr;
  void* (*get)(void* record) = nullptr;
  const void* (*cget)(const void* record) = nullptr;
  FieldTags tags;
};

// A described record: its name and fields in declaration order.
struct RecordInfo {
  std::string_view name;
  std::vector<FieldInfo> fields;
};

// Reads the tags of every field (FieldInfo::tags) of a new description.
RecordInfo WithTags(RecordInfo info);

}  // namespace tarn::db
