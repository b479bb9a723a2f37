// Reading JSON documents.
//
// `Parse` validates a whole document with nlohmann/json (strict: one value,
// nothing but white space after it, nesting at most `kMaxDepth` deep) and
// gives a `Value`: a view of one JSON value inside the caller's text. Values
// hold no decoded tree; navigating re-scans the (already validated) text, so
// nothing is allocated beyond what a caller asks for and number literals stay
// exactly as written (`1e3`, `1.50`, 30-digit integers).
//
// Conventions of the records' readers:
// - a member name matches a field exactly or without regard to letter case
//   (a later member overrides an earlier one, as with duplicate members);
// - unknown members are ignored; an absent member leaves the field as it is;
// - JSON null leaves scalar fields as they are and empties maps, lists and
//   optional values;
// - a value of the wrong kind fails with a plain error of kind
//   "UnmarshalTypeError" ("json: cannot unmarshal string into field
//   Tenant.name of type bool").
//
// A syntax error is a plain error of kind "SyntaxError" whose text names the
// byte offset ("unexpected end of JSON input" for a text that stops early).
//
// Typical record reader:
//
//   Err Thing::UnmarshalJSON(std::string_view payload) {
//     auto [root, err] = json::Parse(payload);
//     if (err) return err;
//     Thing t;
//     json::Fields f(root, "Thing");
//     f.String("name", t.Name).Bool("enabled", t.Enabled).Raw("extra", t.Extra);
//     f.Custom("when", [&](const json::Value& v) { return json::ReadTime(v, t.When); });
//     if (f.err()) return f.err();
//     *this = std::move(t);
//     return nullptr;
//   }
//
// Thread-safety: values are immutable views; all functions are reentrant. A
// `Value` must not outlive the text it was parsed from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/result.h"
#include "core/json/raw_members.h"

namespace tarn {
class Time;
class Duration;
}  // namespace tarn

namespace tarn::json {

// How deep arrays and objects may nest before a document is refused.
inline constexpr int kMaxDepth = 1000;

enum class Kind : uint8_t { Absent, Null, Bool, Number, String, Array, Object };

// Go's name of a JSON kind in type errors: "string", "number", "object",
// "array", "bool", "null" ("absent" for Absent).
std::string_view KindName(Kind k);

// One JSON value inside a validated text, or an absent value (a member that
// is not there).
class Value {
 public:
  Value() = default;  // absent

