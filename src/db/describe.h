// Record descriptions for persistence.
//
// A record type takes part in the structured write and read by declaring its
// fields once, in declaration order:
//
//   template <> struct db::Describe<Storage> {
//     static constexpr std::string_view name = "Storage";
//     static constexpr auto fields = std::make_tuple(
//         db::field("ID", &Storage::ID, "key"),
//         db::field("Name", &Storage::Name, "index", "name"), ...);
//   };
//
// Each field gives its declared name, the member, its `db` tag and its `json`
// tag. The field's kind is deduced from the member's C++ type at compile time
// (TypeOf<T>), and the walks of the structured write and read
// (structured_write.cpp, structured_read.cpp) see every value through that
// small type-erased description, so the rules of each direction live in one
// place. The tags are read once, when the description is built (tags.cpp):
//
//   std::string                         string
//   bool                                bool
//   signed / unsigned integers          int8 .. int64, uint8 .. uint64 (by width)
//   float, double                       float32, float64 (list elements only)
//   Duration                            int64 named "Duration"
//   Uuid                                array named "UUID"
//   Url, Time, Timestamp                struct named "URL", "Time", "Timestamp"
//   a described record                  struct (nested record)
//   std::optional<T>, shared_ptr<T>,
//   unique_ptr<T>                       ptr (a reference that may be absent)
//   std::vector<T>                      slice (never absent)
//   std::optional<std::vector<T>>       slice that may be absent (nil)
//   std::array<T, N>                    array
//   std::map / unordered_map<string, V> map (std::optional<...> may be absent)
//   db::Any                             interface (polymorphic value)
//   std::function<...>                  func
//   anything else                       struct without description: refused
//                                       when it has to be stored or read
//
// Thread-safety: descriptions are built once, on first use, and are
// immutable afterwards.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text/format.h"
#include "core/types/duration.h"
#include "core/types/time.h"
#include "core/types/url.h"
#include "core/types/uuid.h"
#include "db/timestamp.h"

namespace tarn::db {

// Specialise for every persistable record (see above).
template <typename T>
struct Describe;

// A record type with a description.
template <typename T>
concept Described = requires {
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
  Describe<T>::fields;
};

// One declared field of record R.
template <typename R, typename M>
struct Field {
  std::string_view name;
  M R::*member;
  std::string_view db;
  std::string_view json;
};

// Declares a field: name, member, `db` tag, `json` tag.
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view name, M R::*member, std::string_view db = {}, std::string_view json = {}) {
  return Field<R, M>{name, member, db, json};
}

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
  // The value is replaced by REDACTED in log lines: the `db` tag says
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

template <typename T>
const TypeInfo& TypeOf();

// A polymorphic value: absent, or a described record held directly or by
// reference. Copies of a value held directly are deep, copies of a
// reference share the record.
class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}

  // Holds a copy of `record`.
  template <Described T>
  static Any Value(T record) {
    Any a;
    a.type_ = &TypeOf<T>();
    a.ptr_ = std::make_shared<T>(std::move(record));
    return a;
  }
  // Holds a reference to `record` (absent when null).
  template <Described T>
  static Any Ref(std::shared_ptr<T> record) {
    Any a;
    if (!record) return a;
    a.type_ = &TypeOf<T>();
    a.ptr_ = std::move(record);
    a.byRef_ = true;
    return a;
  }
  // Made from a description (the read side).
  static Any FromType(const TypeInfo* type, std::shared_ptr<void> ptr, bool byRef) {
    Any a;
    a.type_ = type;
    a.ptr_ = std::move(ptr);
    a.byRef_ = byRef;
    return a;
  }

  Any(const Any& o) : type_(o.type_), byRef_(o.byRef_) {
    ptr_ = (o.ptr_ && !o.byRef_ && o.type_->clone) ? o.type_->clone(o.ptr_.get()) : o.ptr_;
  }
  Any& operator=(const Any& o) {
    if (this != &o) *this = Any(o);
    return *this;
  }
  Any(Any&&) noexcept = default;
  Any& operator=(Any&&) noexcept = default;

  bool Empty() const { return ptr_ == nullptr; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Whether the record is held through a reference.
  bool IsRef() const { return byRef_; }
  const TypeInfo* Type() const { return type_; }
  const void* Ptr() const { return ptr_.get(); }
  void* Ptr() { return ptr_.get(); }

  // The held record when it is a T, else null.
  template <typename T>
  const T* Get() const {
    return type_ == &TypeOf<T>() ? static_cast<const T*>(ptr_.get()) : nullptr;
  }
  template <typename T>
  T* Get() {
    return type_ == &TypeOf<T>() ? static_cast<T*>(ptr_.get()) : nullptr;
  }
  // The held record shared, when it is a T.
  template <typename T>
  std::shared_ptr<T> Shared() const {
    return type_ == &TypeOf<T>() ? std::static_pointer_cast<T>(ptr_) : nullptr;
  }

 private:
  const TypeInfo* type_ = nullptr;
  std::shared_ptr<void> ptr_;
  bool byRef_ = false;
};

