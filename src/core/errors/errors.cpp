// The error model: texts, wrapping, matching, formatting and the JSON form.
#include "core/errors/errors.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

namespace tarn {

namespace {

// Caps the frames of one error, creation site included; Frames() stops at the same total.
constexpr size_t kMaxStack = 32;

// Records where an error is made: the caller's source location, plus the
// raw return addresses above it. Symbolising is left to Frames(), so that
// making an error costs one unwind and no string work beyond the location.
[[gnu::noinline]] void stamp(Error& e, const std::source_location& loc) {
  e.stack.clear();
  e.stack.push_back(StackFrame{loc.function_name(), loc.file_name(), loc.line()});
  // Three extra slots, so that up to kMaxStack - 1 callers remain after the kSkip frames are
  // dropped.
  void* frames[kMaxStack + 3];
  const int n = ::backtrace(frames, static_cast<int>(std::size(frames)));
  // Skip stamp(), the Error function that called it and the creation site,
  // which the source location already names.
  constexpr int kSkip = 3;
  e.callers.clear();
  // Leaves room for the location entry, so stack plus callers never exceed kMaxStack frames.
  for (int i = kSkip; i < n && e.callers.size() < kMaxStack - 1; ++i) e.callers.push_back(frames[i]);
}

std::string demangle(const char* name) {
  int status = 0;
  // The buffer comes from malloc and is freed below; on any failure the raw symbol is returned as
  // it is.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d) {
    std::string s(d);
    std::free(d);
    return s;
  }
  return name;
}

// The empty alternative becomes an empty Arg; every other alternative is passed through as its own
// type.
text::Arg valueArg(const ErrorValue& v) {
  return std::visit(
      [](const auto& x) -> text::Arg {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return text::Arg();
        } else {
          return text::Arg(x);
        }
      },
      v);
}

void writeValue(json::Writer& w, const ErrorValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else {
          // The one alternative not named above is bool.
          w.Bool(x);
        }
      },
      v);
}

// The JSON form of an error that is not an `Error`: an "error.runtime"
// Error named after its kind, with its message as text.
void writeForeign(json::Writer& w, const ErrorBase& e) {
  w.BeginObject();
  w.Key("type");
  w.String("error");
  w.Key("code");
  w.Int(500);
  w.Key("id");
  std::string id = "error.runtime";
  if (!e.KindName().empty()) {
    id += '.';
    id += e.KindName();
  }
  w.String(id);
  const std::string message = e.Text();
  if (!message.empty()) {
    w.Key("text");
    w.String(message);
  }
  w.EndObject();
}

// The type name used by %#v and by unknown verbs: an error with no kind reads as
// "*errors.errorString".
std::string_view errorTypeName(const ErrorBase& e) {
  const std::string_view kind = e.KindName();
  if (kind.empty()) return "*errors.errorString";
  if (kind == "MultiError") return "*errors.MultiError";
  return kind;
}

[[nodiscard]] Err readError(const nlohmann::json& j, std::shared_ptr<Error>& out, int depth) {
  // Each nested "cause" adds one level, so input nested deeper than 64 fails instead of recursing
  // without bound.
  if (depth > 64) return errors::JSONUnmarshal.Wrap(NewPlain("error causes nested too deeply"));
  if (!j.is_object()) return errors::JSONUnmarshal.Wrap(errors::InvalidType.With(j.type_name(), "error"));
  const auto* type = json::FindMember(j, "type");
  // "type" must be exactly the string "error"; the failure names what was found, empty when the
  // member is missing or not a string.
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "error") {
    std::string got = type && type->is_string() ? type->get<std::string>() : std::string();
    return errors::JSONUnmarshal.Wrap(errors::InvalidType.With(got, "error"));
  }
  auto e = std::make_shared<Error>();
  // A missing or null member leaves the field empty; any value that is not a string fails with the
  // member's name and its JSON.
  auto text = [&](std::string_view name, std::string& field) -> Err {
    const auto* m = json::FindMember(j, name);
    if (!m || m->is_null()) return nullptr;
    if (!m->is_string()) return errors::JSONUnmarshal.Wrap(errors::ArgumentInvalid.With(std::string(name), m->dump()));
    field = m->get<std::string>();
    return nullptr;
  };
  if (const auto* code = json::FindMember(j, "code"); code && !code->is_null()) {
    // Only JSON integers are accepted, so 1.0 fails.
    if (!code->is_number_integer())
      return errors::JSONUnmarshal.Wrap(errors::ArgumentInvalid.With("code", code->dump()));
    e->code = code->get<int>();
  }
  if (Err err = text("id", e->id)) return err;
  if (Err err = text("text", e->text)) return err;
  if (Err err = text("what", e->what)) return err;
  if (const auto* v = json::FindMember(j, "value"); v && !v->is_null()) {
    if (v->is_string()) {
      e->value = v->get<std::string>();
    } else if (v->is_boolean()) {
      e->value = v->get<bool>();
    } else if (v->is_number_unsigned()) {
      e->value = v->get<uint64_t>();
    } else if (v->is_number_integer()) {
      e->value = v->get<int64_t>();
    } else if (v->is_number_float()) {
      e->value = v->get<double>();
    } else {
      // Structured values keep their JSON text.
      e->value = v->dump();
    }
  }
  if (const auto* c = json::FindMember(j, "cause"); c && !c->is_null()) {
    std::shared_ptr<Error> cause;
    if (Err err = readError(*c, cause, depth + 1)) return err;
    e->cause = cause;
  }
  // `out` is set only on success; on every failure it keeps what it held.
  out = std::move(e);
  return nullptr;
}

}  // namespace

