// URLs: the parser, resolution against a base, and the text form, which
// parses back to the same text.
#include "core/types/url.h"
#include "fuzz_input.h"

using tarn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tarn::fuzz::AsText(data, size);
  auto parsed = tarn::Url::Parse(text);
  if (!parsed.err) {
    std::string shown = parsed.value.String();
    auto back = tarn::Url::Parse(shown);
    Check(!back.err, "a URL's text does not parse", shown);
    Check(back.value.String() == shown, "a URL's text changes when parsed again", shown + "\n" + back.value.String());
    (void)parsed.value.ParseRef(text);
  }
  return 0;
}
