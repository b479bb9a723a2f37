/*
 * Decodes the legacy JSON records of the older server and converts them to the current forms. Both
 * wrapper types first read only the "type" member through readType, then choose the concrete
 * record: oldEmitter keeps only "slack", while oldStorage lower-cases the key and fills one
 * variant alternative through readStorage, which reads the shared purge_delay and lets a lambda
 * name the kind's own members. AsStorage maps whichever alternative is held through the convert
 * overloads to a provider key, display name and configuration map, and builds a Storage with a
 * fresh ID. oldSlack and readStorage read into a local and assign only on success; the wrappers
 * clear themselves first, so a failed decode leaves them holding nothing.
 */
#include "cmd/braelclient/records.h"

#include <limits>
#include <map>

#include "core/json/reader.h"
#include "core/text/ascii.h"
#include "core/types/uuid.h"
#include "notifier/emitter_slack.h"

namespace tarn::braelclient {

namespace {

// The "type" member of a legacy object; fails when the payload is not an
// object or the member is not a text.
[[nodiscard]] Err readType(std::string_view payload, std::string& type) {
  // Both wrappers call this first, so a payload is parsed once for its type and again for its
  // record.
  auto [root, err] = json::Parse(payload);
  if (err) return err;
  json::Fields f(root, "typeOnly");
  f.String("type", type);
  return f.err();
}

// Reads the members of one legacy storage kind; `fill` names each member.
template <typename T, typename Fill>
[[nodiscard]] Err readStorage(std::string_view payload, std::string_view record, T& out, Fill fill) {
  // Every kind shares "purge_delay", read here before `fill` names the kind's own members; `out`
  // is assigned only when all members read, so it keeps its value on failure.
  auto [root, err] = json::Parse(payload);
  if (err) return errors::JSONUnmarshal.Wrap(err);
  T r;
  json::Fields f(root, record);
  f.Int("purge_delay", r.PurgeDelay);
  fill(f, r);
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());
  out = std::move(r);
  return nullptr;
}

using ConfigMap = std::map<std::string, std::string>;

// The fields of a storage in its current form; the views point at literals or kBoxStorageName,
// which live for the whole program, so a Converted may outlive the record it came from.
struct Converted {
  std::string_view provider;
  std::string_view name;
  int64_t purgeDelay = 0;
  ConfigMap config;
};

// The legacy snake-case members become the camel-case keys of the current "aws" provider; values
// are copied unchanged.
Converted convert(const oldStorageAWS& s) {
  return {"aws",
          "Amazon AWS S3 Storage",
          s.PurgeDelay,
          {{"accessKeyId", s.AccessKeyID},
           {"secretAccessKey", s.SecretAccessKey},
           {"region", s.Region},
           {"bucket", s.Bucket}}};
}
// The Azure keys keep their legacy spelling.
Converted convert(const oldStorageAzure& s) {
  return {"azure",
          "Microsoft Azure",
          s.PurgeDelay,
          {{"account", s.Account}, {"account_key", s.AccountKey}, {"container", s.Container}}};
}
// The display name comes from kBoxStorageName, declared in the header.
Converted convert(const oldStorageBox& s) {
  return {"box",
          kBoxStorageName,
          s.PurgeDelay,
          {{"clientId", s.ClientID},
           {"clientSecret", s.ClientSecret},
           {"publicKeyId", s.PublicKeyID},
           {"privateKey", s.PrivateKey},
           {"passphrase", s.Passphrase},
           {"enterpriseId", s.EnterpriseID}}};
}
Converted convert(const oldStorageDropbox& s) {
  // The root path has no counterpart in the current provider.
  return {"dropbox", "Dropbox", s.PurgeDelay, {{"accessToken", s.AccessToken}}};
}
Converted convert(const oldStorageGoogle& s) {
  // Legacy Google storages carried no credentials; the current provider
  // expects the keys all the same.
  return {"google",
          "Google",
          s.PurgeDelay,
          {{"storage_class", "regional"},
           {"private_key_id", ""},
           {"private_key", ""},
           {"client_id", ""},
           {"client_email", ""},
           {"project_id", s.ProjectID},
           {"region", s.Region},
           {"bucket_name", s.Bucket}}};
}
// The legacy store URL becomes "url", next to "local_path".
Converted convert(const oldStorageLocal& s) {
  return {"local", "Local", s.PurgeDelay, {{"url", s.StoreURL}, {"local_path", s.LocalPath}}};
}

}  // namespace

Err oldSlack::UnmarshalJSON(std::string_view payload) {
  auto [root, err] = json::Parse(payload);
  if (err) return errors::JSONUnmarshal.Wrap(err);
  oldSlack s;
  json::Fields f(root, "oldSlack");
  f.String("id", s.ID).String("topic", s.Topic).String("channel", s.Channel);
  // The URL member keeps three cases apart: null gives no URL, an empty text an empty Url, and any
  // other text must parse, its parser error surfacing through f.err() and wrapped below.
  f.Custom("URL", [&](const json::Value& v) -> Err {
    if (v.IsNull()) {
      s.URL.reset();
      return nullptr;
    }
    std::string text;
    if (Err e = json::ReadString(v, text, "oldSlack.URL")) return e;
    if (text.empty()) {
      s.URL = Url{};
      return nullptr;
    }
    auto [u, perr] = Url::Parse(text);
    if (perr) return perr;
    s.URL = std::move(u);
    return nullptr;
  });
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());
  *this = std::move(s);
  return nullptr;
}

