// A list of destinations, as in the backup document.
#include "fuzz_input.h"
#include "notifier/emitter.h"

using tarn::fuzz::Check;

// Registers the destination types before any input; a failing Init aborts the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (tarn::notifier::Init()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = tarn::notifier::UnmarshalEmitters(tarn::fuzz::AsText(data, size));
  if (list.err) {
    // A failed read must leave no partial records behind.
    Check(list.value.empty(), "a failed list read gives records");
    return 0;
  }
  for (const auto& e : list.value) {
    // Each entry of an accepted list must be non-null and must write without crashing.
    Check(e != nullptr, "a list read without error holds a null destination");
    (void)e->MarshalJSON();
  }
  return 0;
}
