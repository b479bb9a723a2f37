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
//
// The machinery lives in db/detail/: the runtime descriptions
// (type_info.h) and how they are built from C++ types (build.h).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/detail/type_info.h"
#include "db/type_of.h"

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

// The description of T, built on first use.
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

}  // namespace tarn::db

#include "db/detail/build.h"
