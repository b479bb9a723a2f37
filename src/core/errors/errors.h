// Errors are values. Every fallible operation returns an `Err`, a shared
// handle to an immutable error object; a null handle means success.
// Exceptions never cross a module boundary: code calling a library that
// throws catches at the call site and converts with `FromException`.
//
// Three kinds of errors exist: `Error` (the system's own, with code, ID, text,
// what, value, cause and stack), `MultiError` (a gathered list) and the
// service's `APIError` (clientlib). Plain errors (`PlainError`) carry the
// message of a parser or the operating system.
//
// Thread-safety: error objects are immutable once made and can be shared
// freely between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::json {
class Writer;
}
namespace tarn::text {
struct Spec;
}

namespace tarn {

class ErrorBase;
// The error handle: null is success.
using Err = std::shared_ptr<const ErrorBase>;

// The polymorphic base of every error value.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's message (Go's Error()).
  virtual std::string Text() const = 0;
  // Writes the error under a formatting directive (s, v, q, +v, #v, ...).
  virtual void Format(std::string& out, const text::Spec& spec) const;
  // Whether this error (not its causes) matches `target`.
  virtual bool Is(const ErrorBase& target) const;
  // The next error in the chain of causes, or null.
  [[nodiscard]] virtual Err Unwrap() const { return nullptr; }
  // The name of the error's kind, used by the JSON form of foreign causes
  // ("error.runtime." + kind); empty for a plain message error.
  virtual std::string_view KindName() const { return {}; }
  // Writes the error's JSON form.
  virtual void WriteJSON(json::Writer& w) const;
};

// Whether `err` or any error along its chain of causes matches `target`
// (Go's errors.Is). A null `err` matches nothing.
bool Is(const Err& err, const ErrorBase& target);
bool Is(const Err& err, const Err& target);

// Finds the first error of type T along the chain of causes.
template <typename T>
std::shared_ptr<const T> As(const Err& err) {
  for (Err e = err; e; e = e->Unwrap()) {
    if (auto t = std::dynamic_pointer_cast<const T>(e)) return t;
  }
  return nullptr;
}

// A message error from a parser, the operating system or a library.
class PlainError final : public ErrorBase {
 public:
  explicit PlainError(std::string message, std::string kind = {})
      : message_(std::move(message)), kind_(std::move(kind)) {}
  std::string Text() const override { return message_; }
  std::string_view KindName() const override { return kind_; }

 private:
  std::string message_;
  std::string kind_;
};

// Makes a plain error; `kind` names its kind in JSON forms ("" for a plain
// message, "SyntaxError" for a JSON syntax error, ...).
[[nodiscard]] Err NewPlain(std::string message, std::string kind = {});
// Converts an exception caught at a library boundary into a plain error.
[[nodiscard]] Err FromException(const std::exception& e);
// A JSON parser's error text without the part that quotes the text being
// read ("; last read: '...'" and what follows), which may be a password or
// a token; the position and the reason stay.
std::string JSONParserText(std::string_view what);
// A plain error from errno (the operating system's text, "no such file or
// directory" style).
[[nodiscard]] Err FromErrno(int errnum, std::string_view op = {}, std::string_view path = {});

// The value an `Error` carries for its second placeholder.
using ErrorValue = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool>;

// One code location of an error's stack.
struct StackFrame {
  std::string function;
  std::string file;
  uint32_t line = 0;
};

// The system's own error.
class Error final : public ErrorBase {
 public:
  int code = 0;
  std::string id;
  std::string text;
  std::string what;
  ErrorValue value;
  Err cause;
  // Where the error was made: the code location given at creation.
  std::vector<StackFrame> stack;
  // Return addresses of the callers above the creation site (at most 31),
  // kept raw so that making an error stays cheap; see Frames().
  std::vector<void*> callers;

  Error() = default;
  Error(int code, std::string id, std::string text) : code(code), id(std::move(id)), text(std::move(text)) {}

