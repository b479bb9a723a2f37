// The commander: a Google DialogFlow agent with its service-account
// credentials, used by the service as the default commander or by a tenant.
//
// JSON form: "type":"commander", "id", "credentials" (key-file form),
// "dialogflow". Reading checks the type (case matters), validates the
// credentials and completes the agent settings.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>

#include "clientlib/google_credentials.h"
#include "clientlib/google_dialogflow.h"
#include "core/errors/result.h"
#include "core/json/raw_members.h"
#include "core/types/secrets.h"
#include "core/types/uuid.h"

namespace tarn::tarnclient {

struct Commander {
  static constexpr std::string_view kType = "commander";

  Uuid ID;
  GoogleCredentials Credentials;
  GoogleDialogFlow DialogFlow;
  // Members of the JSON form that this version does not know, kept as they
  // came and written back after the known ones.
  json::RawMembers Extra;

  std::string GetType() const { return std::string(kType); }
  // The private key of the credentials, and the members this version does
  // not know.
  SecretMembers Secrets() { return {.privateKeys = {&Credentials.PrivateKey}, .unknown = {&Extra}}; }

  void WriteJSON(json::Writer& w) const;
  // The compact JSON text; fails with "error.json.marshal".
  Result<std::string> MarshalJSON() const;
  // Reads a commander:
  // - malformed JSON or invalid credentials: "error.json.unmarshal" caused by
  //   the failure, record unchanged;
  // - "type" other than "commander": "error.json.unmarshal" caused by
  //   "error.argument.invalid" (what "type"), record unchanged;
  // - "id" not a UUID: "error.json.unmarshal" caused by the UUID parser's
  //   error; Credentials and DialogFlow are set and ID stays nil.
  // An absent "credentials" member leaves them empty without a check; an
  // absent "dialogflow" leaves the settings empty without defaults.
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);

  friend bool operator==(const Commander&, const Commander&) = default;
};

}  // namespace tarn::tarnclient
