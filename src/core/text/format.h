// Go-style formatting: Sprintf("%s took %v", name, duration).
//
// Directives: %s %d %t %v %+v %#v %q %% (plus %x %f %g %c where handy), with
// the flags + # - 0 and space, width and precision. Arguments are passed by
// reference as type-erased `Arg` views, built on the stack; nothing is
// allocated for an argument that the format does not use. A missing argument
// renders as "%!v(MISSING)", an extra one as "%!(EXTRA type=value)", a wrong
// verb as "%!d(string=text)": formatting never fails and never crashes.
//
// A type takes part by declaring, in its own namespace (found by ADL):
//   void FormatValue(std::string& out, const tarn::text::Spec& spec, const T& v);
// and optionally, for %#v and messages naming types:
//   std::string_view GoTypeName(const T*);
// Lists (std::vector, std::array), maps with text keys (std::map,
// std::unordered_map), std::optional and pointers are formatted
// element-wise the way Go prints slices, maps and pointers.
//
// Thread-safety: all functions are reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/errors/errors.h"

namespace tarn::text {

// One parsed directive: verb, flags, width and precision.
struct Spec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool sharp = false;  // '#'
  bool minus = false;  // '-'
  bool space = false;  // ' '
  bool zero = false;   // '0'
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

// Type-erased view of one argument. Holds a reference for non-trivial
// values: an Arg must not outlive the value it was made from.
class Arg;

namespace detail {
template <typename T, typename = void>
struct HasFormatValue : std::false_type {};
template <typename T>
struct HasFormatValue<T, std::void_t<decltype(FormatValue(std::declval<std::string&>(), std::declval<const Spec&>(),
                                                          std::declval<const T&>()))>> : std::true_type {};
template <typename T, typename = void>
struct HasGoTypeName : std::false_type {};
template <typename T>
struct HasGoTypeName<T, std::void_t<decltype(GoTypeName(std::declval<const T*>()))>> : std::true_type {};

using FormatFn = void (*)(std::string& out, const Spec& spec, const void* value);
using TypeNameFn = std::string_view (*)(const void* value);
}  // namespace detail

class Arg {
 public:
  enum class Kind : uint8_t { Nil, Bool, Int, Uint, Double, String, Error, Custom };

  Arg() : kind_(Kind::Nil) {}
  Arg(std::nullptr_t) : kind_(Kind::Nil) {}
  Arg(bool b) : kind_(Kind::Bool) { u_.b = b; }
  Arg(char c) : kind_(Kind::Int), typeName_("int32") { u_.i = c; }
  // The installed clang-format mangles requires-clauses; keep them by hand.
  // clang-format off
  template <typename I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Arg(I i) : kind_(Kind::Int), typeName_(signedName(sizeof(I))) {
    u_.i = i;
  }
  template <typename U>
    requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
  Arg(U u) : kind_(Kind::Uint), typeName_(unsignedName(sizeof(U))) {
    u_.u = u;
  }
  // clang-format on
  Arg(double d) : kind_(Kind::Double), typeName_("float64") { u_.d = d; }
  Arg(float f) : kind_(Kind::Double), typeName_("float32") { u_.d = f; }
  Arg(std::string_view s) : kind_(Kind::String) { setString(s); }
  Arg(const std::string& s) : kind_(Kind::String) { setString(s); }
  Arg(const char* s) : kind_(s ? Kind::String : Kind::Nil) {
    if (s) setString(s);
  }
  // An error handle; a null handle formats as "<nil>".
  Arg(const Err& e) : kind_(e ? Kind::Error : Kind::Nil) { u_.p = e.get(); }
  // clang-format off
  template <typename E>
    requires std::is_base_of_v<ErrorBase, E>
  Arg(const std::shared_ptr<const E>& e) : kind_(e ? Kind::Error : Kind::Nil) {
    u_.p = static_cast<const ErrorBase*>(e.get());
  }
  template <typename E>
    requires std::is_base_of_v<ErrorBase, E>
  Arg(const std::shared_ptr<E>& e) : kind_(e ? Kind::Error : Kind::Nil) {
    u_.p = static_cast<const ErrorBase*>(e.get());
  }
  // Any other value: types with a FormatValue overload, containers of
  // formattable values, optionals and pointers.
  template <typename T>
    requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
             !std::is_convertible_v<const T&, Err>)
  Arg(const T& v);
  // clang-format on

  Kind kind() const { return kind_; }
  bool IsError() const { return kind_ == Kind::Error; }
  const ErrorBase* AsError() const { return kind_ == Kind::Error ? static_cast<const ErrorBase*>(u_.p) : nullptr; }
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  std::string_view AsString() const { return {u_.s.data, u_.s.size}; }

  // Writes the argument under `spec`.
  void Format(std::string& out, const Spec& spec) const;
  // The Go-like type name used in %#v and in bad-verb notes ("string", "int").
  std::string TypeName() const;

 private:
  static constexpr const char* signedName(size_t n) {
    return n == 1 ? "int8" : n == 2 ? "int16" : n == 4 ? "int" : "int64";
  }
  static constexpr const char* unsignedName(size_t n) {
    return n == 1 ? "uint8" : n == 2 ? "uint16" : n == 4 ? "uint32" : "uint64";
  }
  void setString(std::string_view s) {
    u_.s.data = s.data();
    u_.s.size = s.size();
  }

  Kind kind_;
  const char* typeName_ = nullptr;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    struct {
      const char* data;
      size_t size;
    } s;
    const void* p;
  } u_{};
  detail::FormatFn fn_ = nullptr;
  detail::TypeNameFn typeFn_ = nullptr;
};

// Appends the formatted text to `out`.
void Append(std::string& out, std::string_view format, std::span<const Arg> args);

// Formats into a new string.
inline std::string Vsprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  Append(out, format, args);
  return out;
}

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Vsprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Vsprintf(format, std::span<const Arg>(list, sizeof...(A)));
  }
}

// Writes Go's note for a verb that does not suit the argument:
// "%!d(string=text)". For FormatValue overloads that meet an unknown verb.
void BadVerb(std::string& out, const Spec& spec, const Arg& arg);

// Writes `s` as a Go double-quoted string literal with escapes (%q).
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// How EscapeControls treats line breaks and tabs.
enum class LineBreaks { Escape, Keep };

// `s` with every character that steers a terminal escaped as %q writes it:
// C0 controls ("\x1b", "\r", "\n"), DEL, C1 controls ("\u009b"), the
// invisible format and direction marks ("\u202e") and bytes that are not
// UTF-8 ("\xff"); all other text, quotes and backslashes included, stays.
// For texts from outside (a service's error answers, a server's messages)
// on their way to a terminal or a log. LineBreaks::Keep leaves "\n" and
// "\t" alone, for messages of several lines made here.
std::string EscapeControls(std::string_view s, LineBreaks lines = LineBreaks::Escape);

// Counts the placeholders of a message text: the number of '%' characters
// minus the number of "%%" pairs.
int CountPlaceholders(std::string_view text);

}  // namespace tarn::text

#include "core/text/format_impl.h"