  // A copy with `what` set and a new stack.
  [[nodiscard]] Err With(std::string what, std::source_location loc = std::source_location::current()) const;
  // A copy with `what` and `value` set and a new stack.
  [[nodiscard]] Err With(std::string what, ErrorValue value,
                         std::source_location loc = std::source_location::current()) const;
  // A copy with `cause` set and a new stack; a null cause gives no error.
  [[nodiscard]] Err Wrap(const Err& cause, std::source_location loc = std::source_location::current()) const;
  // A copy with `what`, `value` and `cause` set (cause may be null).
  [[nodiscard]] Err WithCause(std::string what, ErrorValue value, const Err& cause,
                              std::source_location loc = std::source_location::current()) const;
  // A plain copy with a new stack.
  [[nodiscard]] Err New(std::source_location loc = std::source_location::current()) const;

  // The whole stack, at most 32 locations: `stack`, then the callers,
  // resolved to function names now (source lines are known only for the
  // creation site).
  std::vector<StackFrame> Frames() const;

  std::string Text() const override;
  void Format(std::string& out, const text::Spec& spec) const override;
  // Matches by ID: an `Error` target with an empty ID matches everything.
  bool Is(const ErrorBase& target) const override;
  [[nodiscard]] Err Unwrap() const override { return cause; }
  std::string_view KindName() const override { return "Error"; }
  void WriteJSON(json::Writer& w) const override;

  // Reads the JSON form; requires "type":"error".
  [[nodiscard]] static Err FromJSON(std::string_view json, std::shared_ptr<Error>& out);
};

// Wraps `err` around a list of causes (see the rules of the error model):
// null `err` gives null; no causes give `err`; several causes nest.
// Absent causes are left out of the list first.
[[nodiscard]] Err WrapErrors(const Err& err, std::initializer_list<Err> causes,
                             std::source_location loc = std::source_location::current());
[[nodiscard]] Err WrapErrors(const Err& err, const std::vector<Err>& causes,
                             std::source_location loc = std::source_location::current());
// A message wrapped around a cause: code 500, "error.runtime", text the
// message. A null cause gives null.
[[nodiscard]] Err WrapMessage(std::string message, const Err& cause,
                              std::source_location loc = std::source_location::current());
// Gives `err` a new stack: an `Error` keeps its fields, anything else becomes
// an "error.runtime" `Error` caused by it. Null stays null.
[[nodiscard]] Err WithStack(const Err& err, std::source_location loc = std::source_location::current());

// A list of errors gathered by an operation that goes on after failures.
class MultiError final : public ErrorBase {
 public:
  std::vector<Err> errors;

  // Adds an error; a null error adds nothing.
  void Append(const Err& err) {
    if (err) errors.push_back(err);
  }
  bool Empty() const { return errors.empty(); }
  // Null for an empty list, else the list wrapped in an "error.runtime" Error.
  [[nodiscard]] Err AsError(std::source_location loc = std::source_location::current()) const;

  std::string Text() const override;
  std::string_view KindName() const override { return "MultiError"; }
  void WriteJSON(json::Writer& w) const override;
};

// The predefined errors of the system.
namespace errors {
extern const Error ArgumentMissing;     // 400 "error.argument.missing" "Argument %s is missing"
extern const Error ArgumentInvalid;     // 400 "error.argument.invalid" "Argument %s is invalid (value: %v)"
extern const Error EnvironmentMissing;  // 400 "error.environment.missing"
extern const Error InvalidType;         // 400 "error.type.invalid" "Invalid Type %s, expected: %s"
extern const Error InvalidURL;          // 400 "error.url.invalid" "Invalid URL %s"
extern const Error JSONMarshal;         // 400 "error.json.marshal"
extern const Error JSONUnmarshal;       // 400 "error.json.unmarshal"
extern const Error NotFound;            // 404 "error.notfound" "%s %s Not Found"
extern const Error Unauthorized;        // 401 "error.unauthorized" "Invalid Credentials"
extern const Error Unsupported;         // 405 "error.unsupported" "Unsupported %s: %s"
extern const Error Runtime;             // 500 "error.runtime" "Runtime Error"
}  // namespace errors

}  // namespace tarn
