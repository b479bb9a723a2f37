// Template machinery of format.h: how any value becomes an Arg.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/types/container_traits.h"

namespace tarn::text {

namespace detail {

using traits::IsMap;
using traits::IsOptional;
// A std::vector or std::array.
template <typename T>
struct IsList : std::bool_constant<traits::IsVector<T>::value || traits::IsStdArray<T>::value> {};

// Element-wise formatting helpers, written once in format.cpp.
void OpenList(std::string& out, const Spec& spec, std::string_view typeName);
void ListSeparator(std::string& out, const Spec& spec);
void CloseList(std::string& out, const Spec& spec);
void OpenMap(std::string& out, const Spec& spec, std::string_view typeName);
void MapKeyValueSeparator(std::string& out, const Spec& spec);
void CloseMap(std::string& out, const Spec& spec);
void FormatNilPointer(std::string& out, const Spec& spec, std::string_view typeName);

template <typename T>
std::string TypeNameOf(const T* v);

// Chooses how to print `v` at compile time, taking the first case that matches: a FormatValue
// overload for the type wins even over a container shape, then optional, pointer, list and map.
// Any other type fails to compile.
template <typename T>
void FormatAny(std::string& out, const Spec& spec, const T& v) {
  if constexpr (HasFormatValue<T>::value) {
    FormatValue(out, spec, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      FormatNilPointer(out, spec, TypeNameOf(&v));
    } else {
      // Each contained value is wrapped in a new Arg, so nested optionals, pointers and containers
      // come back through Arg's Custom path into FormatAny.
      Arg(*v).Format(out, spec);
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (!v) {
      FormatNilPointer(out, spec, TypeNameOf(&v));
    } else {
      // With the sharp flag, a non-null pointer's target is printed after a '&'.
      if (spec.sharp) out += '&';
      Arg(*v).Format(out, spec);
    }
  } else if constexpr (IsList<T>::value) {
    OpenList(out, spec, TypeNameOf(&v));
    bool first = true;
    for (const auto& e : v) {
      if (!first) ListSeparator(out, spec);
      first = false;
      Arg(e).Format(out, spec);
    }
    CloseList(out, spec);
  } else if constexpr (IsMap<T>::value) {
    OpenMap(out, spec, TypeNameOf(&v));
    // Go prints maps in key order.
    std::vector<const typename T::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    bool first = true;
    for (const auto* e : entries) {
      if (!first) ListSeparator(out, spec);
      first = false;
      Arg(e->first).Format(out, spec);
      MapKeyValueSeparator(out, spec);
      Arg(e->second).Format(out, spec);
    }
    CloseMap(out, spec);
  } else {
    // The condition is always false but depends on T, so the assertion fires only when this branch
    // is instantiated for a type that matches no case.
    static_assert(sizeof(T) == 0, "type has no FormatValue overload");
  }
}

// Builds a Go-style type name at compile time by following the value type of optionals, pointers
// and containers. The nullptr argument only selects the overload, so no object is needed.
template <typename T>
std::string TypeNameOf(const T*) {
  if constexpr (HasGoTypeName<T>::value) {
    return std::string(GoTypeName(static_cast<const T*>(nullptr)));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_convertible_v<const T&, Err>) {
    return "error";
  } else if constexpr (std::is_integral_v<T>) {
    // Integers take whatever name Arg gives the type, so the two never disagree.
    return Arg(T{}).TypeName();
  } else if constexpr (std::is_floating_point_v<T>) {
    // A 4-byte float gives "float32"; double and long double both give "float64".
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (IsOptional<T>::value) {
    // An optional is named like a pointer: std::optional<std::string> gives "*string".
    return "*" + TypeNameOf(static_cast<const typename T::value_type*>(nullptr));
  } else if constexpr (std::is_pointer_v<T>) {
    return "*" + TypeNameOf(static_cast<const std::remove_cv_t<std::remove_pointer_t<T>>*>(nullptr));
  } else if constexpr (IsList<T>::value) {
    return "[]" + TypeNameOf(static_cast<const typename T::value_type*>(nullptr));
  } else if constexpr (IsMap<T>::value) {
    // std::map<std::string, bool> gives "map[string]bool"; std::unordered_map is named the same
    // way.
    return "map[" + TypeNameOf(static_cast<const typename T::key_type*>(nullptr)) + "]" +
           TypeNameOf(static_cast<const typename T::mapped_type*>(nullptr));
  } else {
    return "interface {}";
  }
}

}  // namespace detail

template <typename T>
requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
         !std::is_convertible_v<const T&, Err>) Arg::Arg(const T& v)
    : kind_(Kind::Custom) {
  // Only the address of `v` is stored, so `v` must outlive every use of this Arg.
  u_.p = &v;
  fn_ = [](std::string& out, const Spec& spec, const void* p) {
    detail::FormatAny(out, spec, *static_cast<const T*>(p));
  };
  typeFn_ = [](const void*) -> std::string_view {
    // The function-local static builds the name once per T, and its initialization is thread-safe.
    // The returned view points into that static, so it stays valid.
    static const std::string name = detail::TypeNameOf(static_cast<const T*>(nullptr));
    return name;
  };
}

}  // namespace tarn::text
