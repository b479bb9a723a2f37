// s3:// locations, key encoding and the settings read from the environment.
#include <gtest/gtest.h>

#include <string>

#include "core/s3/client.h"
#include "support/env_guard.h"

namespace tarn::s3 {
namespace {

using testing::EnvGuard;

TEST(S3Location, ParsesBucketAndKey) {
  // A bucket with no key or only a slash gives an empty key; a key is kept as written, so "%41"
  // stays undecoded and '+' stays literal.
  const struct {
    const char* uri;
    const char* bucket;
    const char* key;
  } cases[] = {
      {"s3://backups/config.json", "backups", "config.json"},
      {"s3://backups", "backups", ""},
      {"s3://backups/", "backups", ""},
      {"s3://my.bucket-1/daily/", "my.bucket-1", "daily/"},
      {"s3://abc/a b/c+d/%41", "abc", "a b/c+d/%41"},
      {"s3://abc/caf\xC3\xA9", "abc", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto [at, err] = ParseLocation(c.uri);
    ASSERT_FALSE(err) << c.uri << ": " << err->Text();
    EXPECT_EQ(at.bucket, c.bucket) << c.uri;
    EXPECT_EQ(at.key, c.key) << c.uri;
  }
  EXPECT_EQ((Location{"b12", "x/y"}).String(), "s3://b12/x/y");
}

TEST(S3Location, RefusesBadLocations) {
  const char* cases[] = {
      "backups/config.json",  // no scheme
      "https://backups/x",    // another scheme
      "s3:///key",            // no bucket
      "s3://ab/x",            // too short
      "s3://Backups/x",       // upper case
      "s3://back_ups/x",      // underscore
      "s3://-backups/x",      // starts with '-'
      "s3://backups./x",      // ends with '.'
      "s3://back..ups/x",     // two dots
      "s3://192.168.1.10/x",  // an IP address
      "s3://xn--backups/x",   // reserved prefix
      "s3://abc/\xC3(",       // a key that is not UTF-8
  };
  // Every case must be refused as InvalidLocation with one-line text.
  for (const char* uri : cases) {
    auto r = ParseLocation(uri);
    ASSERT_TRUE(r.err) << uri;
    EXPECT_TRUE(Is(r.err, errors::InvalidLocation)) << uri;
    EXPECT_EQ(r.err->Text().find('\n'), std::string::npos) << r.err->Text();
  }
  // Limits: a 1025-byte key and a 64-character bucket name are both refused.
  EXPECT_TRUE(ParseLocation("s3://abc/" + std::string(1025, 'k')).err);
  EXPECT_TRUE(ParseLocation("s3://" + std::string(64, 'b') + "/k").err);
}

TEST(S3Location, EncodesKeysAsS3SignsThem) {
  const struct {
    const char* key;
    const char* encoded;
  } cases[] = {
      {"plain/key-1_2.3~4", "plain/key-1_2.3~4"},
      {"a b", "a%20b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"50%", "50%25"},
      {"dir/", "dir/"},
      {"q?x#y", "q%3Fx%23y"},
  };
  // Letters, digits, '-', '_', '.', '~' and '/' stay; every other byte, '%' included, becomes %XX
  // in upper-case hex, one per UTF-8 byte.
  for (const auto& c : cases) EXPECT_EQ(EncodeKey(c.key), c.encoded) << c.key;
}

TEST(S3Settings, ReadsTheEnvironment) {
  // Each variable the reader consults is set or cleared here (nullptr clears it), so the
  // surrounding environment cannot change the results.
  EnvGuard id("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  EnvGuard secret("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI");
  EnvGuard token("AWS_SESSION_TOKEN", nullptr);
  EnvGuard region("AWS_REGION", nullptr);
  EnvGuard defaultRegion("AWS_DEFAULT_REGION", nullptr);
  EnvGuard endpointS3("AWS_ENDPOINT_URL_S3", nullptr);
  EnvGuard endpoint("AWS_ENDPOINT_URL", nullptr);
  EnvGuard ca("AWS_CA_BUNDLE", nullptr);

  auto [s, err] = SettingsFromEnvironment();
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(s.accessKeyID, "AKIDEXAMPLE");
  EXPECT_EQ(s.secretAccessKey, "wJalrXUtnFEMI");
  // With neither region variable set, the region defaults to us-east-1.
  EXPECT_EQ(s.region, "us-east-1");
  EXPECT_EQ(s.endpoint, "");
  // AWS itself: virtual-hosted addressing.
  EXPECT_EQ(Client(s).URL("bk1", "a b/c"), "https://bk1.s3.us-east-1.amazonaws.com/a%20b/c");

  {
    EnvGuard r2("AWS_DEFAULT_REGION", "eu-west-3");
    EXPECT_EQ(SettingsFromEnvironment().value.region, "eu-west-3");
    // AWS_REGION wins over AWS_DEFAULT_REGION once both are set.
    EnvGuard r1("AWS_REGION", "eu-central-1");
    EXPECT_EQ(SettingsFromEnvironment().value.region, "eu-central-1");
  }
  {
    // A custom endpoint: path-style addressing.
    EnvGuard e2("AWS_ENDPOINT_URL", "http://127.0.0.1:9000/");
    auto general = SettingsFromEnvironment().value;
    // The endpoint's trailing slash is dropped, the bucket leads the path, and the third argument
    // becomes the query string.
    EXPECT_EQ(Client(general).URL("bk1", "k+1", "uploads="), "http://127.0.0.1:9000/bk1/k%2B1?uploads=");
    // An empty key gives the bucket's path alone, with no trailing slash.
    EXPECT_EQ(Client(general).URL("bk1", ""), "http://127.0.0.1:9000/bk1");
    // AWS_ENDPOINT_URL_S3 takes precedence over AWS_ENDPOINT_URL.
    EnvGuard e1("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9001");
    EnvGuard bundle("AWS_CA_BUNDLE", "/etc/ca.pem");
    auto specific = SettingsFromEnvironment().value;
    EXPECT_EQ(specific.endpoint, "http://127.0.0.1:9001");
    EXPECT_EQ(specific.caBundle, "/etc/ca.pem");
  }
  {
    // An endpoint without a scheme is refused.
    EnvGuard bad("AWS_ENDPOINT_URL", "127.0.0.1:9000");
    EXPECT_TRUE(SettingsFromEnvironment().err);
  }
}

TEST(S3Settings, MissingCredentialsAreNamed) {
  EnvGuard id("AWS_ACCESS_KEY_ID", nullptr);
  EnvGuard secret("AWS_SECRET_ACCESS_KEY", nullptr);
  auto r = SettingsFromEnvironment();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, errors::CredentialsMissing));
  EXPECT_EQ(r.err->Text(), "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  EnvGuard id2("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  r = SettingsFromEnvironment();
  ASSERT_TRUE(r.err);
  // The message lists only the variables still missing.
  EXPECT_EQ(r.err->Text(), "no S3 credentials: set AWS_SECRET_ACCESS_KEY");
}

}  // namespace
}  // namespace tarn::s3
