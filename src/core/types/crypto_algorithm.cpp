/*
 * Converts CryptoAlgorithm between its enum value, its name and JSON, and formats it. ToString
 * feeds the JSON writers and FormatValue. UnmarshalJSON parses the payload, then
 * ReadCryptoAlgorithm checks for a string and hands it to ParseCryptoAlgorithm. Read failures are
 * wrapped as JSON unmarshal errors.
 */
#include "core/types/crypto_algorithm.h"

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/format.h"

namespace tarn {

std::string ToString(CryptoAlgorithm a) {
  switch (a) {
    case CryptoAlgorithm::NONE:
      return "NONE";
    case CryptoAlgorithm::AESCTR:
      return "AESCTR";
  }
  // A value outside the enumerators leaves the switch; for example, 7 gives "Unknown 7".
  return text::Sprintf("Unknown %d", static_cast<int32_t>(a));
}

void WriteJSON(json::Writer& w, CryptoAlgorithm a) {
  w.String(ToString(a));
}

std::string MarshalJSON(CryptoAlgorithm a) {
  return json::Quote(ToString(a));
}

Result<CryptoAlgorithm> ParseCryptoAlgorithm(std::string_view name) {
  if (name == "NONE") return CryptoAlgorithm::NONE;
  if (name == "AESCTR") return CryptoAlgorithm::AESCTR;
  return errors::ArgumentInvalid.With("algorithm", std::string(name));
}

[[nodiscard]] Err ReadCryptoAlgorithm(const json::Value& v, CryptoAlgorithm& out) {
  if (!v.IsString()) {
    return errors::JSONUnmarshal.Wrap(json::TypeError(v, {}, "string"));
  }
  auto parsed = ParseCryptoAlgorithm(v.AsString());
  if (parsed.err) return errors::JSONUnmarshal.Wrap(parsed.err);
  // `out` is written only after a successful parse, so every failure leaves it unchanged.
  out = parsed.value;
  return nullptr;
}

[[nodiscard]] Err UnmarshalJSON(std::string_view payload, CryptoAlgorithm& out) {
  auto v = json::Parse(payload);
  if (v.err) return errors::JSONUnmarshal.Wrap(v.err);
  return ReadCryptoAlgorithm(v.value, out);
}

void FormatValue(std::string& out, const text::Spec& spec, CryptoAlgorithm a) {
  // %d prints the underlying number, so AESCTR prints as 1.
  if (spec.verb == 'd') {
    text::Arg(static_cast<int32_t>(a)).Format(out, spec);
    return;
  }
  text::Spec s = spec;
  // The sharp flag is cleared so the name is printed as an ordinary string.
  s.sharp = false;
  text::Arg(ToString(a)).Format(out, s);
}

std::string_view GoTypeName(const CryptoAlgorithm*) {
  return "CryptoAlgorithm";
}

}  // namespace tarn
