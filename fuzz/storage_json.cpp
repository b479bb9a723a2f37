// The storage record's JSON form.
#include "fuzz_input.h"
#include "storage/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn::storage::Storage s;
  // An input the record refuses ends the run.
  if (s.UnmarshalJSON(tarn::fuzz::AsText(data, size))) return 0;
  // The JSON must read back, because mustRead keeps its default of true.
  tarn::fuzz::CheckJSONRoundTrip(s, [](tarn::storage::Storage& r, std::string_view t) { return r.UnmarshalJSON(t); });
  return 0;
}