// ErrorBase ------------------------------------------------------------------

void ErrorBase::Format(std::string& out, const text::Spec& spec) const {
  // %#v gives "&errors.errorString{s:"boom"}" (the leading '*' dropped); %v, %s, %q, %x and %X
  // format the text as a string; any other verb gives "%!d(type=text)".
  switch (spec.verb) {
    case 'v':
      if (spec.sharp) {
        out += '&';
        const std::string_view type = errorTypeName(*this);
        out += type.substr(type.starts_with('*') ? 1 : 0);
        out += "{s:";
        text::AppendQuoted(out, Text());
        out += '}';
        return;
      }
      [[fallthrough]];
    case 's':
    case 'q':
    case 'x':
    case 'X': {
      const std::string t = Text();
      text::Arg(t).Format(out, spec);
      return;
    }
    default: {
      out += "%!";
      out += spec.verb;
      out += '(';
      out += errorTypeName(*this);
      out += '=';
      out += Text();
      out += ')';
      return;
    }
  }
}

bool ErrorBase::Is(const ErrorBase& target) const {
  // The base matches by identity only: the same object, never an equal one.
  return this == &target;
}

void ErrorBase::WriteJSON(json::Writer& w) const {
  writeForeign(w, *this);
}

bool Is(const Err& err, const ErrorBase& target) {
  size_t guard = 0;
  // Follows the Unwrap chain; the 10,000-step guard makes a cyclic chain end with false instead of
  // looping.
  for (Err e = err; e && guard < 10'000; e = e->Unwrap(), ++guard) {
    if (e->Is(target)) return true;
  }
  return false;
}

bool Is(const Err& err, const Err& target) {
  // A null target matches only a null error.
  if (!target) return !err;
  return Is(err, *target);
}

[[nodiscard]] Err NewPlain(std::string message, std::string kind) {
  return std::make_shared<PlainError>(std::move(message), std::move(kind));
}

std::string JSONParserText(std::string_view what) {
  // The quoted text may hold anything, quotes and "; expected" included,
  // so everything from it to the end goes; the reason comes before it.
  return std::string(what.substr(0, what.find("; last read: ")));
}

[[nodiscard]] Err FromException(const std::exception& e) {
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return NewPlain(JSONParserText(e.what()), "SyntaxError");
  if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return NewPlain(e.what(), "UnmarshalTypeError");
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return NewPlain(e.what(), "UnmarshalTypeError");
  return NewPlain(e.what());
}

[[nodiscard]] Err FromErrno(int errnum, std::string_view op, std::string_view path) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling `buf`.
  const char* msg = strerror_r(errnum, buf, sizeof(buf));
  std::string text(msg ? msg : "unknown error");
  // Lower-case first letter, as the operating-system texts of Go read.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || std::islower(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  std::string message;
  std::string kind = "Errno";
  // With op and path: "open x: text" of kind PathError; with op only: "op: text" of kind
  // SyscallError; with neither: the bare text of kind Errno.
  if (!op.empty()) {
    message += op;
    if (!path.empty()) {
      message += ' ';
      message += path;
      kind = "PathError";
    } else {
      kind = "SyscallError";
    }
    message += ": ";
  }
  message += text;
  return NewPlain(std::move(message), std::move(kind));
}

// Error ------------------------------------------------------------------------

Err Error::With(std::string what, std::source_location loc) const {
  // Works on a copy, so a predefined error is never changed, and each result gets its own stack.
  auto e = std::make_shared<Error>(*this);
  e->what = std::move(what);
  stamp(*e, loc);
  return e;
}

Err Error::With(std::string what, ErrorValue value, std::source_location loc) const {
  auto e = std::make_shared<Error>(*this);
  e->what = std::move(what);
  e->value = std::move(value);
  stamp(*e, loc);
  return e;
}

Err Error::Wrap(const Err& cause, std::source_location loc) const {
  // Wrapping no cause gives no error, so wrapping a success stays a success.
  if (!cause) return nullptr;
  auto e = std::make_shared<Error>(*this);
  e->cause = cause;
  stamp(*e, loc);
  return e;
}

