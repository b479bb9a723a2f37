// The service's tenant record (with its commander and authorization).
#include "clientlib/tenant.h"
#include "fuzz_input.h"

namespace tc = tarn::tarnclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tc::Tenant t;
  if (t.UnmarshalJSON(tarn::fuzz::AsText(data, size))) return 0;
  // A commander read without credentials writes empty ones, which do not
  // pass the credential check when read again.
  tarn::fuzz::CheckJSONRoundTrip(
      t, [](tc::Tenant& r, std::string_view s) { return r.UnmarshalJSON(s); }, false);
  return 0;
}
