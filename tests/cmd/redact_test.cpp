// Which values a redacted backup hides, and how a redacted document is
// recognised.
#include "cmd/redact.h"

#include <gtest/gtest.h>

#include "notifier/emitter.h"
#include "notifier/emitter_pagerduty.h"

namespace tarn::cmd {
namespace {

TEST(Redact, SecretSettingNames) {
  for (const char* name :
       {"secretAccessKey", "account_key", "private_key", "privateKey", "clientSecret", "passphrase", "accessToken",
        "sasToken", "password", "api-key", "KEY", "connection_string", "credentials"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"accessKeyId", "private_key_id", "publicKeyId", "client_id", "bucket", "region", "url",
                           "local_path", "account", "container", "keyring_name"}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

TEST(Redact, RecognisedByItsMarkOrByAPlaceholder) {
  Config config;
  config.Proxy = "http://user:pw@proxy.example:3128";
  auto pager = std::make_shared<notifier::PagerDuty>();
  pager->RoutingKey = "R0KEY";
  config.Destinations.push_back(pager);
  auto storage = std::make_shared<storage::Storage>();
  storage->Config = std::map<std::string, std::string>{{"key", ""}, {"bucket", "b"}};
  config.Storages.push_back(storage);
  EXPECT_FALSE(IsRedacted(config));

  Config redacted = config;
  redacted.Destinations = {std::make_shared<notifier::PagerDuty>(*pager)};
  redacted.Storages = {std::make_shared<storage::Storage>(*storage)};
  Redact(redacted);
  EXPECT_TRUE(redacted.Redacted);
  EXPECT_EQ(redacted.Proxy, "http://proxy.example:3128");
  EXPECT_EQ(std::dynamic_pointer_cast<notifier::PagerDuty>(redacted.Destinations[0])->RoutingKey, "[REDACTED]");
  // An empty secret has nothing to hide; other settings stay.
  EXPECT_EQ(*redacted.Storages[0]->Config, (std::map<std::string, std::string>{{"key", ""}, {"bucket", "b"}}));
  // The original records are not touched.
  EXPECT_EQ(config.Proxy, "http://user:pw@proxy.example:3128");
  EXPECT_EQ(pager->RoutingKey, "R0KEY");

  // Without its mark, a placeholder still gives it away.
  redacted.Redacted = false;
  EXPECT_TRUE(IsRedacted(redacted));
}

}  // namespace
}  // namespace tarn::cmd
