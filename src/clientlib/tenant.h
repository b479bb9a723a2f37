// The tenants of the service. A tenant's messaging and contact settings are
// opaque JSON passed through unchanged (number literals included).
//
// JSON form, members in order: "id", "name", "messaging", "contact" (null
// when empty), "commander" (only when present), "auth".
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clientlib/commander.h"
#include "core/errors/result.h"
#include "core/json/raw_members.h"
#include "core/types/secrets.h"
#include "core/types/uuid.h"

namespace tarn::json {
class Value;
}

namespace tarn::tarnclient {

// How the service authenticates a tenant.
struct TenantAuth {
  std::string Type;      // "type", free text
  std::string Username;  // "username", left out when empty
  std::string Password;  // "password", left out when empty; written as held
  // Members of the JSON form that this version does not know, kept as they
  // came and written back after the known ones.
  json::RawMembers Extra;

  void WriteJSON(json::Writer& w) const;
  // Reads the members of an object value (null reads nothing).
  [[nodiscard]] Err ReadJSON(const json::Value& v);

  friend bool operator==(const TenantAuth&, const TenantAuth&) = default;
};

struct Tenant {
  Uuid ID;
  std::string Name;
  // Never written or read.
  std::string MessagingType;
  // Raw JSON text; empty when there is none (written as null).
  std::string Messaging;
  // Never written or read.
  std::string ContactType;
  // Raw JSON text; empty when there is none (written as null).
  std::string Contact;
  // The tenant's own commander; left out of the JSON form when absent.
  std::optional<tarnclient::Commander> Commander;
  TenantAuth Authorization;
  // Members of the JSON form that this version does not know, kept as they
  // came and written back after the known ones.
  json::RawMembers Extra;

  // The password, the commander's secrets, and the members this version
  // does not know (the tenant's and its authorization's).
  SecretMembers Secrets() {
    SecretMembers s{.texts = {&Authorization.Password}, .unknown = {&Authorization.Extra, &Extra}};
    if (Commander) s.Append(Commander->Secrets());
    return s;
  }

  // Writes the JSON object; fails when Messaging or Contact is not valid
  // JSON or the commander cannot be written.
  [[nodiscard]] Err WriteJSON(json::Writer& w) const;
  // The compact JSON text; fails with "error.json.marshal".
  Result<std::string> MarshalJSON() const;
  // Reads the JSON object. "id" must be a UUID text (absent or null leaves
  // the nil UUID); its parser's error is returned as is. On failure the
  // record is unchanged.
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);
  // Reads an already parsed value (see UnmarshalJSON).
  [[nodiscard]] Err ReadJSON(const json::Value& v);

  friend bool operator==(const Tenant&, const Tenant&) = default;
};

}  // namespace tarn::tarnclient
