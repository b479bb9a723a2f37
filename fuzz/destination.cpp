// One destination of any registered type.
#include "fuzz_input.h"
#include "notifier/emitter.h"

using tarn::fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (tarn::notifier::Init()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = tarn::notifier::UnmarshalEmitter(tarn::fuzz::AsText(data, size));
  if (e.err) return 0;
  Check(e.value != nullptr, "a destination read without error is null");
  auto text = e.value->MarshalJSON();
  if (text.err) return 0;
  auto back = tarn::notifier::UnmarshalEmitter(text.value);
  Check(!back.err, "a destination does not read its own JSON", text.value);
  // The first read may complete the record (a topic, say); from then on the
  // text is stable.
  auto again = back.value->MarshalJSON();
  Check(!again.err, "a destination read back does not write", text.value);
  auto third = tarn::notifier::UnmarshalEmitter(again.value);
  Check(!third.err, "a destination does not read its own JSON", again.value);
  auto last = third.value->MarshalJSON();
  Check(!last.err && last.value == again.value, "a destination writes another JSON text",
        again.value + "\n" + last.value);
  return 0;
}
