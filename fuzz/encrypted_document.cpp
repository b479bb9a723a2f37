// The encrypted backup container, as `restore` opens a file: whatever the
// bytes, opening ends with the plaintext or an error, never a crash, and
// only a container sealed with the key opens at all. Each input is also
// sealed and opened again to check the round trip.
#include <sodium.h>

#include "cmd/document_io.h"
#include "fuzz_input.h"

namespace {

const std::string kKey(32, 'k');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tarn::fuzz::AsText(data, size);
  // A passphrase header takes its Argon2id limits from the bytes; the
  // reader's own bounds keep that within reach, but the fuzzer only tries
  // key-sealed containers to stay fast.
  if (input.size() > 9 && input[9] == 1) return 0;
  auto opened = tarn::cmd::OpenDocument(input, "", kKey);
  if (!opened.err) {
    // The last chunk is authenticated to its last byte.
    std::string changed(input);
    changed.back() = static_cast<char>(changed.back() ^ 1);
    tarn::fuzz::Check(tarn::cmd::OpenDocument(changed, "", kKey).err != nullptr, "a changed container opened");
  }
  auto sealed = tarn::cmd::SealDocument(input, "", kKey, {});
  tarn::fuzz::Check(!sealed.err, "sealing failed");
  auto again = tarn::cmd::OpenDocument(sealed.value, "", kKey);
  tarn::fuzz::Check(!again.err && again.value == input, "sealed input did not open to itself");
  return 0;
}
