// The older record forms of a Braelgate 2.x server and their conversion to
// the current records: a legacy Slack destination becomes a notifier `Slack`,
// each of six legacy storage kinds becomes a `Storage` with a provider key
// and a provider configuration map. Nothing is ever written in these forms.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/result.h"
#include "core/types/url.h"
#include "notifier/emitter.h"
#include "storage/storage.h"

namespace tarn::braelclient {

// A legacy Slack destination: "id", "topic", "URL", "channel" (the "type"
// member is not kept).
struct oldSlack {
  std::string ID;
  std::string Topic;
  // Missing or null gives none; an empty text gives an empty URL.
  std::optional<Url> URL;
  std::string Channel;

  // Fails with "error.json.unmarshal" caused by the decoding or URL parsing
  // failure; the record is unchanged then.
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);
};

// One legacy destination; holds nothing when its type is not converted.
struct oldEmitter {
  std::optional<oldSlack> Slack;

  // - not an object, or a "type" that is not a text: "error.json.unmarshal"
  //   caused by the decoding error;
  // - an empty or missing type: "error.argument.missing" (what "type");
  // - "slack" (exactly, case matters): reads the whole object as an oldSlack;
  // - any other type: no error, holds nothing.
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);
};

// The current destinations of a legacy list: one Slack per wrapper holding
// one, in order; the others are skipped.
std::vector<notifier::EmitterPtr> convertEmitters(const std::vector<oldEmitter>& list);

// The legacy storage kinds. Every kind starts with "purge_delay", an integer
// count of milliseconds.
struct oldStorageAWS {
  int64_t PurgeDelay = 0;
  std::string AccessKeyID;      // "access_key_id"
  std::string SecretAccessKey;  // "secret_access_key"
  std::string Region;           // "region"
  std::string Bucket;           // "bucket_name"
};
struct oldStorageAzure {
  int64_t PurgeDelay = 0;
  std::string Account;     // "account"
  std::string AccountKey;  // "account_key"
  std::string Container;   // "container"
};
struct oldStorageBox {
  int64_t PurgeDelay = 0;
  std::string ClientID;      // "client_id"
  std::string ClientSecret;  // "client_secret"
  std::string PublicKeyID;   // "public_key_id"
  std::string PrivateKey;    // "private_key"
  std::string Passphrase;    // "passphrase"
  std::string EnterpriseID;  // "enterprise_id"
};
struct oldStorageDropbox {
  int64_t PurgeDelay = 0;
  std::string AccessToken;  // "access_token"
  std::string RootPath;     // "root_path" (no current counterpart)
};
struct oldStorageGoogle {
  int64_t PurgeDelay = 0;
  std::string ProjectID;  // "project_id"
  std::string Bucket;     // "bucket_name"
  std::string Region;     // "region"
};
struct oldStorageLocal {
  int64_t PurgeDelay = 0;
  std::string StoreURL;   // "url"
  std::string LocalPath;  // "local_path"
};

// The display name of Box storages.
inline constexpr std::string_view kBoxStorageName = "Box";

// One legacy storage; holds nothing when its type key is not known.
struct oldStorage {
  std::variant<std::monostate, oldStorageAWS, oldStorageAzure, oldStorageBox, oldStorageDropbox, oldStorageGoogle,
               oldStorageLocal>
      Record;

  // Type keys, after lower-casing: "aws" and "s3", "azure", "box",
  // "dropbox", "google", "local".
  // - a "type" that cannot be decoded: the decoder's error unchanged;
  // - an empty or missing type: "error.argument.missing" (what "type");
  // - an unknown type key: no error, holds nothing;
  // - a record that does not decode: "error.json.unmarshal" caused by the
  //   decoding error.
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);

  bool Empty() const { return std::holds_alternative<std::monostate>(Record); }

  // The current record with a new random ID, Default set and the provider's
  // configuration keys; none when the wrapper holds nothing. Never fails.
  Result<std::shared_ptr<storage::Storage>> AsStorage() const;
};

}  // namespace tarn::braelclient
