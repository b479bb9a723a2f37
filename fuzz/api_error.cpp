// The service's error body, read and shown in every form.
#include "clientlib/error.h"
#include "core/text/format.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = std::make_shared<tarn::tarnclient::APIError>();
  if (e->UnmarshalJSON(tarn::fuzz::AsText(data, size))) return 0;
  (void)e->Text();
  tarn::Err err = e;
  (void)tarn::text::Sprintf("%s %q %v %+v", err, err, err, err);
  return 0;
}