void FormatValue(std::string& out, const text::Spec& spec, const Any& a);

// Record types by lower-cased type name, from which the structured read
// rebuilds polymorphic values.
class TypeRegistry {
 public:
  template <Described... T>
  TypeRegistry& Add() {
    (addOne(&TypeOf<T>()), ...);
    return *this;
  }
  // The type registered under `lowerName`, or null.
  const TypeInfo* Find(std::string_view lowerName) const;
  size_t Size() const { return types_.size(); }

 private:
  void addOne(const TypeInfo* type);
  std::map<std::string, const TypeInfo*, std::less<>> types_;
};

// Any value given to the layer, described. Built implicitly from a value.
struct Value : ConstRef {
  template <typename T>
  requires(!std::is_array_v<T> && !std::is_same_v<T, Value>) Value(const T& v)
      : ConstRef{&TypeOf<T>(), &v} {}  // NOLINT: implicit by design
  Value(const char* s) : ConstRef{&TypeOf<const char*>(), nullptr}, cstr_(s) { ptr = &cstr_; }  // NOLINT
  Value(const Value& o) : ConstRef(o), cstr_(o.cstr_) {
    if (o.ptr == &o.cstr_) ptr = &cstr_;
  }
  Value& operator=(const Value&) = delete;

 private:
  const char* cstr_ = nullptr;
};
// A value the layer fills, described. Built implicitly from an lvalue.
struct Target : MutRef {
  template <typename T>
  requires(!std::is_const_v<T>) Target(T& v) : MutRef{&TypeOf<T>(), &v} {}  // NOLINT: implicit by design
};

// ---------------------------------------------------------------------------
// How TypeOf<T> is built.

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
// std::optional of a list or map; written as a trait so that the test never
// names T::value_type for types that have none.
template <typename T>
struct IsNullableContainer : std::false_type {};
template <typename V>
struct IsNullableContainer<std::optional<V>> : std::bool_constant<IsVector<V>::value || IsMap<V>::value> {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsFunction : std::false_type {};
template <typename S>
struct IsFunction<std::function<S>> : std::true_type {};
template <typename T>
struct IsComplex : std::false_type {};
template <typename T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <typename T>
struct MemberOf;
template <typename R, typename M>
struct MemberOf<M R::*> {
  using type = M;
};

template <typename T>
constexpr bool kFormattable = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                              std::is_same_v<T, std::string_view> || text::detail::HasFormatValue<T>::value;

template <typename T>
constexpr Kind IntKind() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? Kind::Int8 : sizeof(T) == 2 ? Kind::Int16 : sizeof(T) == 4 ? Kind::Int32 : Kind::Int64;
  } else {
    return sizeof(T) == 1 ? Kind::Uint8 : sizeof(T) == 2 ? Kind::Uint16 : sizeof(T) == 4 ? Kind::Uint32 : Kind::Uint64;
  }
}

template <typename T>
T& As(void* p) {
  return *static_cast<T*>(p);
}
template <typename T>
const T& As(const void* p) {
  return *static_cast<const T*>(p);
}

