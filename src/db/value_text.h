// The stored text of values, both ways: how the structured write turns a
// scalar or a special type (UUID, URL, Time, Timestamp, Duration) into the
// text of a hash field, key or index, and how the read turns that text back.
// Internal to the db module.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "db/describe.h"

namespace tarn::db {

bool isInt(Kind k);
bool isUint(Kind k);
bool isFloat(Kind k);
// Strings, booleans, integers and floats of any width.
bool isScalar(Kind k);

// Where a text goes decides its form.
enum class TextForm : uint8_t {
  // A field or map value of its own: texts between double quotes, booleans
  // true/false, integers; no floats.
  Field,
  // An element of a list: texts bare, booleans 1/0, integers, floats.
  Element,
  // A record's key, an index entry or an index lookup: texts bare,
  // booleans true/false, integers; no floats.
  Key,
};

// The text of the scalar `p` of type `t` in `form` into `out`; false (and
// `out` untouched) when the type is not a scalar of that form.
bool ScalarText(const TypeInfo* t, const void* p, TextForm form, std::string& out);

// The stored text of a special type's value. A zero Timestamp is an empty
// text (it has no Unix form) and reads back as the zero time.
std::string SpecialText(Special s, const void* p);

// Reads the stored text `v` into the scalar `p` of type `t`: texts lose
// their double quotes, booleans are true for any part of "trueon1ifok",
// numbers that do not read are 0 and numbers beyond the width the nearest
// limit. False when the type is not a scalar.
bool ReadScalar(const TypeInfo* t, void* p, std::string_view v);
// True for any part of "trueon1ifok" (the empty text included).
bool ReadBool(std::string_view v);
// Go-like integer reading at a bit width (see ReadScalar).
int64_t ParseInt(std::string_view s, int bits);

// Parses the stored text of a URL, Time, Timestamp or Duration, and only
// when it reads writes the value to `place()` (so that a reference is made
// only for a good text). An empty Time or Timestamp is the zero time. A bad
// text fails with "error.argument.invalid" (what `key`).
[[nodiscard]] Err ParseSpecial(Special s, std::string_view value, const std::string& key,
                               const std::function<void*()>& place);

}  // namespace tarn::db
