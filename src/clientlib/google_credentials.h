// The identifying part of a Google service-account key file, as the default
// commander's DialogFlow agent uses it.
//
// JSON form: the layout of a key file ("type":"service_account", the five
// fields, then the certificate, authorization and token endpoints). Reading
// takes the five fields only and checks them with Validate.
//
// Thread-safety: records are plain values. The endpoint settings are
// process-wide; set them at start-up (or in tests) before records are written.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::text {
struct Spec;
}
namespace tarn::json {
class Writer;
class Value;
}  // namespace tarn::json

namespace tarn::tarnclient {

// The hosts of the Google endpoints written into a key file's JSON form
// ("host" or "host:port"; the scheme is always https).
struct GoogleEndpoints {
  // Robot metadata ("/robot/v1/metadata/x509/<email>") and OAuth 2.0
  // certificates ("/oauth2/v1/certs").
  std::string CertificateHost = "www.googleapis.com";
  // OAuth 2.0 authorization ("/o/oauth2/auth").
  std::string AuthorizationHost = "accounts.google.com";
  // OAuth 2.0 tokens ("/token").
  std::string TokenHost = "oauth2.googleapis.com";
};

// The current endpoint settings.
GoogleEndpoints GetGoogleEndpoints();
// Replaces the endpoint settings.
void SetGoogleEndpoints(const GoogleEndpoints& endpoints);

// The opening line of a PEM-encoded PKCS #8 private key.
inline constexpr std::string_view kPrivateKeyMarker = "-----BEGIN PRIVATE KEY-----";

struct GoogleCredentials {
  std::string ProjectID;     // "project_id"
  std::string ClientID;      // "client_id"
  std::string ClientEmail;   // "client_email"
  std::string PrivateKeyID;  // "private_key_id"
  std::string PrivateKey;    // "private_key", a PEM block, written as held

  // Writes the key-file object.
  void WriteJSON(json::Writer& w) const;
  // The compact key-file text; fails with "error.json.marshal".
  Result<std::string> MarshalJSON() const;
  // Reads the five fields and validates them: malformed JSON gives
  // "error.json.unmarshal" caused by the parser's failure (record
  // unchanged); a failed check gives "error.json.unmarshal" caused by
  // Validate's error (fields stay set).
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);
  // Checks every field and reports every problem, in field order, as an
  // "error.runtime" error around a MultiError; the private key is never
  // shown ("[REDACTED]").
  [[nodiscard]] Err Validate() const;

  friend bool operator==(const GoogleCredentials&, const GoogleCredentials&) = default;
};

// Formatting hook: the fields, with the private key hidden.
void FormatValue(std::string& out, const text::Spec& spec, const GoogleCredentials& c);

}  // namespace tarn::tarnclient
