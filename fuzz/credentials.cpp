// A Google service-account key file: read, validated, written back.
#include "clientlib/google_credentials.h"
#include "fuzz_input.h"

namespace tc = tarn::tarnclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tc::GoogleCredentials c;
  // UnmarshalJSON returns an error only on failure, and a rejected input ends the run.
  tarn::Err err = c.UnmarshalJSON(tarn::fuzz::AsText(data, size));
  if (err) {
    (void)err->Text();
    return 0;
  }
  // Accepted credentials must read their own JSON and then write stable text.
  tarn::fuzz::CheckJSONRoundTrip(c, [](tc::GoogleCredentials& r, std::string_view s) { return r.UnmarshalJSON(s); });
  return 0;
}
