// The content decryption algorithms a storage upload knows.
//
// Text form: the name ("NONE", "AESCTR"); any other number gives
// "Unknown <n>". JSON form: the name as a JSON string. Reading accepts
// exactly "NONE" or "AESCTR"; another text fails with "error.json.unmarshal"
// caused by "error.argument.invalid" (what "algorithm", value the text), a
// value that is not a JSON string with "error.json.unmarshal" caused by the
// parser's failure.
//
// Thread-safety: values; all functions are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::text {
struct Spec;
}
namespace tarn::json {
class Writer;
class Value;
}  // namespace tarn::json

namespace tarn {

enum class CryptoAlgorithm : int32_t {
  NONE = 0,
  AESCTR = 1,
};

// "NONE", "AESCTR" or "Unknown <n>".
std::string ToString(CryptoAlgorithm a);
// The JSON form: the text as a JSON string.
void WriteJSON(json::Writer& w, CryptoAlgorithm a);
std::string MarshalJSON(CryptoAlgorithm a);
// Reads the JSON form into `out`; on failure `out` is unchanged.
[[nodiscard]] Err UnmarshalJSON(std::string_view payload, CryptoAlgorithm& out);
[[nodiscard]] Err ReadCryptoAlgorithm(const json::Value& v, CryptoAlgorithm& out);
// The algorithm named exactly `name`, or an "error.argument.invalid" error.
Result<CryptoAlgorithm> ParseCryptoAlgorithm(std::string_view name);

void FormatValue(std::string& out, const text::Spec& spec, CryptoAlgorithm a);
std::string_view GoTypeName(const CryptoAlgorithm*);

}  // namespace tarn
