// RFC 3339 times: an accepted time writes a text that parses back to the
// same instant.
#include "core/types/time.h"
#include "fuzz_input.h"

using tarn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = tarn::ParseRFC3339(tarn::fuzz::AsText(data, size));
  if (t.err) return 0;
  std::string shown = t.value.RFC3339Nano();
  auto back = tarn::ParseRFC3339(shown);
  Check(!back.err, "a time's text does not parse", shown);
  Check(back.value == t.value, "a time's text parses to another instant", shown);
  (void)t.value.RFC3339();
  return 0;
}
