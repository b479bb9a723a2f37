// The backup document, as `restore` reads it from a file.
#include "cmd/config.h"
#include "fuzz_input.h"
#include "notifier/emitter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (tarn::notifier::Init()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn::cmd::Config c;
  if (c.UnmarshalJSON(tarn::fuzz::AsText(data, size))) return 0;
  tarn::fuzz::CheckJSONRoundTrip(
      c, [](tarn::cmd::Config& r, std::string_view s) { return r.UnmarshalJSON(s); }, false);
  return 0;
}
