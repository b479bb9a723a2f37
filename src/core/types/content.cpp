/*
 * Looks up a header by name without regard to case, returning the first value of the first
 * matching header that has any values.
 */
#include "core/types/content.h"

#include "core/text/ascii.h"

namespace tarn {

std::string Content::Header(std::string_view name) const {
  for (const auto& [key, values] : Headers) {
    if (!values.empty() && ascii::EqualFold(key, name)) {
      return values.front();
    }
  }
  return {};
}

}  // namespace tarn