Err Error::WithCause(std::string what, ErrorValue value, const Err& cause, std::source_location loc) const {
  auto e = std::make_shared<Error>(*this);
  e->what = std::move(what);
  e->value = std::move(value);
  e->cause = cause;
  stamp(*e, loc);
  return e;
}

Err Error::New(std::source_location loc) const {
  auto e = std::make_shared<Error>(*this);
  stamp(*e, loc);
  return e;
}

// Symbols are looked up here, not when the error is made: the location entry first, then each raw
// caller, up to kMaxStack frames in all.
std::vector<StackFrame> Error::Frames() const {
  std::vector<StackFrame> frames = stack;
  for (void* pc : callers) {
    if (frames.size() >= kMaxStack) break;
    StackFrame f;
    Dl_info info{};
    // A return address points after the call; step back into it.
    void* inCall = static_cast<char*>(pc) - 1;
    if (dladdr(inCall, &info) != 0) {
      f.function = info.dli_sname ? demangle(info.dli_sname) : "??";
      if (info.dli_fname) f.file = info.dli_fname;
      // The offset from the module's base is appended as "+0x…", which identifies the code
      // independently of where the module was loaded.
      const auto offset = static_cast<uintptr_t>(static_cast<char*>(inCall) - static_cast<char*>(info.dli_fbase));
      f.file += text::Sprintf("+%#x", offset);
    } else {
      f.function = "??";
      f.file = text::Sprintf("%#x", reinterpret_cast<uintptr_t>(pc));
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::string Error::Text() const {
  std::string out;
  // The placeholder count picks the form: none gives the text, else the id, else "runtime error";
  // one is filled with `what`; more with `what` and `value`, so ArgumentInvalid with "code" and
  // "x" reads "Argument code is invalid (value: x)".
  const int n = text::CountPlaceholders(text);
  if (n == 0) {
    out = !text.empty() ? text : !id.empty() ? id : "runtime error";
  } else if (n == 1) {
    out = text::Sprintf(text, what);
  } else {
    const text::Arg args[] = {text::Arg(what), valueArg(value)};
    out = text::Vsprintf(text, args);
  }
  if (cause) {
    // Recursive, so a chain of two causes adds two "Caused by:" sections.
    out += "\nCaused by:\n\t";
    out += cause->Text();
  }
  return out;
}

void Error::Format(std::string& out, const text::Spec& spec) const {
  switch (spec.verb) {
    case 'v':
      // %+v: the text, then each frame as its function on one line and a tab, file, ':' and line
      // on the next.
      if (spec.plus) {
        out += Text();
        for (const StackFrame& f : Frames()) {
          out += '\n';
          out += f.function;
          out += "\n\t";
          out += f.file;
          out += ':';
          out += std::to_string(f.line);
        }
        return;
      }
      // A nested dump: the value and the cause are both written with %#v, and the cause recurses
      // the same way.
      if (spec.sharp) {
        text::Spec v;
        v.sharp = true;
        out += text::Sprintf("&errors.Error{Code:%d, ID:%q, Text:%q, What:%q, Value:", code, id, text, what);
        if (std::holds_alternative<std::monostate>(value)) {
          out += "interface {}(nil)";
        } else {
          valueArg(value).Format(out, v);
        }
        out += ", Cause:";
        if (cause) {
          cause->Format(out, v);
        } else {
          out += "error(nil)";
        }
        out += '}';
        return;
      }
      out += Text();
      return;
    case 's':
      out += Text();
      return;
    case 'q':
      text::AppendQuoted(out, Text());
      return;
    default:
      // Any other directive writes nothing.
      return;
  }
}

bool Error::Is(const ErrorBase& target) const {
  if (this == &target) return true;
  const auto* t = dynamic_cast<const Error*>(&target);
  if (!t) return false;
  // A target with an empty id matches any Error; otherwise the ids must agree. Since With and Wrap
  // keep the id, every error derived from a predefined one matches it.
  return t->id.empty() || t->id == id;
}

void Error::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("type");
  w.String("error");
  // A zero code, empty texts and an empty value are left out; on reading, each missing member
  // keeps the value of a default-constructed Error.
  if (code != 0) {
    w.Key("code");
    w.Int(code);
  }
  if (!id.empty()) {
    w.Key("id");
    w.String(id);
  }
  if (!text.empty()) {
    w.Key("text");
    w.String(text);
  }
  if (!what.empty()) {
    w.Key("what");
    w.String(what);
  }
  if (!std::holds_alternative<std::monostate>(value)) {
    w.Key("value");
    writeValue(w, value);
  }
  if (cause) {
    w.Key("cause");
    cause->WriteJSON(w);
  }
  w.EndObject();
}

Err Error::FromJSON(std::string_view json, std::shared_ptr<Error>& out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const std::exception& e) {
    // A parse failure is wrapped so that its cause is the parser's text, of kind SyntaxError.
    return errors::JSONUnmarshal.Wrap(FromException(e));
  }
  return readError(j, out, 0);
}

// Wrapping ---------------------------------------------------------------------

namespace {

// Nests the causes right to left: err with causes [a, b] gives err wrapping a, which wraps b.
// Causes that are not Error become 500 "error.runtime" Errors carrying their text, losing their
// kind.
[[nodiscard]] Err wrapList(const Err& err, const Err* first, const Err* last, const std::source_location& loc) {
  if (!err) return nullptr;
  if (first == last) return err;
  std::shared_ptr<const Error> e = std::dynamic_pointer_cast<const Error>(err);
  if (!e) e = std::make_shared<Error>(500, "error.runtime", err->Text());
  if (last - first == 1) {
    // A single cause; an absent one leaves the error alone.
    if (!*first) return e;
    return e->Wrap(*first, loc);
  }
  Err rest = wrapList(*first, first + 1, last, loc);
  if (!rest) return e;
  return e->Wrap(rest, loc);
}

[[nodiscard]] Err wrapErrors(const Err& err, std::vector<Err> causes, const std::source_location& loc) {
  // Absent causes are dropped first: an absent first cause must not turn
  // the whole failure into a success.
  std::erase(causes, nullptr);
  return wrapList(err, causes.data(), causes.data() + causes.size(), loc);
}

}  // namespace

[[nodiscard]] Err WrapErrors(const Err& err, std::initializer_list<Err> causes, std::source_location loc) {
  return wrapErrors(err, std::vector<Err>(causes), loc);
}

[[nodiscard]] Err WrapErrors(const Err& err, const std::vector<Err>& causes, std::source_location loc) {
  return wrapErrors(err, causes, loc);
}

[[nodiscard]] Err WrapMessage(std::string message, const Err& cause, std::source_location loc) {
  if (!cause) return nullptr;
  // A new runtime Error whose text is `message`; a null cause gives null.
  auto e = std::make_shared<Error>(500, "error.runtime", std::move(message));
  e->cause = cause;
  stamp(*e, loc);
  return e;
}

[[nodiscard]] Err WithStack(const Err& err, std::source_location loc) {
  if (!err) return nullptr;
  std::shared_ptr<Error> e;
  if (auto own = std::dynamic_pointer_cast<const Error>(err)) {
    // An Error is copied and restamped here; anything else gets an empty-text runtime Error around
    // it, whose Text then reads "error.runtime" followed by the cause.
    e = std::make_shared<Error>(*own);
  } else {
    e = std::make_shared<Error>(500, "error.runtime", "");
    e->cause = err;
  }
  stamp(*e, loc);
  return e;
}

// MultiError ---------------------------------------------------------------------

Err MultiError::AsError(std::source_location loc) const {
  // An empty list is no error; otherwise a runtime Error whose cause is a copy of this list.
  if (errors.empty()) return nullptr;
  auto e = std::make_shared<Error>(500, "error.runtime", "");
  e->cause = std::make_shared<MultiError>(*this);
  stamp(*e, loc);
  return e;
}

std::string MultiError::Text() const {
  if (errors.empty()) return {};
  std::string all;
  for (const Err& e : errors) {
    all += e->Text();
    all += '\n';
  }
  // Two entries "a" and "b" give "2 Errors:\na\nb\n"; each entry must be non-null, since each is
  // dereferenced.
  return text::Sprintf("%d Errors:\n%s", errors.size(), all);
}

void MultiError::WriteJSON(json::Writer& w) const {
  writeForeign(w, *this);
}

// The predefined errors ------------------------------------------------------------

namespace errors {
// With() fills the first placeholder from `what` and the second from `value`.
const Error ArgumentMissing(400, "error.argument.missing", "Argument %s is missing");
const Error ArgumentInvalid(400, "error.argument.invalid", "Argument %s is invalid (value: %v)");
const Error EnvironmentMissing(400, "error.environment.missing", "Environment variable %s is missing");
const Error InvalidType(400, "error.type.invalid", "Invalid Type %s, expected: %s");
const Error InvalidURL(400, "error.url.invalid", "Invalid URL %s");
const Error JSONMarshal(400, "error.json.marshal", "JSON failed to marshal data");
const Error JSONUnmarshal(400, "error.json.unmarshal", "JSON failed to unmarshal data");
const Error NotFound(404, "error.notfound", "%s %s Not Found");
const Error Unauthorized(401, "error.unauthorized", "Invalid Credentials");
const Error Unsupported(405, "error.unsupported", "Unsupported %s: %s");
const Error Runtime(500, "error.runtime", "Runtime Error");
}  // namespace errors

}  // namespace tarn
