// How TypeOf<T> is built from a C++ type: compile-time traits choose the
// kind and fill the operations of its TypeInfo. Included by db/describe.h
// only, after the declarations it relies on.
#pragma once

#include <array>
#include <complex>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/text/format.h"
#include "core/types/container_traits.h"
#include "core/types/duration.h"
#include "core/types/time.h"
#include "core/types/url.h"
#include "core/types/uuid.h"
#include "db/timestamp.h"

namespace tarn::db {

namespace detail {

using traits::IsMap;
using traits::IsOptional;
using traits::IsStdArray;
using traits::IsVector;
// std::optional of a list or map; written as a trait so that the test never
// names T::value_type for types that have none.
template <typename T>
struct IsNullableContainer : std::false_type {};
// True only for std::optional of a vector or map; std::optional<int> stays false and Build sends
// it to fillPtr as a reference.
template <typename V>
struct IsNullableContainer<std::optional<V>> : std::bool_constant<IsVector<V>::value || IsMap<V>::value> {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
// Matches unique_ptr with any deleter, so custom-deleter pointers are references too.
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

// Recovers the member type M from a pointer to member `M R::*`; buildRecord uses it to find each
// field's description.
template <typename T>
struct MemberOf;
template <typename R, typename M>
struct MemberOf<M R::*> {
  using type = M;
};

// Decides whether Build sets `format`; types outside this set get none.
template <typename T>
constexpr bool kFormattable = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                              std::is_same_v<T, std::string_view> || text::detail::HasFormatValue<T>::value;

// Picks the kind by width alone, so it never yields Int, Uint or Uintptr: int16_t (2 bytes) gives
// Int16, and an 8-byte long gives Int64. Build checks bool first, so bool never gets here.
template <typename T>
constexpr Kind IntKind() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? Kind::Int8 : sizeof(T) == 2 ? Kind::Int16 : sizeof(T) == 4 ? Kind::Int32 : Kind::Int64;
  } else {
    return sizeof(T) == 1 ? Kind::Uint8 : sizeof(T) == 2 ? Kind::Uint16 : sizeof(T) == 4 ? Kind::Uint32 : Kind::Uint64;
  }
}

// Unchecked cast: `p` must point at a T, which each description's operations keep by only being
// installed on TypeOf<T>.
template <typename T>
T& As(void* p) {
  return *static_cast<T*>(p);
}
template <typename T>
const T& As(const void* p) {
  return *static_cast<const T*>(p);
}

// `a` then `b`, appended piece by piece: GCC 12 sees a false overlap
// (-Wrestrict) in `"literal" + std::string(...)`, which inserts at the
// front, at -O2.
inline std::string Joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// The type text of T as messages write it.
template <typename T>
std::string_view Str() {
  // Computed once per T. For std::vector<std::string> it yields "[]" plus "string", giving
  // "[]string"; an unnamed std::array<int32_t, 4> gives "[4]int32"; Uuid is an array with a name,
  // so it gives "UUID".
  static const std::string s = [] {
    const TypeInfo& t = TypeOf<T>();
    switch (t.kind) {
      case Kind::Slice:
        return Joined("[]", t.elem()->str());
      case Kind::Array: {
        if (!t.name.empty()) return std::string(t.name);
        std::string length = "[";
        length += std::to_string(t.fixedLength);
        length += ']';
        return Joined(length, t.elem()->str());
      }
      case Kind::Map:
        return Joined("map[string]", t.elem()->str());
      case Kind::Ptr:
        return Joined("*", t.elem()->str());
      case Kind::Interface:
        return std::string("interface {}");
      case Kind::Func:
        return std::string("func()");
      default:
        // Scalars, records and the special types use their own name, which stays empty for an
        // unknown type without GoTypeName.
        return std::string(t.name);
    }
  }();
  return s;
}

// std::vector<bool> hands out proxies, not addressable elements, so it gets getBoolAt and
// setBoolAt and leaves `at` and `mutAt` null.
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
    // An array cannot change length: `n` is ignored and every element is set back to its default.
    t.reset = [](void* p, size_t) {
      for (auto& e : As<V>(p)) e = E{};
    };
  } else {
    // Builds a new list of n default elements and swaps it in, dropping the old contents: reset(p,
    // 3) on {"a","b"} leaves three empty strings.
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
  // Entries arrive in the container's own order: sorted for std::map, unspecified for
  // std::unordered_map.
  t.forEach = [](const void* p, void* state, MapVisitor visit) {
    for (const auto& [k, v] : As<M>(p)) visit(state, k, &v);
  };
  t.makeEmpty = [](void* p) { As<M>(p).clear(); };
  // operator[] finds or creates the entry, and the assignment then overwrites an existing key with
  // a default value; the address is returned for the caller to fill.
  t.insert = [](void* p, std::string_view key) -> void* { return &(As<M>(p)[typename M::key_type(key)] = V{}); };
}

