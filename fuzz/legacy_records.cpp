// The older records of a legacy server and their conversion. The first byte
// picks the reader, the rest is the JSON text.
#include "cmd/braelclient/records.h"
#include "fuzz_input.h"

namespace bc = tarn::braelclient;
using tarn::fuzz::Check;

// Registers the destination types once, before any input; a failing Init aborts the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (tarn::notifier::Init()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte is required, so an empty input has nothing to read.
  if (size == 0) return 0;
  std::string_view text = tarn::fuzz::AsText(data + 1, size - 1);
  // For example, a first byte of 4 gives 4 % 3 = 1, the legacy destination.
  switch (data[0] % 3) {
    case 0: {
      bc::oldSlack s;
      // The URL is formatted only when the read succeeded and set it.
      if (!s.UnmarshalJSON(text) && s.URL) (void)s.URL->String();
      break;
    }
    case 1: {
      bc::oldEmitter e;
      if (e.UnmarshalJSON(text)) break;
      auto converted = bc::convertEmitters({e});
      // A legacy destination converts to exactly one destination when it has Slack settings, and
      // to none otherwise.
      Check(converted.size() == (e.Slack ? 1u : 0u), "a legacy destination converts to another count");
      for (const auto& c : converted) (void)c->MarshalJSON();
      break;
    }
    default: {
      bc::oldStorage s;
      if (s.UnmarshalJSON(text)) break;
      auto current = s.AsStorage();
      Check(!current.err, "a legacy storage that reads does not convert");
      // The conversion gives null exactly when the legacy storage is Empty.
      Check(s.Empty() == (current.value == nullptr), "a legacy storage converts to nothing, or from nothing");
      if (current.value) (void)current.value->MarshalJSON();
      break;
    }
  }
  return 0;
}
