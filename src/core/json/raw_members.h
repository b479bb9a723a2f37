// Members of a JSON object that a record's reader does not know, kept so
// that a newer peer's fields survive a read and a write: in document order,
// each a name and the member's compact JSON text.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarn::json {

using RawMembers = std::vector<std::pair<std::string, std::string>>;

}  // namespace tarn::json
