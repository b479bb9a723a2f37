#include "clientlib/google_credentials.h"

#include <mutex>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/format.h"
#include "core/text/redacted.h"

namespace tarn::tarnclient {

namespace {

std::mutex endpointsMutex;

GoogleEndpoints& endpoints() {
  static GoogleEndpoints value;
  return value;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (auto at = s.find(from); at != std::string_view::npos; at = s.find(from, pos)) {
    out += s.substr(pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out += s.substr(pos);
  return out;
}

}  // namespace

GoogleEndpoints GetGoogleEndpoints() {
  std::lock_guard lock(endpointsMutex);
  return endpoints();
}

void SetGoogleEndpoints(const GoogleEndpoints& value) {
  std::lock_guard lock(endpointsMutex);
  endpoints() = value;
}

void GoogleCredentials::WriteJSON(json::Writer& w) const {
  GoogleEndpoints hosts = GetGoogleEndpoints();
  w.BeginObject();
  w.Key("type");
  w.String("service_account");
  w.Key("project_id");
  w.String(ProjectID);
  w.Key("client_id");
  w.String(ClientID);
  w.Key("client_email");
  w.String(ClientEmail);
  w.Key("private_key_id");
  w.String(PrivateKeyID);
  w.Key("private_key");
  w.String(PrivateKey);
  w.Key("client_x509_cert_url");
  w.String("https://" + hosts.CertificateHost + "/robot/v1/metadata/x509/" + replaceAll(ClientEmail, "@", "%40"));
  w.Key("auth_uri");
  w.String("https://" + hosts.AuthorizationHost + "/o/oauth2/auth");
  w.Key("auth_provider_x509_cert_url");
  w.String("https://" + hosts.CertificateHost + "/oauth2/v1/certs");
  w.Key("token_uri");
  w.String("https://" + hosts.TokenHost + "/token");
  w.EndObject();
}

Result<std::string> GoogleCredentials::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  WriteJSON(w);
  return out;
}

Err GoogleCredentials::UnmarshalJSON(std::string_view payload) {
  auto [root, err] = json::Parse(payload);
  if (err) return errors::JSONUnmarshal.Wrap(err);
  GoogleCredentials read;
  json::Fields f(root, "GoogleCredentials");
  f.String("project_id", read.ProjectID)
      .String("client_id", read.ClientID)
      .String("client_email", read.ClientEmail)
      .String("private_key_id", read.PrivateKeyID)
      .String("private_key", read.PrivateKey);
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());
  *this = std::move(read);
  if (Err e = Validate()) return errors::JSONUnmarshal.Wrap(e);
  return nullptr;
}

Err GoogleCredentials::Validate() const {
  MultiError problems;
  if (ProjectID.empty()) problems.Append(errors::ArgumentMissing.With("project_id"));
  if (ClientID.empty()) problems.Append(errors::ArgumentMissing.With("client_id"));
  if (ClientEmail.empty()) {
    problems.Append(errors::ArgumentMissing.With("client_email"));
  } else if (ClientEmail.find('@') == std::string::npos) {
    problems.Append(errors::ArgumentInvalid.With("client_email", ClientEmail));
  }
  if (PrivateKeyID.empty()) problems.Append(errors::ArgumentMissing.With("private_key_id"));
  if (PrivateKey.empty()) {
    problems.Append(errors::ArgumentMissing.With("private_key"));
  } else if (std::string_view(PrivateKey).substr(0, kPrivateKeyMarker.size()) != kPrivateKeyMarker) {
    // The key itself must never reach an error text.
    problems.Append(errors::ArgumentInvalid.With("private_key", std::string(text::kRedacted)));
  }
  return problems.AsError();
}

void FormatValue(std::string& out, const text::Spec& spec, const GoogleCredentials& c) {
  const std::string_view key = c.PrivateKey.empty() ? std::string_view() : text::kRedacted;
  if (spec.sharp) {
    out += text::Sprintf(
        "tarnclient.GoogleCredentials{ProjectID:%q, ClientID:%q, ClientEmail:%q, PrivateKeyID:%q, PrivateKey:%q}",
        c.ProjectID, c.ClientID, c.ClientEmail, c.PrivateKeyID, key);
  } else if (spec.plus) {
    out += text::Sprintf("{ProjectID:%s ClientID:%s ClientEmail:%s PrivateKeyID:%s PrivateKey:%s}", c.ProjectID,
                         c.ClientID, c.ClientEmail, c.PrivateKeyID, key);
  } else {
    out += text::Sprintf("{%s %s %s %s %s}", c.ProjectID, c.ClientID, c.ClientEmail, c.PrivateKeyID, key);
  }
}

}  // namespace tarn::tarnclient
