// The JSON form of a storage.
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "storage/storage.h"

namespace tarn::storage {

// Members are written in a fixed order. proxy is left out entirely when absent, while config is
// written as null when absent, so a reader can tell it apart from an empty object. purgeDelay goes
// out as whole milliseconds, and the unknown members kept in Extra follow the known ones inside
// the same object.
void Storage::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("name");
  w.String(Name);
  w.Key("default");
  w.Bool(Default);
  if (Proxy) {
    w.Key("proxy");
    Proxy->WriteComponents(w);
  }
  w.Key("provider");
  w.String(Provider);
  w.Key("config");
  if (Config) {
    w.BeginObject();
    for (const auto& [k, v] : *Config) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("type");
  w.String(GetType());
  w.Key("id");
  w.String(ID.String());
  w.Key("purgeDelay");
  w.Int(PurgeDelay.Milliseconds());
  json::WriteRawMembers(w, Extra);
  w.EndObject();
}

// Gives pointers into this record's own Config values and Extra, so they stay usable only while
// the record lives and Config is not reshaped; without Config only Extra is offered.
SecretMembers Storage::Secrets() {
  SecretMembers s{.unknown = {&Extra}};
  if (!Config) return s;
  for (auto& [name, value] : *Config) {
    if (IsSecretName(name)) s.texts.push_back(&value);
  }
  return s;
}

Result<std::string> Storage::MarshalJSON() const {
  std::string out;
  // Failures of the writer surface as exceptions here, and they come back as an error.json.marshal
  // failure instead of escaping.
  try {
    json::Writer w(out);
    WriteJSON(w);
  } catch (const std::exception& e) {
    return errors::JSONMarshal.Wrap(FromException(e));
  }
  return out;
}

Err Storage::UnmarshalJSON(std::string_view payload) {
  auto [root, perr] = json::Parse(payload);
  if (perr) return errors::JSONUnmarshal.Wrap(perr);

  // Read into a scratch record first so that a parse failure leaves this one
  // untouched.
  std::string name, provider, type, id;
  bool isDefault = false;
  std::optional<Url> proxy;
  std::optional<std::map<std::string, std::string>> config;
  Duration purgeDelay;
  json::RawMembers extra;

  json::Fields f(root, "Storage");
  f.String("name", name).Bool("default", isDefault);
  f.Custom("proxy", [&](const json::Value& v) -> Err {
    if (v.IsNull()) {
      proxy.reset();
      return nullptr;
    }
    Url u;
    if (Err e = Url::ReadComponents(v, u, "Storage.proxy")) return e;
    proxy = std::move(u);
    return nullptr;
  });
  f.String("provider", provider).StringMap("config", config).String("type", type).String("id", id);
  f.Duration("purgeDelay", purgeDelay).Rest(extra);
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());

  // This is reached only once every field has been read, so only from here is the record
  // overwritten; the provider hooks are dropped because JSON never carries them.
  Name = std::move(name);
  Default = isDefault;
  Proxy = std::move(proxy);
  Provider = std::move(provider);
  Config = std::move(config);
  Extra = std::move(extra);
  Uploader.reset();
  Purger.reset();
  PurgeDelay = purgeDelay;

  // The ID is handled after the other fields are committed, so a malformed id leaves them set and
  // the ID zeroed.
  if (!id.empty()) {
    auto [parsed, uerr] = Uuid::Parse(id);
    if (uerr) {
      ID = Uuid();
      return errors::JSONUnmarshal.Wrap(errors::ArgumentInvalid.WithCause("id", id, uerr));
    }
    ID = parsed;
  } else {
    ID = Uuid::New();
  }
  if (PurgeDelay.IsZero()) PurgeDelay = kDefaultPurgeDelay;
  return nullptr;
}

}  // namespace tarn::storage