  Kind kind() const { return kind_; }
  bool IsAbsent() const { return kind_ == Kind::Absent; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsObject() const { return kind_ == Kind::Object; }
  bool IsArray() const { return kind_ == Kind::Array; }
  // Present, and not null.
  bool HasValue() const { return kind_ != Kind::Absent && kind_ != Kind::Null; }

  // The value's text exactly as in the document (white space inside
  // containers included); empty for an absent value.
  std::string_view Raw() const { return raw_; }
  // The value's text without white space between tokens, with <, >, & and
  // U+2028/U+2029 inside strings escaped as the writer does. Number
  // literals and other string escapes stay as written.
  std::string Compact() const;

  // Scalars. Calling these on a value of another kind gives an empty/zero
  // result; check the kind first (or use the Read* helpers below).
  bool AsBool() const { return kind_ == Kind::Bool && raw_ == "true"; }
  // The decoded text of a string (escapes resolved).
  std::string AsString() const;
  // The literal of a number, as written.
  std::string_view NumberText() const { return kind_ == Kind::Number ? raw_ : std::string_view{}; }

  // Objects: the member named `name`, matched exactly or without regard to
  // letter case (the last matching member wins); absent when none matches or
  // this is not an object.
  Value Find(std::string_view name) const;
  // The member named exactly `name` (the last one); absent when none.
  Value FindExact(std::string_view name) const;
  // Calls fn(name, value) for each member in document order; `name` is
  // decoded. Stops early when fn returns false.
  void ForEachMember(const std::function<bool(const std::string& name, const Value& value)>& fn) const;
  // The members in document order (names decoded).
  std::vector<std::pair<std::string, Value>> Members() const;

  // Arrays: calls fn(element) in order; stops early when fn returns false.
  void ForEachElement(const std::function<bool(const Value& element)>& fn) const;
  std::vector<Value> Elements() const;
  // Number of elements (array) or members (object); 0 otherwise.
  size_t Size() const;

 private:
  friend Result<Value> Parse(std::string_view text);
  friend class Scanner;
  Value(Kind k, std::string_view raw) : kind_(k), raw_(raw) {}

  Kind kind_ = Kind::Absent;
  std::string_view raw_;
};

// Parses and validates a whole document. The result views `text`, which must
// outlive it.
Result<Value> Parse(std::string_view text);
// Whether `text` is one valid JSON document (within the depth limit).
bool Valid(std::string_view text);
// The compact form of a valid document (see Value::Compact); fails like Parse.
Result<std::string> Compact(std::string_view text);
// Whether two values are the same, the members of objects matched by name
// (their order plays no part), list elements in order, numbers by their
// text.
bool Same(const Value& a, const Value& b);
// The same over two documents; false when either is not valid JSON.
bool Same(std::string_view a, std::string_view b);

// A syntax error as Parse reports it: kind "SyntaxError", text naming the
// offset.
[[nodiscard]] Err SyntaxError(std::string_view message, size_t offset);
// A type error: "json: cannot unmarshal <kind> into field <field> of type
// <type>" (kind "UnmarshalTypeError"). `what` is the JSON kind or, for
// numbers that do not fit, "number <literal>".
[[nodiscard]] Err TypeError(std::string_view what, std::string_view field, std::string_view type);
[[nodiscard]] Err TypeError(const Value& v, std::string_view field, std::string_view type);

// Typed reading of one value. Each fails with a TypeError naming `field`
// when the value is of the wrong kind; an absent value changes nothing; null
// changes nothing for scalars and empties containers/optionals.
[[nodiscard]] Err ReadString(const Value& v, std::string& out, std::string_view field = {});
[[nodiscard]] Err ReadBool(const Value& v, bool& out, std::string_view field = {});
// Integers must be written without fraction or exponent and fit the type.
[[nodiscard]] Err ReadInt(const Value& v, int64_t& out, std::string_view field = {});
[[nodiscard]] Err ReadUint(const Value& v, uint64_t& out, std::string_view field = {});
Err ReadInt32(const Value& v, int32_t& out, std::string_view field = {});
[[nodiscard]] Err ReadDouble(const Value& v, double& out, std::string_view field = {});
// The value's compact text (see Value::Compact); null gives "null".
[[nodiscard]] Err ReadRaw(const Value& v, std::string& out, std::string_view field = {});
// An object of strings; null gives no map.
[[nodiscard]] Err ReadStringMap(const Value& v, std::optional<std::map<std::string, std::string>>& out,
                                std::string_view field = {});
// An object of strings into a map that is emptied by null.
[[nodiscard]] Err ReadStringMap(const Value& v, std::map<std::string, std::string>& out, std::string_view field = {});
// An array of strings; null gives an empty list.
[[nodiscard]] Err ReadStringList(const Value& v, std::vector<std::string>& out, std::string_view field = {});
// An RFC 3339 string (null leaves `out`); a malformed text fails with the
// time parser's error.
[[nodiscard]] Err ReadTime(const Value& v, Time& out, std::string_view field = {});
// The shared JSON duration form: a number of milliseconds (fraction
// allowed), an ISO 8601 string ("P..."), or a unit-suffix string. Anything
// else, null included, fails with "Invalid Duration". Absent changes nothing.
[[nodiscard]] Err ReadDuration(const Value& v, Duration& out, std::string_view field = {});

// Reads the members of one object into a record's fields. Failures do not
// stop the reading of later fields; `err()` gives the first one. A value that
// is not an object fails with a TypeError (null is accepted and reads
// nothing).
class Fields {
 public:
  // `record` names the record in type errors ("Storage").
  Fields(const Value& object, std::string_view record);

  Fields& String(std::string_view name, std::string& out);
  Fields& Bool(std::string_view name, bool& out);
  Fields& Int(std::string_view name, int64_t& out);
  Fields& Uint(std::string_view name, uint64_t& out);
  Fields& Int32(std::string_view name, int32_t& out);
  Fields& Double(std::string_view name, double& out);
  Fields& Raw(std::string_view name, std::string& out);
  Fields& StringMap(std::string_view name, std::optional<std::map<std::string, std::string>>& out);
  Fields& StringMap(std::string_view name, std::map<std::string, std::string>& out);
  Fields& StringList(std::string_view name, std::vector<std::string>& out);
  Fields& Time(std::string_view name, tarn::Time& out);
  Fields& Duration(std::string_view name, tarn::Duration& out);
  // Calls fn(value) when the member is present (null included) and records
  // the failure it returns.
  Fields& Custom(std::string_view name, const std::function<Err(const Value&)>& fn);

  // The member named `name` (see Value::Find); the name counts as known.
  Value Get(std::string_view name) const {
    known_.emplace_back(name);
    return find(name);
  }
  // Counts `name` as known when a member is read some other way.
  Fields& Known(std::string_view name) {
    known_.emplace_back(name);
    return *this;
  }
  // The members whose names match no name asked for so far (without regard
  // to letter case), in document order.
  Fields& Rest(RawMembers& out);
  // Records a failure (the first one is kept).
  void Fail(Err e) {
    if (!err_ && e) err_ = std::move(e);
  }
  const Err& err() const { return err_; }

 private:
  std::string fieldName(std::string_view name) const;
  // The member `name` by the rule of Value::Find.
  Value find(std::string_view name) const;

  // The object's members, walked once: a record reads many fields.
  std::vector<std::pair<std::string, Value>> members_;
  std::string record_;
  Err err_;
  mutable std::vector<std::string> known_;
};

// Matching of member names without regard to letter case: ASCII letters in
// either case, plus the Kelvin sign for 'k' and the long s for 's' (the
// simple Unicode case foldings that reach ASCII).
bool EqualFold(std::string_view a, std::string_view b);

// The member `name` of an object already parsed with nlohmann::json, by the
// rule of Value::Find: the last member whose name equals `name` exactly or
// without regard to case. nullptr when none, or when `object` is no object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

}  // namespace tarn::json
