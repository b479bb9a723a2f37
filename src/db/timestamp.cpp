#include "db/timestamp.h"

#include "core/text/format.h"

namespace tarn::db {

Timestamp Timestamp::FromUnixMilli(int64_t ms) {
  return Timestamp(Time::FromUnixNano(ms * 1'000'000));
}

int64_t Timestamp::UnixMilli() const {
  const int64_t ns = time.UnixNano();
  // Floor division, so instants before 1970 round down as well.
  return ns >= 0 ? ns / 1'000'000 : -((-(ns + 1)) / 1'000'000) - 1;
}

void FormatValue(std::string& out, const text::Spec& spec, const Timestamp& t) {
  text::Arg(t.time).Format(out, spec);
}

std::string_view GoTypeName(const Timestamp*) {
  return "Timestamp";
}

}  // namespace tarn::db