// Lists and maps held in std::optional: the same operations one level down.
template <typename V>
void fillNullable(TypeInfo& t) {
  using O = std::optional<V>;
  // Starts from every operation of the inner list or map and then replaces those that must look
  // through the optional; the kind stays Slice or Map and `nullable` marks it as possibly absent.
  const TypeInfo& inner = TypeOf<V>();
  t = inner;
  t.nullable = true;
  // The text omits the optional: std::optional<std::vector<std::string>> prints as "[]string".
  t.str = &Str<V>;
  t.isNil = [](const void* p) { return !As<O>(p).has_value(); };
  t.setNil = [](void* p) { As<O>(p).reset(); };
  // An absent list or map counts as size 0.
  t.size = [](const void* p) -> size_t { return As<O>(p) ? As<O>(p)->size() : 0; };
  if constexpr (IsVector<V>::value) {
    if constexpr (std::is_same_v<V, std::vector<bool>>) {
      t.getBoolAt = [](const void* p, size_t i) -> bool { return (*As<O>(p))[i]; };
      t.setBoolAt = [](void* p, size_t i, bool b) { (*As<O>(p))[i] = b; };
    } else {
      t.at = [](const void* p, size_t i) -> const void* { return &(*As<O>(p))[i]; };
      t.mutAt = [](void* p, size_t i) -> void* { return &(*As<O>(p))[i]; };
    }
    // Engages the optional even when it was absent, holding n default elements.
    t.reset = [](void* p, size_t n) { As<O>(p).emplace(n); };
  } else {
    t.forEach = [](const void* p, void* state, MapVisitor visit) {
      if (!As<O>(p)) return;
      for (const auto& [k, v] : *As<O>(p)) visit(state, k, &v);
    };
    // Makes the map present but empty, which differs from absent.
    t.makeEmpty = [](void* p) { As<O>(p).emplace(); };
    // Engages an absent optional first, so inserting into an absent map makes it present.
    t.insert = [](void* p, std::string_view key) -> void* {
      auto& m = As<O>(p);
      if (!m) m.emplace();
      return &((*m)[typename V::key_type(key)] = typename V::mapped_type{});
    };
  }
}

// `get` yields the target or null; `make` puts a new default target in place and returns it.
template <typename P>
struct PtrTraits;
template <typename E>
struct PtrTraits<std::optional<E>> {
  using Target = E;
  static const E* get(const std::optional<E>& p) { return p ? &*p : nullptr; }
  // emplace replaces any value already held with a default one.
  static E* make(std::optional<E>& p) { return &p.emplace(); }
};
template <typename E>
struct PtrTraits<std::shared_ptr<E>> {
  using Target = E;
  static const E* get(const std::shared_ptr<E>& p) { return p.get(); }
  static E* make(std::shared_ptr<E>& p) {
    // Reassigns `p` to a new object, so it no longer points at any earlier target.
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

// Raw pointers have `get` only and no `make`; the target type drops const, so `const E*` is
// described through E.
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
  // A default-constructed P is an empty optional, a null smart pointer or a null raw pointer.
  t.setNil = [](void* p) { As<P>(p) = P(); };
  t.deref = [](const void* p) -> const void* { return Tr::get(As<P>(p)); };
  // Only for owning references whose target can be default-constructed; otherwise `makeNew` stays
  // null, which TypeInfo reads as "cannot be made".
  if constexpr (!std::is_pointer_v<P> && std::is_default_constructible_v<E> && !std::is_abstract_v<E>) {
    t.makeNew = [](void* p) -> void* { return Tr::make(As<P>(p)); };
  }
}

// One instantiation per field index, so FieldInfo can hold a plain function pointer that applies
// the I-th member pointer to a record.
template <typename T, size_t I>
void* fieldGet(void* r) {
  return &(static_cast<T*>(r)->*(std::get<I>(Describe<T>::fields).member));
}
template <typename T, size_t I>
const void* fieldCget(const void* r) {
  return &(static_cast<const T*>(r)->*(std::get<I>(Describe<T>::fields).member));
}

// The fold pushes one FieldInfo per declared field, in declaration order; tags start empty and
// WithTags fills them in RecordOf.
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
  // Built once per T, on the first call of `record`, not when TypeOf<T> is built.
  static const RecordInfo info = WithTags(buildRecord<T>(
      std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>>()));
  return &info;
}

