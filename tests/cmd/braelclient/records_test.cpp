// The legacy destination and storage forms and their conversion to the
// current records.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "cmd/braelclient/records.h"
#include "notifier/emitter_slack.h"

namespace tarn::braelclient {
namespace {

using ConfigMap = std::map<std::string, std::string>;

// Parses the legacy JSON, then converts it. Each failure marks the test failed, with the parse
// error's text when there is one, but the result is still returned and may be null.
std::shared_ptr<storage::Storage> convertStorage(std::string_view json) {
  oldStorage old;
  Err err = old.UnmarshalJSON(json);
  EXPECT_FALSE(err) << (err ? err->Text() : "");
  auto [s, cerr] = old.AsStorage();
  EXPECT_FALSE(cerr);
  return s;
}

struct StorageCase {
  const char* json;
  const char* provider;
  const char* name;
  // purgeDelayMs is the JSON value in milliseconds; the expected Duration is derived from it in
  // nanoseconds.
  int64_t purgeDelayMs;
  ConfigMap config;
};

// Type strings match without regard to case, and aliases meet: "S3" and "aws" give the same
// provider, "LOCAL" gives "local". A member left out of the JSON becomes an empty string in
// Config. A missing purge_delay becomes 0. Members with no mapping, such as root_path, are
// dropped. Some providers rename keys to camelCase while others keep them as sent, and one adds a
// fixed "storage_class" of "regional".
TEST(LegacyStorage, EachKindConvertsToItsProviderKeys) {
  const StorageCase cases[] = {
      {R"({"type":"S3","purge_delay":86400000,"access_key_id":"AK","secret_access_key":"SK","region":"eu-west-1","bucket_name":"bk"})",
       "aws",
       "Amazon AWS S3 Storage",
       86400000,
       {{"accessKeyId", "AK"}, {"secretAccessKey", "SK"}, {"region", "eu-west-1"}, {"bucket", "bk"}}},
      {R"({"type":"aws","purge_delay":1,"bucket_name":"b2"})",
       "aws",
       "Amazon AWS S3 Storage",
       1,
       {{"accessKeyId", ""}, {"secretAccessKey", ""}, {"region", ""}, {"bucket", "b2"}}},
      {R"({"type":"Azure","purge_delay":5,"account":"acc","account_key":"key","container":"c"})",
       "azure",
       "Microsoft Azure",
       5,
       {{"account", "acc"}, {"account_key", "key"}, {"container", "c"}}},
      {R"({"type":"box","client_id":"ci","client_secret":"cs","public_key_id":"pk","private_key":"-----BEGIN-----","passphrase":"pp","enterprise_id":"e"})",
       "box",
       "Box",
       0,
       {{"clientId", "ci"},
        {"clientSecret", "cs"},
        {"publicKeyId", "pk"},
        {"privateKey", "-----BEGIN-----"},
        {"passphrase", "pp"},
        {"enterpriseId", "e"}}},
      {R"({"type":"dropbox","purge_delay":2,"access_token":"tok","root_path":"/x"})",
       "dropbox",
       "Dropbox",
       2,
       {{"accessToken", "tok"}}},
      {R"({"type":"google","project_id":"p","bucket_name":"b","region":"eu"})",
       "google",
       "Google",
       0,
       {{"storage_class", "regional"},
        {"private_key_id", ""},
        {"private_key", ""},
        {"client_id", ""},
        {"client_email", ""},
        {"project_id", "p"},
        {"region", "eu"},
        {"bucket_name", "b"}}},
      {R"({"type":"LOCAL","purge_delay":1000,"url":"u","local_path":"p"})",
       "local",
       "Local",
       1000,
       {{"url", "u"}, {"local_path", "p"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = convertStorage(c.json);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Provider, c.provider);
    EXPECT_EQ(s->Name, c.name);
    EXPECT_TRUE(s->Default);
    EXPECT_FALSE(s->Proxy);
    // Milliseconds times 1,000,000 gives nanoseconds: 86400000 ms becomes 86,400,000,000,000 ns,
    // which is one day.
    EXPECT_EQ(s->PurgeDelay, Duration(c.purgeDelayMs * 1'000'000));
    ASSERT_TRUE(s->Config);
    // Config is compared as a whole map, so an extra or missing key fails the case.
    EXPECT_EQ(*s->Config, c.config);
    // Every converted storage gets a random version-4 UUID.
    EXPECT_EQ(s->ID.Version(), 4);
  }
}

// Delays past the nanosecond range (found by fuzz_legacy_records: the
// multiplication overflowed) saturate; the largest that fits converts exactly.
TEST(LegacyStorage, PurgeDelayBeyondTheDurationRangeSaturates) {
  // INT64_MAX / 1,000,000 truncates to 9223372036854, the largest millisecond count whose
  // nanosecond value still fits in int64. One more must clamp to INT64_MAX. The negative extreme
  // clamps to INT64_MIN, and -maxMs converts exactly.
  constexpr int64_t maxMs = INT64_MAX / 1'000'000;
  const struct {
    std::string purgeDelay;
    Duration want;
  } cases[] = {
      {"8640000086400000", Duration(INT64_MAX)},
      {"9223372036854775807", Duration(INT64_MAX)},
      {"-9223372036854775808", Duration(INT64_MIN)},
      {std::to_string(maxMs + 1), Duration(INT64_MAX)},
      {std::to_string(maxMs), Duration(maxMs * 1'000'000)},
      {std::to_string(-maxMs), Duration(-maxMs * 1'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purgeDelay);
    // Only type and purge_delay are given, so every other member takes its default.
    auto s = convertStorage(R"({"type":"S3","purge_delay":)" + c.purgeDelay + "}");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->PurgeDelay, c.want);
  }
}

// The identifier is made when AsStorage is called, not when the JSON is parsed. Two conversions of
// the same parsed value must differ, and neither may be nil.
TEST(LegacyStorage, EachConversionGetsANewIdentifier) {
  oldStorage old;
  ASSERT_FALSE(old.UnmarshalJSON(R"({"type":"local","url":"u"})"));
  auto a = old.AsStorage().value;
  auto b = old.AsStorage().value;
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  EXPECT_FALSE(a->ID.IsNil());
}

// An unknown type parses without error but leaves the wrapper empty. AsStorage then returns a null
// storage and no error, which is how unknown kinds are skipped. A missing or empty type is instead
// an ArgumentMissing error with fixed text.
TEST(LegacyStorage, UnknownAndMissingTypes) {
  oldStorage unknown;
  EXPECT_FALSE(unknown.UnmarshalJSON(R"({"type":"ftp","purge_delay":5})"));
  EXPECT_TRUE(unknown.Empty());
  auto [none, err] = unknown.AsStorage();
  EXPECT_FALSE(err);
  EXPECT_FALSE(none);

  for (const char* json : {R"({"purge_delay":5})", R"({"type":""})"}) {
    SCOPED_TRACE(json);
    oldStorage missing;
    Err e = missing.UnmarshalJSON(json);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text(), "Argument type is missing");
    EXPECT_TRUE(Is(e, errors::ArgumentMissing));
    EXPECT_TRUE(missing.Empty());
  }
}

TEST(LegacyStorage, DecodingFailures) {
  // A type that cannot be decoded comes back as the decoder's own error.
  for (const char* json : {R"({"type":5})", "[]", "not json"}) {
    SCOPED_TRACE(json);
    oldStorage s;
    Err e = s.UnmarshalJSON(json);
    ASSERT_TRUE(e);
    EXPECT_FALSE(Is(e, errors::JSONUnmarshal));
  }
  // A known kind whose members do not decode is an unmarshal error caused
  // by the decoding failure, and the wrapper holds nothing.
  for (const char* json : {R"({"type":"local","purge_delay":"soon"})", R"({"type":"aws","bucket_name":7})",
                           R"({"type":"box","purge_delay":1.5})"}) {
    SCOPED_TRACE(json);
    oldStorage s;
    Err e = s.UnmarshalJSON(json);
    ASSERT_TRUE(e);
    EXPECT_TRUE(Is(e, errors::JSONUnmarshal));
    ASSERT_TRUE(e->Unwrap());
    EXPECT_TRUE(s.Empty());
  }
}

// Only the exact type "slack" becomes an emitter. A missing topic reads as "" and a missing URL as
// null. A URL with a query string keeps every character.
TEST(LegacyDestination, SlackIsReadAndOtherTypesAreSkipped) {
  std::vector<oldEmitter> list(4);
  ASSERT_FALSE(list[0].UnmarshalJSON(R"({"type":"slack","id":"1","channel":"#ops"})"));
  ASSERT_FALSE(list[1].UnmarshalJSON(R"({"type":"email","id":"2"})"));
  // The destination key is compared as sent: "Slack" is another type.
  ASSERT_FALSE(list[2].UnmarshalJSON(R"({"type":"Slack","id":"3","channel":"#x"})"));
  ASSERT_FALSE(list[3].UnmarshalJSON(
      R"({"type":"slack","id":"4","topic":"alerts","URL":"https://hooks.example/T/B?a=1&b=2","channel":"#dev"})"));

  auto emitters = convertEmitters(list);
  ASSERT_EQ(emitters.size(), 2u);
  auto first = std::dynamic_pointer_cast<notifier::Slack>(emitters[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "1");
  EXPECT_EQ(first->Channel, "#ops");
  EXPECT_EQ(first->Topic, "");
  EXPECT_FALSE(first->URL);

  auto second = std::dynamic_pointer_cast<notifier::Slack>(emitters[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, "4");
  EXPECT_EQ(second->Topic, "alerts");
  ASSERT_TRUE(second->URL);
  EXPECT_EQ(second->URL->String(), "https://hooks.example/T/B?a=1&b=2");
  EXPECT_EQ(second->Channel, "#dev");

  // An empty input list gives an empty output list.
  EXPECT_TRUE(convertEmitters({}).empty());
}

// A null URL leaves the pointer unset, while "" gives a URL object whose text is empty, so the two
// forms stay distinct.
TEST(LegacyDestination, UrlForms) {
  oldEmitter nullURL, emptyURL;
  ASSERT_FALSE(nullURL.UnmarshalJSON(R"({"type":"slack","URL":null})"));
  ASSERT_TRUE(nullURL.Slack);
  EXPECT_FALSE(nullURL.Slack->URL);
  ASSERT_FALSE(emptyURL.UnmarshalJSON(R"({"type":"slack","URL":""})"));
  ASSERT_TRUE(emptyURL.Slack && emptyURL.Slack->URL);
  EXPECT_EQ(emptyURL.Slack->URL->String(), "");
}

// id is the identifier of the outermost error. Decoding failures, including a URL that does not
// parse, must keep a cause. A missing type must carry the fixed argument message. In every case
// the Slack member stays unset.
TEST(LegacyDestination, Failures) {
  struct Case {
    const char* json;
    const char* id;  // ID of the outer error
  };
  const Case cases[] = {
      {R"({"id":"1"})", "error.argument.missing"},
      {R"({"type":""})", "error.argument.missing"},
      {R"({"type":7})", "error.json.unmarshal"},
      {"[1]", "error.json.unmarshal"},
      {"{", "error.json.unmarshal"},
      {R"({"type":"slack","channel":5})", "error.json.unmarshal"},
      {R"({"type":"slack","URL":"http://bad host/x"})", "error.json.unmarshal"},
      {R"({"type":"slack","URL":42})", "error.json.unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    oldEmitter e;
    Err err = e.UnmarshalJSON(c.json);
    ASSERT_TRUE(err);
    // The cast to const Error gives access to the id field, which the general error interface does
    // not expose.
    auto top = std::dynamic_pointer_cast<const Error>(err);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->id, c.id);
    if (top->id == "error.json.unmarshal") {
      EXPECT_TRUE(err->Unwrap());
    } else {
      EXPECT_EQ(err->Text(), "Argument type is missing");
    }
    EXPECT_FALSE(e.Slack);
  }
}

}  // namespace
}  // namespace tarn::braelclient
