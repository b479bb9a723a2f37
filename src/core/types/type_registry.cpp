/*
 * Two helpers for TypeRegistry::Decode. ParseRawObject accepts a JSON object or null and turns any
 * other value into a type error, and DiscriminatorText gives a member's raw text, with its quotes
 * trimmed, as the type key.
 */
#include "core/types/type_registry.h"

namespace tarn::detail {

std::optional<std::string> DiscriminatorText(const json::Value& object, std::string_view name) {
  json::Value v = object.FindExact(name);
  if (v.IsAbsent()) return std::nullopt;
  std::string_view raw = v.Raw();
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

Result<json::Value> ParseRawObject(std::string_view payload) {
  auto parsed = json::Parse(payload);
  if (parsed.err) return parsed.err;
  if (!parsed.value.IsObject() && !parsed.value.IsNull()) {
    return json::TypeError(parsed.value, {}, "map[string]json.RawMessage");
  }
  return parsed;
}

}  // namespace tarn::detail
