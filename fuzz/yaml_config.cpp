// YAML configuration files.
#include "cmd/settings.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = tarn::cmd::ParseConfig(tarn::fuzz::AsText(data, size), tarn::cmd::ConfigFormat::YAML);
  // The map is walked even when parsing failed, with each value passed through ValueIsTrue only to
  // exercise it.
  for (const auto& [key, value] : values.value) (void)tarn::cmd::ValueIsTrue(value);
  return 0;
}
