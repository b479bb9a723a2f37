// UUIDs: any accepted form writes a canonical text that parses back.
#include "core/types/uuid.h"
#include "fuzz_input.h"

using tarn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto id = tarn::Uuid::Parse(tarn::fuzz::AsText(data, size));
  if (id.err) return 0;
  std::string shown = id.value.String();
  auto back = tarn::Uuid::Parse(shown);
  Check(!back.err && back.value == id.value, "a UUID's text does not parse back", shown);
  return 0;
}
