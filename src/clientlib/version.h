// The client library's identity, sent in its user agent.
#pragma once

#include <string_view>

namespace tarn::tarnclient {

inline constexpr std::string_view MODULE = "tarn-clientlib";
inline constexpr std::string_view VERSION = "1.1.6";

}  // namespace tarn::tarnclient
