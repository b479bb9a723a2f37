// The text template: any layout either fails to parse or renders over a few
// values (present, empty and missing keys).
#include "core/text/template.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = tarn::text::Template::Parse("fuzz", tarn::fuzz::AsText(data, size));
  if (t.err) return 0;
  static const tarn::text::TemplateData values = {
      {"title", "Disk full"}, {"tenant", ""}, {"status", "firing"}, {"message", "{{.title}}"}, {"", "x"}};
  (void)t.value.Execute(values);
  (void)t.value.Execute({});
  return 0;
}
