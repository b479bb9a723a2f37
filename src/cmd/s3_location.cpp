#include "cmd/s3_location.h"

#include <algorithm>
#include <cstdlib>

#include "cmd/root.h"
#include "cmd/utils.h"
#include "core/s3/client.h"

namespace tarn::cmd {

namespace {

// A variable that is set but empty counts as not set.
bool environmentSets(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// An option over the environment: given on the command line, or set in
// the configuration file while the environment does not set it.
bool optionWins(const Options& options, std::string_view flag, const std::string& value,
                std::initializer_list<const char*> variables) {
  if (value.empty()) return false;
  if (options.Given(flag)) return true;
  // Example: a region of "eu-west-1" from the configuration file, with AWS_REGION set, loses, so
  // the environment's region stays; the same value given as --s3-region wins.
  return std::none_of(variables.begin(), variables.end(), environmentSets);
}

Result<s3::Settings> settingsFor(const Options& options) {
  auto [settings, err] = s3::SettingsFromEnvironment();
  if (err) return err;
  if (optionWins(options, "s3-endpoint", options.S3Endpoint, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"})) {
    // Only an endpoint that takes effect is checked: a malformed one that the environment
    // overrides is never looked at.
    if (!options.S3Endpoint.starts_with("http://") && !options.S3Endpoint.starts_with("https://")) {
      return s3::errors::InvalidLocation.With(
          text::Sprintf("the S3 endpoint %q is not an http:// or https:// URL (--s3-endpoint)", options.S3Endpoint));
    }
    settings.endpoint = options.S3Endpoint;
  }
  if (optionWins(options, "s3-region", options.S3Region, {"AWS_REGION", "AWS_DEFAULT_REGION"})) {
    settings.region = options.S3Region;
  }
  settings.logger = Log.Child("s3", "client");
  return settings;
}

struct Target {
  std::unique_ptr<s3::Client> client;
  s3::Location location;
};

// The name is parsed before the settings are read, so a malformed name fails without touching the
// environment.
Result<Target> target(const Options& options, std::string_view where) {
  auto [location, lerr] = s3::ParseLocation(where);
  if (lerr) return lerr;
  auto [settings, serr] = settingsFor(options);
  if (serr) return serr;
  return Target{std::make_unique<s3::Client>(std::move(settings)), std::move(location)};
}

// A prefix of a bucket.
class S3Store final : public BackupStore {
 public:
  explicit S3Store(Target t) : client_(std::move(*t.client)), location_(std::move(t.location)) {}

  std::string Location() const override { return location_.String(); }
  std::string Where(std::string_view file) const override { return location_.String() + std::string(file); }

  Result<std::vector<StoredBackup>> Backups() const override {
    auto [objects, err] = client_.List(location_.bucket, location_.key);
    if (err) return err;
    std::vector<StoredBackup> out;
    for (const s3::ObjectInfo& o : objects) {
      // List is given location_.key as the prefix, so the file name is the rest of the key: for
      // the prefix "backups/", the key "backups/a.gz" gives "a.gz", and "backups/old/x" is skipped
      // below.
      const std::string_view file = std::string_view(o.key).substr(location_.key.size());
      // Objects "below" the prefix belong to other locations.
      if (file.find('/') != std::string_view::npos) continue;
      // Objects whose names are not backup names are left out of the list silently.
      auto name = ParseBackupName(file);
      if (name) out.push_back(StoredBackup{std::string(file), std::move(*name), o.size});
    }
    SortNewestFirst(out);
    return out;
  }

  Result<bool> Exists(std::string_view file) const override {
    auto [head, err] = client_.Head(location_.bucket, key(file));
    if (err) return err;
    return head.exists;
  }

  Err Remove(std::string_view file) override { return client_.Delete(location_.bucket, key(file)); }

  Err Write(std::string_view file, const std::function<Err(const ByteSink&)>& produce,
            std::atomic<bool>* complete) override {
    // `complete` is set only after Put succeeds, so a failed upload leaves it as the caller set
    // it.
    if (Err e = client_.Put(location_.bucket, key(file), produce)) return e;
    if (complete != nullptr) complete->store(true);
    return nullptr;
  }

  Err Read(std::string_view file, const ByteSink& sink) const override {
    return client_.Get(location_.bucket, key(file), sink);
  }

  // A bucket has no folders to make; a missing bucket fails the listing
  // and the upload with its own message.
  Err Prepare() override { return nullptr; }

 private:
  // Plain concatenation: the prefix "team/" and the file "b.gz" give the key "team/b.gz".
  std::string key(std::string_view file) const { return location_.key + std::string(file); }

  s3::Client client_;
  s3::Location location_;
};

}  // namespace

bool IsS3(std::string_view where) {
  return where.starts_with("s3://");
}

// The whole `where` after the bucket is the object key, with no backup naming applied.
Err WriteS3(const Options& options, std::string_view where, const std::function<Err(const ByteSink&)>& produce) {
  auto [t, err] = target(options, where);
  if (err) return err;
  return t.client->Put(t.location.bucket, t.location.key, produce);
}

Err ReadS3(const Options& options, std::string_view where, const ByteSink& sink) {
  auto [t, err] = target(options, where);
  if (err) return err;
  return t.client->Get(t.location.bucket, t.location.key, sink);
}

Result<bool> S3Exists(const Options& options, std::string_view where) {
  auto [t, err] = target(options, where);
  if (err) return err;
  auto [head, herr] = t.client->Head(t.location.bucket, t.location.key);
  if (herr) return herr;
  return head.exists;
}

Result<std::unique_ptr<BackupStore>> OpenS3Store(const Options& options, std::string_view where) {
  auto [t, err] = target(options, where);
  if (err) return err;
  return std::unique_ptr<BackupStore>(std::make_unique<S3Store>(std::move(t)));
}

}  // namespace tarn::cmd
