// Durations in both text forms; a parsed value's text form parses back to
// the same value.
#include "core/types/duration.h"
#include "fuzz_input.h"

using tarn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tarn::fuzz::AsText(data, size);
  for (auto parse : {tarn::ParseDuration, tarn::ParseISO8601Duration, tarn::ParseAnyDuration}) {
    auto d = parse(text);
    if (d.err) continue;
    std::string shown = d.value.String();
    auto back = tarn::ParseDuration(shown);
    Check(!back.err, "a duration's text does not parse", shown);
    Check(back.value == d.value, "a duration's text parses to another value", shown);
  }
  return 0;
}
