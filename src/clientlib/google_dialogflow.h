// The settings of the default commander's Google DialogFlow agent.
//
// JSON form: "location", "language", "environmentId", "userId" (left out
// when empty). Reading fills the defaults of empty settings ("us", "en-US",
// "draft"); writing uses the fields as held.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::json {
class Writer;
}

namespace tarn::tarnclient {

struct GoogleDialogFlow {
  std::string Location;       // "location"
  std::string Language;       // "language"
  std::string EnvironmentID;  // "environmentId"
  std::string UserID;         // "userId", left out when empty

  void WriteJSON(json::Writer& w) const;
  Result<std::string> MarshalJSON() const;
  // Reads the four members, then completes the defaults. Fails only on
  // malformed JSON ("error.json.unmarshal", record unchanged).
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);
  // Fills the defaults of empty settings; never fails.
  [[nodiscard]] Err Validate();

  friend bool operator==(const GoogleDialogFlow&, const GoogleDialogFlow&) = default;
};

}  // namespace tarn::tarnclient
