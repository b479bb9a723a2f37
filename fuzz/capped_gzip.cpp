// The gzip reader with its size limit, as answers and backup files meet
// it: any bytes end in the inflated text or an error, never a crash, and
// the output never passes the limit however much the input would inflate.
#include "core/http/gzip.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tarn::fuzz::AsText(data, size);
  constexpr size_t kLimit = 64 * 1024;
  auto gz = tarn::http::Gunzip(input, kLimit);
  tarn::fuzz::Check(gz.err || gz.value.size() <= kLimit, "gunzip passed its limit");
  auto raw = tarn::http::Inflate(input, kLimit);
  tarn::fuzz::Check(raw.err || raw.value.size() <= kLimit, "inflate passed its limit");
  return 0;
}
