/*
 * Converts tenants and their authorization to and from JSON. Messaging and contact are carried as
 * raw JSON text and compacted when written. Members the reader does not recognise go into Extra
 * and are written back after the known ones. Both readers fill a copy and assign it only once
 * every member was read, so a failed read leaves the record unchanged.
 */
#include "clientlib/tenant.h"

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace tarn::tarnclient {

namespace {

// Raw settings are written compact, exactly as read; an empty one is null.
[[nodiscard]] Err writeRaw(json::Writer& w, const std::string& raw) {
  if (raw.empty()) {
    w.Null();
    return nullptr;
  }
  // Compacting also checks the text: invalid JSON in Messaging or Contact fails the whole write.
  auto compact = json::Compact(raw);
  if (compact.err) return compact.err;
  w.Raw(compact.value);
  return nullptr;
}

}  // namespace

void TenantAuth::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  if (!Username.empty()) {
    w.Key("username");
    w.String(Username);
  }
  if (!Password.empty()) {
    w.Key("password");
    w.String(Password);
  }
  json::WriteRawMembers(w, Extra);
  w.EndObject();
}

Err TenantAuth::ReadJSON(const json::Value& v) {
  // Starting from a copy of the current values means members absent from the JSON keep their
  // previous values.
  TenantAuth read = *this;
  json::Fields f(v, "TenantAuth");
  f.String("type", read.Type).String("username", read.Username).String("password", read.Password).Rest(read.Extra);
  if (f.err()) return f.err();
  *this = std::move(read);
  return nullptr;
}

Err Tenant::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id");
  w.String(ID.String());
  w.Key("name");
  w.String(Name);
  w.Key("messaging");
  if (Err e = writeRaw(w, Messaging)) return e;
  w.Key("contact");
  if (Err e = writeRaw(w, Contact)) return e;
  if (Commander) {
    w.Key("commander");
    Commander->WriteJSON(w);
  }
  w.Key("auth");
  Authorization.WriteJSON(w);
  json::WriteRawMembers(w, Extra);
  w.EndObject();
  return nullptr;
}

Result<std::string> Tenant::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  if (Err e = WriteJSON(w)) return errors::JSONMarshal.Wrap(e);
  return out;
}

Err Tenant::ReadJSON(const json::Value& v) {
  // Unlike TenantAuth, reading starts from an empty tenant, so absent members become empty. Only
  // the two type fields, which the JSON never carries, are copied over from the current record.
  Tenant read;
  read.MessagingType = MessagingType;
  read.ContactType = ContactType;
  json::Fields f(v, "Tenant");
  f.Custom("id", [&](const json::Value& id) -> Err {
    // A null id leaves the nil UUID; for example {"id":null,"name":"a"} reads as a tenant with a
    // nil id and the name "a".
    if (id.IsNull()) return nullptr;
    if (!id.IsString()) return json::TypeError(id, "Tenant.id", "uuid.UUID");
    auto parsed = Uuid::Parse(id.AsString());
    if (parsed.err) return parsed.err;
    read.ID = parsed.value;
    return nullptr;
  });
  f.String("name", read.Name).Raw("messaging", read.Messaging).Raw("contact", read.Contact);
  f.Custom("commander", [&](const json::Value& c) -> Err {
    if (c.IsNull()) {
      read.Commander.reset();
      return nullptr;
    }
    tarnclient::Commander commander;
    // The commander is parsed again from its raw text.
    if (Err e = commander.UnmarshalJSON(c.Raw())) return e;
    read.Commander = std::move(commander);
    return nullptr;
  });
  f.Custom("auth", [&](const json::Value& a) { return read.Authorization.ReadJSON(a); });
  f.Rest(read.Extra);
  if (f.err()) return f.err();
  *this = std::move(read);
  return nullptr;
}

Err Tenant::UnmarshalJSON(std::string_view payload) {
  auto [root, err] = json::Parse(payload);
  // A payload that does not parse fails before any member is read.
  if (err) return err;
  return ReadJSON(root);
}

}  // namespace tarn::tarnclient
