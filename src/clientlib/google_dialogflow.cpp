#include "clientlib/google_dialogflow.h"

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace tarn::tarnclient {

void GoogleDialogFlow::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("location");
  w.String(Location);
  w.Key("language");
  w.String(Language);
  w.Key("environmentId");
  w.String(EnvironmentID);
  if (!UserID.empty()) {
    w.Key("userId");
    w.String(UserID);
  }
  w.EndObject();
}

Result<std::string> GoogleDialogFlow::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  WriteJSON(w);
  return out;
}

Err GoogleDialogFlow::UnmarshalJSON(std::string_view payload) {
  auto [root, err] = json::Parse(payload);
  if (err) return errors::JSONUnmarshal.Wrap(err);
  GoogleDialogFlow read;
  json::Fields f(root, "GoogleDialogFlow");
  f.String("location", read.Location)
      .String("language", read.Language)
      .String("environmentId", read.EnvironmentID)
      .String("userId", read.UserID);
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());
  *this = std::move(read);
  return Validate();
}

Err GoogleDialogFlow::Validate() {
  if (Location.empty()) Location = "us";
  if (Language.empty()) Language = "en-US";
  if (EnvironmentID.empty()) EnvironmentID = "draft";
  return nullptr;
}

}  // namespace tarn::tarnclient