// The type text of T as messages write it.
template <typename T>
std::string_view Str() {
  static const std::string s = [] {
    const TypeInfo& t = TypeOf<T>();
    switch (t.kind) {
      case Kind::Slice:
        return "[]" + std::string(t.elem()->str());
      case Kind::Array:
        if (!t.name.empty()) return std::string(t.name);
        return "[" + std::to_string(t.fixedLength) + "]" + std::string(t.elem()->str());
      case Kind::Map:
        return "map[string]" + std::string(t.elem()->str());
      case Kind::Ptr:
        return "*" + std::string(t.elem()->str());
      case Kind::Interface:
        return std::string("interface {}");
      case Kind::Func:
        return std::string("func()");
      default:
        return std::string(t.name);
    }
  }();
  return s;
}

template <typename V>
void fillList(TypeInfo& t) {
  using E = typename V::value_type;
  t.elem = [] { return &TypeOf<E>(); };
  t.size = [](const void* p) { return As<V>(p).size(); };
  if constexpr (std::is_same_v<V, std::vector<bool>>) {
    t.getBoolAt = [](const void* p, size_t i) -> bool { return As<V>(p)[i]; };
    t.setBoolAt = [](void* p, size_t i, bool b) { As<V>(p)[i] = b; };
  } else {
    t.at = [](const void* p, size_t i) -> const void* { return &As<V>(p)[i]; };
    t.mutAt = [](void* p, size_t i) -> void* { return &As<V>(p)[i]; };
  }
  if constexpr (IsStdArray<V>::value) {
    t.reset = [](void* p, size_t) {
      for (auto& e : As<V>(p)) e = E{};
    };
  } else {
    t.reset = [](void* p, size_t n) {
      V fresh(n);
      As<V>(p).swap(fresh);
    };
  }
}

template <typename M>
void fillMap(TypeInfo& t) {
  using V = typename M::mapped_type;
  static_assert(std::is_convertible_v<typename M::key_type, std::string_view>, "map keys must be texts");
  t.elem = [] { return &TypeOf<V>(); };
  t.size = [](const void* p) { return As<M>(p).size(); };
  t.forEach = [](const void* p, void* state, MapVisitor visit) {
    for (const auto& [k, v] : As<M>(p)) visit(state, k, &v);
  };
  t.makeEmpty = [](void* p) { As<M>(p).clear(); };
  t.insert = [](void* p, std::string_view key) -> void* { return &(As<M>(p)[typename M::key_type(key)] = V{}); };
}

// Lists and maps held in std::optional: the same operations one level down.
template <typename V>
void fillNullable(TypeInfo& t) {
  using O = std::optional<V>;
  const TypeInfo& inner = TypeOf<V>();
  t = inner;
  t.nullable = true;
  t.str = &Str<V>;
  t.isNil = [](const void* p) { return !As<O>(p).has_value(); };
  t.setNil = [](void* p) { As<O>(p).reset(); };
  t.size = [](const void* p) -> size_t { return As<O>(p) ? As<O>(p)->size() : 0; };
  if constexpr (IsVector<V>::value) {
    if constexpr (std::is_same_v<V, std::vector<bool>>) {
      t.getBoolAt = [](const void* p, size_t i) -> bool { return (*As<O>(p))[i]; };
      t.setBoolAt = [](void* p, size_t i, bool b) { (*As<O>(p))[i] = b; };
    } else {
      t.at = [](const void* p, size_t i) -> const void* { return &(*As<O>(p))[i]; };
      t.mutAt = [](void* p, size_t i) -> void* { return &(*As<O>(p))[i]; };
    }
    t.reset = [](void* p, size_t n) { As<O>(p).emplace(n); };
  } else {
    t.forEach = [](const void* p, void* state, MapVisitor visit) {
      if (!As<O>(p)) return;
      for (const auto& [k, v] : *As<O>(p)) visit(state, k, &v);
    };
    t.makeEmpty = [](void* p) { As<O>(p).emplace(); };
    t.insert = [](void* p, std::string_view key) -> void* {
      auto& m = As<O>(p);
      if (!m) m.emplace();
      return &((*m)[typename V::key_type(key)] = typename V::mapped_type{});
    };
  }
}

