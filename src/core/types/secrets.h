// The members of a record that hold secrets, as the record itself names
// them: what redaction replaces and what its detection looks at. Each
// record type lists its own in one function beside its fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/raw_members.h"
#include "core/types/url.h"

namespace tarn {

struct SecretMembers {
  // Secret as a whole.
  std::vector<std::string*> texts{};
  // PEM private keys: the body is secret, the frame stays.
  std::vector<std::string*> privateKeys{};
  // Addresses whose user information, path or query may carry a token.
  std::vector<std::optional<Url>*> urls{};
  // Members this version does not know (a newer service's): each is judged
  // by its name (IsSecretName).
  std::vector<json::RawMembers*> unknown{};

  // Adds the members of another record (one held inside this one).
  void Append(const SecretMembers& other);
};

// Whether a setting or member named so holds a secret: "password",
// "api_key", "clientSecret", "connection-string", ...; never a name ending
// in "id" ("keyId", "access_key_id").
bool IsSecretName(std::string_view name);

}  // namespace tarn
