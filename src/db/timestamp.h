// A point in time stored as Unix milliseconds (the form persisted records use
// for creation and update stamps), as opposed to Time, which is stored as
// RFC 3339 text.
//
// Thread-safety: a value.
#pragma once

#include <string>
#include <string_view>

#include "core/types/time.h"

namespace tarn::text {
struct Spec;
}

namespace tarn::db {

struct Timestamp {
  Time time;

  Timestamp() = default;
  explicit Timestamp(Time t) : time(t) {}
  static Timestamp Now() { return Timestamp(Time::Now()); }
  // The instant `ms` milliseconds after the Unix epoch.
  static Timestamp FromUnixMilli(int64_t ms);

  bool IsZero() const { return time.IsZero(); }
  // Milliseconds since the Unix epoch (undefined for the zero time).
  int64_t UnixMilli() const;

  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.time == b.time; }
};

void FormatValue(std::string& out, const text::Spec& spec, const Timestamp& t);
std::string_view GoTypeName(const Timestamp*);

}  // namespace tarn::db
