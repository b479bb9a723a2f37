#include "core/types/content.h"

#include <algorithm>

namespace tarn {

std::string Content::Header(std::string_view name) const {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (const auto& [key, values] : Headers) {
    if (key.size() == name.size() && !values.empty() &&
        std::equal(key.begin(), key.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return values.front();
    }
  }
  return {};
}

}  // namespace tarn