template <typename P>
struct PtrTraits;
template <typename E>
struct PtrTraits<std::optional<E>> {
  using Target = E;
  static const E* get(const std::optional<E>& p) { return p ? &*p : nullptr; }
  static E* make(std::optional<E>& p) { return &p.emplace(); }
};
template <typename E>
struct PtrTraits<std::shared_ptr<E>> {
  using Target = E;
  static const E* get(const std::shared_ptr<E>& p) { return p.get(); }
  static E* make(std::shared_ptr<E>& p) {
    p = std::make_shared<E>();
    return p.get();
  }
};
template <typename E, typename D>
struct PtrTraits<std::unique_ptr<E, D>> {
  using Target = E;
  static const E* get(const std::unique_ptr<E, D>& p) { return p.get(); }
  static E* make(std::unique_ptr<E, D>& p) {
    p.reset(new E());
    return p.get();
  }
};

template <typename E>
struct PtrTraits<E*> {
  using Target = std::remove_cv_t<E>;
  static const Target* get(E* p) { return p; }
};

template <typename P>
void fillPtr(TypeInfo& t) {
  using Tr = PtrTraits<P>;
  using E = typename Tr::Target;
  t.kind = Kind::Ptr;
  t.elem = [] { return &TypeOf<E>(); };
  t.isNil = [](const void* p) { return Tr::get(As<P>(p)) == nullptr; };
  t.setNil = [](void* p) { As<P>(p) = P(); };
  t.deref = [](const void* p) -> const void* { return Tr::get(As<P>(p)); };
  if constexpr (!std::is_pointer_v<P> && std::is_default_constructible_v<E> && !std::is_abstract_v<E>) {
    t.makeNew = [](void* p) -> void* { return Tr::make(As<P>(p)); };
  }
}

template <typename T, size_t I>
void* fieldGet(void* r) {
  return &(static_cast<T*>(r)->*(std::get<I>(Describe<T>::fields).member));
}
template <typename T, size_t I>
const void* fieldCget(const void* r) {
  return &(static_cast<const T*>(r)->*(std::get<I>(Describe<T>::fields).member));
}

template <typename T, size_t... I>
RecordInfo buildRecord(std::index_sequence<I...>) {
  RecordInfo info;
  info.name = Describe<T>::name;
  info.fields.reserve(sizeof...(I));
  (info.fields.push_back(FieldInfo{
       std::get<I>(Describe<T>::fields).name,
       std::get<I>(Describe<T>::fields).db,
       std::get<I>(Describe<T>::fields).json,
       &TypeOf<typename MemberOf<std::remove_cv_t<decltype(std::get<I>(Describe<T>::fields).member)>>::type>(),
       &fieldGet<T, I>,
       &fieldCget<T, I>,
       {},
   }),
   ...);
  return info;
}

template <typename T>
const RecordInfo* RecordOf() {
  static const RecordInfo info = WithTags(buildRecord<T>(
      std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>>()));
  return &info;
}

