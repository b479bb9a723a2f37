#include "clientlib/commander.h"

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace tarn::tarnclient {

void Commander::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("type");
  w.String(kType);
  w.Key("id");
  w.String(ID.String());
  w.Key("credentials");
  Credentials.WriteJSON(w);
  w.Key("dialogflow");
  DialogFlow.WriteJSON(w);
  json::WriteRawMembers(w, Extra);
  w.EndObject();
}

Result<std::string> Commander::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  WriteJSON(w);
  return out;
}

Err Commander::UnmarshalJSON(std::string_view payload) {
  auto [root, err] = json::Parse(payload);
  if (err) return errors::JSONUnmarshal.Wrap(err);
  std::string type;
  std::string id;
  GoogleCredentials credentials;
  GoogleDialogFlow dialogFlow;
  json::RawMembers extra;
  json::Fields f(root, "Commander");
  f.String("type", type).String("id", id);
  // Present members (null included) go through the records' own readers, so
  // credentials are checked and agent settings completed.
  f.Custom("credentials", [&](const json::Value& v) { return credentials.UnmarshalJSON(v.Raw()); });
  f.Custom("dialogflow", [&](const json::Value& v) { return dialogFlow.UnmarshalJSON(v.Raw()); });
  f.Rest(extra);
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());
  if (type != kType) return errors::JSONUnmarshal.Wrap(errors::ArgumentInvalid.With("type", type));

  Credentials = std::move(credentials);
  DialogFlow = std::move(dialogFlow);
  Extra = std::move(extra);
  ID = Uuid();
  if (!id.empty()) {
    auto parsed = Uuid::Parse(id);
    if (parsed.err) return errors::JSONUnmarshal.Wrap(parsed.err);
    ID = parsed.value;
  }
  return nullptr;
}

}  // namespace tarn::tarnclient