// Branch order matters: bool and Duration come before the integer test, and nullable containers
// before optionals, or std::optional<std::vector<T>> would become a ptr. `format` is set first for
// every formattable type.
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
    // std::string_view gets no setString, so the layer can read such a value but never fill it.
    t.getString = [](const void* p) -> std::string_view { return As<T>(p); };
    if constexpr (std::is_same_v<T, std::string>) {
      t.setString = [](void* p, std::string_view s) { As<T>(p).assign(s); };
    }
  } else if constexpr (std::is_same_v<T, const char*>) {
    t.kind = Kind::String;
    t.name = "string";
    // A null const char* reads as empty text.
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
    // Stored as nanoseconds: setInt(1500) assigns Duration(1500).
    t.getInt = [](const void* p) { return As<T>(p).Nanoseconds(); };
    t.setInt = [](void* p, int64_t v) { As<T>(p) = Duration(v); };
  } else if constexpr (std::is_integral_v<T>) {
    t.kind = IntKind<T>();
    t.name = KindName(t.kind);
    if constexpr (std::is_signed_v<T>) {
      t.getInt = [](const void* p) { return static_cast<int64_t>(As<T>(p)); };
      // Narrowing by static_cast keeps the low bits: an int8_t given 300 becomes 44.
      t.setInt = [](void* p, int64_t v) { As<T>(p) = static_cast<T>(v); };
    } else {
      t.getUint = [](const void* p) { return static_cast<uint64_t>(As<T>(p)); };
      t.setUint = [](void* p, uint64_t v) { As<T>(p) = static_cast<T>(v); };
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // A 4-byte type is Float32; double and wider are Float64.
    t.kind = sizeof(T) == 4 ? Kind::Float32 : Kind::Float64;
    t.name = KindName(t.kind);
    t.getFloat = [](const void* p) { return static_cast<double>(As<T>(p)); };
    t.setFloat = [](void* p, double v) { As<T>(p) = static_cast<T>(v); };
  } else if constexpr (IsComplex<T>::value) {
    // std::complex<float> is 8 bytes and gives Complex64; only kind and name are set, with no get
    // or set operations.
    t.kind = sizeof(T) == 8 ? Kind::Complex64 : Kind::Complex128;
    t.name = KindName(t.kind);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    t.kind = Kind::Array;
    t.special = Special::UUID;
    t.name = "UUID";
    // Only kind, length and element type are set; no size, `at` or `reset` operations exist for
    // it.
    t.fixedLength = 16;
    t.elem = [] { return &TypeOf<uint8_t>(); };
  } else if constexpr (std::is_same_v<T, Url>) {
    // URL, Time and Timestamp are struct kinds without `record`; `special` is what distinguishes
    // them.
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
    // fillNullable overwrites `t` with the inner description, so `str` and `format` set above are
    // replaced.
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
    // `record`, like `elem`, is a function pointer, so building a description never builds its
    // fields' descriptions, and a record may refer to its own type.
    t.record = &RecordOf<T>;
    if constexpr (std::is_default_constructible_v<T>) {
      // `make` and `clone` exist only when T allows them; a copy of Any shares the record when
      // `clone` is null.
      t.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
    }
    if constexpr (std::is_copy_constructible_v<T>) {
      t.clone = [](const void* p) { return std::shared_ptr<void>(std::make_shared<T>(As<T>(p))); };
    }
  } else {
    // A type the layer knows nothing about: walking it is refused.
    t.kind = Kind::Struct;
    // An unknown type is a Struct with no `record`; its name comes from GoTypeName when it has
    // one, and stays empty otherwise.
    if constexpr (text::detail::HasGoTypeName<T>::value) t.name = GoTypeName(static_cast<const T*>(nullptr));
  }
  return t;
}

}  // namespace detail

template <typename T>
const TypeInfo& TypeOf() {
  // Dropping cv means `const int` and `int` share one description.
  static const TypeInfo info = detail::Build<std::remove_cv_t<T>>();
  return info;
}

// The description of a record whose TypeOf is declared in its header and
// defined in one source file (see db/type_of.h).
template <Described T>
const TypeInfo& BuildTypeOf() {
  // Takes T as given, without removing cv, and keeps its own static per T.
  static const TypeInfo info = detail::Build<T>();
  return info;
}

}  // namespace tarn::db