template <typename T>
TypeInfo Build() {
  TypeInfo t;
  t.str = &Str<T>;
  if constexpr (kFormattable<T>) {
    t.format = [](std::string& out, const text::Spec& spec, const void* p) { text::Arg(As<T>(p)).Format(out, spec); };
  }
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    t.kind = Kind::Invalid;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    t.kind = Kind::String;
    t.name = "string";
    t.getString = [](const void* p) -> std::string_view { return As<T>(p); };
    if constexpr (std::is_same_v<T, std::string>) {
      t.setString = [](void* p, std::string_view s) { As<T>(p).assign(s); };
    }
  } else if constexpr (std::is_same_v<T, const char*>) {
    t.kind = Kind::String;
    t.name = "string";
    t.getString = [](const void* p) -> std::string_view {
      const char* s = As<T>(p);
      return s ? std::string_view(s) : std::string_view();
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::Bool;
    t.name = "bool";
    t.getBool = [](const void* p) { return As<T>(p); };
    t.setBool = [](void* p, bool b) { As<T>(p) = b; };
  } else if constexpr (std::is_same_v<T, Duration>) {
    t.kind = Kind::Int64;
    t.special = Special::Duration;
    t.name = "Duration";
    t.getInt = [](const void* p) { return As<T>(p).Nanoseconds(); };
    t.setInt = [](void* p, int64_t v) { As<T>(p) = Duration(v); };
  } else if constexpr (std::is_integral_v<T>) {
    t.kind = IntKind<T>();
    t.name = KindName(t.kind);
    if constexpr (std::is_signed_v<T>) {
      t.getInt = [](const void* p) { return static_cast<int64_t>(As<T>(p)); };
      t.setInt = [](void* p, int64_t v) { As<T>(p) = static_cast<T>(v); };
    } else {
      t.getUint = [](const void* p) { return static_cast<uint64_t>(As<T>(p)); };
      t.setUint = [](void* p, uint64_t v) { As<T>(p) = static_cast<T>(v); };
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    t.kind = sizeof(T) == 4 ? Kind::Float32 : Kind::Float64;
    t.name = KindName(t.kind);
    t.getFloat = [](const void* p) { return static_cast<double>(As<T>(p)); };
    t.setFloat = [](void* p, double v) { As<T>(p) = static_cast<T>(v); };
  } else if constexpr (IsComplex<T>::value) {
    t.kind = sizeof(T) == 8 ? Kind::Complex64 : Kind::Complex128;
    t.name = KindName(t.kind);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    t.kind = Kind::Array;
    t.special = Special::UUID;
    t.name = "UUID";
    t.fixedLength = 16;
    t.elem = [] { return &TypeOf<uint8_t>(); };
  } else if constexpr (std::is_same_v<T, Url>) {
    t.kind = Kind::Struct;
    t.special = Special::URL;
    t.name = "URL";
  } else if constexpr (std::is_same_v<T, Time>) {
    t.kind = Kind::Struct;
    t.special = Special::Time;
    t.name = "Time";
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    t.kind = Kind::Struct;
    t.special = Special::Timestamp;
    t.name = "Timestamp";
  } else if constexpr (std::is_same_v<T, Any>) {
    t.kind = Kind::Interface;
    t.isNil = [](const void* p) { return As<T>(p).Empty(); };
    t.setNil = [](void* p) { As<T>(p) = Any(); };
  } else if constexpr (IsFunction<T>::value) {
    t.kind = Kind::Func;
    t.isNil = [](const void* p) { return !static_cast<bool>(As<T>(p)); };
    t.setNil = [](void* p) { As<T>(p) = nullptr; };
  } else if constexpr (IsNullableContainer<T>::value) {
    fillNullable<typename T::value_type>(t);
  } else if constexpr (IsVector<T>::value) {
    t.kind = Kind::Slice;
    fillList<T>(t);
  } else if constexpr (IsStdArray<T>::value) {
    t.kind = Kind::Array;
    t.fixedLength = std::tuple_size_v<T>;
    fillList<T>(t);
  } else if constexpr (IsMap<T>::value) {
    t.kind = Kind::Map;
    fillMap<T>(t);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    fillPtr<T>(t);
  } else if constexpr (Described<T>) {
    t.kind = Kind::Struct;
    t.name = Describe<T>::name;
    t.record = &RecordOf<T>;
    if constexpr (std::is_default_constructible_v<T>) {
      t.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
    }
    if constexpr (std::is_copy_constructible_v<T>) {
      t.clone = [](const void* p) { return std::shared_ptr<void>(std::make_shared<T>(As<T>(p))); };
    }
  } else {
    // A type the layer knows nothing about: walking it is refused.
    t.kind = Kind::Struct;
    if constexpr (text::detail::HasGoTypeName<T>::value) t.name = GoTypeName(static_cast<const T*>(nullptr));
  }
  return t;
}

}  // namespace detail

template <typename T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = detail::Build<std::remove_cv_t<T>>();
  return info;
}

}  // namespace tarn::db
