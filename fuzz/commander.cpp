// The service's commander record.
#include "clientlib/commander.h"
#include "fuzz_input.h"

namespace tc = tarn::tarnclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tc::Commander c;
  // A non-null error from parsing ends the case, so only records that parse reach the round-trip
  // check.
  if (c.UnmarshalJSON(tarn::fuzz::AsText(data, size))) return 0;
  // The lambda hands the shared check a way to decode text into a Commander.
  tarn::fuzz::CheckJSONRoundTrip(
      c, [](tc::Commander& r, std::string_view s) { return r.UnmarshalJSON(s); }, false);
  return 0;
}
