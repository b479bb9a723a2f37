// What stands in place of a secret wherever one would be shown: in errors,
// logs, traces, URLs and redacted backups.
#pragma once

#include <string_view>

namespace tarn::text {

inline constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace tarn::text