Err oldEmitter::UnmarshalJSON(std::string_view payload) {
  // Cleared first, so a wrapper reused for an entry that fails or is not Slack holds nothing.
  Slack.reset();
  std::string type;
  // Unlike oldStorage, a failure to read the type is wrapped as error.json.unmarshal here.
  if (Err e = readType(payload, type)) return errors::JSONUnmarshal.Wrap(e);
  if (type.empty()) return errors::ArgumentMissing.With("type");
  // Only Slack destinations existed in a form worth carrying over; the key
  // is compared as sent, unlike the storage keys.
  if (type != "slack") return nullptr;
  // The same payload is read a second time, now as an oldSlack.
  oldSlack s;
  if (Err e = s.UnmarshalJSON(payload)) return e;
  Slack = std::move(s);
  return nullptr;
}

std::vector<notifier::EmitterPtr> convertEmitters(const std::vector<oldEmitter>& list) {
  std::vector<notifier::EmitterPtr> out;
  for (const auto& old : list) {
    // Wrappers of other types hold nothing and are skipped, so the output may be shorter than the
    // input but keeps its order.
    if (!old.Slack) continue;
    auto slack = std::make_shared<notifier::Slack>();
    slack->ID = old.Slack->ID;
    slack->Topic = old.Slack->Topic;
    // The optional URL is copied as it is, absent or empty included.
    slack->URL = old.Slack->URL;
    slack->Channel = old.Slack->Channel;
    out.push_back(std::move(slack));
  }
  return out;
}

Err oldStorage::UnmarshalJSON(std::string_view payload) {
  // Reset first, so after any failure or an unknown key the wrapper is Empty.
  Record = std::monostate{};
  std::string type;
  // The type error is returned unwrapped, unlike the member errors of the branches below.
  if (Err e = readType(payload, type)) return e;
  if (type.empty()) return errors::ArgumentMissing.With("type");
  // Keys match in any letter case: "S3", "s3", "AWS" and "aws" all select the AWS record.
  const std::string key = ascii::ToLower(type);
  if (key == "aws" || key == "s3") {
    oldStorageAWS r;
    if (Err e = readStorage(payload, "oldStorageAWS", r, [](json::Fields& f, oldStorageAWS& s) {
          f.String("access_key_id", s.AccessKeyID)
              .String("secret_access_key", s.SecretAccessKey)
              .String("region", s.Region)
              .String("bucket_name", s.Bucket);
        }))
      return e;
    Record = std::move(r);
  } else if (key == "azure") {
    oldStorageAzure r;
    if (Err e = readStorage(payload, "oldStorageAzure", r, [](json::Fields& f, oldStorageAzure& s) {
          f.String("account", s.Account).String("account_key", s.AccountKey).String("container", s.Container);
        }))
      return e;
    Record = std::move(r);
  } else if (key == "box") {
    oldStorageBox r;
    if (Err e = readStorage(payload, "oldStorageBox", r, [](json::Fields& f, oldStorageBox& s) {
          f.String("client_id", s.ClientID)
              .String("client_secret", s.ClientSecret)
              .String("public_key_id", s.PublicKeyID)
              .String("private_key", s.PrivateKey)
              .String("passphrase", s.Passphrase)
              .String("enterprise_id", s.EnterpriseID);
        }))
      return e;
    Record = std::move(r);
  } else if (key == "dropbox") {
    oldStorageDropbox r;
    if (Err e = readStorage(payload, "oldStorageDropbox", r, [](json::Fields& f, oldStorageDropbox& s) {
          f.String("access_token", s.AccessToken).String("root_path", s.RootPath);
        }))
      return e;
    Record = std::move(r);
  } else if (key == "google") {
    oldStorageGoogle r;
    if (Err e = readStorage(payload, "oldStorageGoogle", r, [](json::Fields& f, oldStorageGoogle& s) {
          f.String("project_id", s.ProjectID).String("bucket_name", s.Bucket).String("region", s.Region);
        }))
      return e;
    Record = std::move(r);
  } else if (key == "local") {
    oldStorageLocal r;
    if (Err e = readStorage(payload, "oldStorageLocal", r, [](json::Fields& f, oldStorageLocal& s) {
          f.String("url", s.StoreURL).String("local_path", s.LocalPath);
        }))
      return e;
    Record = std::move(r);
  }
  // An unknown key falls through every branch and succeeds with nothing held.
  return nullptr;
}

Result<std::shared_ptr<storage::Storage>> oldStorage::AsStorage() const {
  // An empty wrapper gives a null pointer and no error, which GetStorages turns into an empty
  // list.
  if (Empty()) return std::shared_ptr<storage::Storage>{};
  Converted c = std::visit(
      [](const auto& r) -> Converted {
        // This branch only lets the visitor compile for every alternative; Empty() has already
        // returned for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) {
          return {};
        } else {
          return convert(r);
        }
      },
      Record);
  auto s = std::make_shared<storage::Storage>();
  // A new random ID on each call, so converting the same record twice gives two different IDs.
  s->ID = Uuid::New();
  s->Name = std::string(c.name);
  s->Default = true;
  // A delay beyond the nanosecond range (about 292 years) cannot be held;
  // it saturates instead of overflowing.
  constexpr int64_t maxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  s->PurgeDelay = c.purgeDelay > maxMs    ? Duration(std::numeric_limits<int64_t>::max())
                  : c.purgeDelay < -maxMs ? Duration(std::numeric_limits<int64_t>::min())
                                          : Duration(c.purgeDelay) * 1'000'000;
  s->Provider = std::string(c.provider);
  // The configuration map moves out of the local Converted; name and provider are copied into
  // owned text because the views are not owned.
  s->Config = std::move(c.config);
  return s;
}

}  // namespace tarn::braelclient
