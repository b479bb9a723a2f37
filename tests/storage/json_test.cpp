#include <gtest/gtest.h>

#include "core/errors/errors.h"
#include "storage/storage.h"

namespace tarn::storage {
namespace {

constexpr std::string_view kProxyObject =
    R"({"Scheme":"http","Opaque":"","User":null,"Host":"127.0.0.1:3128","Path":"","RawPath":"","OmitHost":false,)"
    R"("ForceQuery":false,"RawQuery":"","Fragment":"","RawFragment":""})";

Storage sample() {
  Storage s;
  s.ID = Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value;
  s.Name = "Media <primary> & co";
  s.Default = true;
  s.Proxy = Url::Parse("http://127.0.0.1:3128").value;
  s.PurgeDelay = Duration(90'000'000'000);
  s.Provider = "aws";
  s.Config = std::map<std::string, std::string>{{"region", "eu-west-1"}, {"bucket", "media"}};
  return s;
}

std::string marshal(const Storage& s) {
  auto [text, err] = s.MarshalJSON();
  EXPECT_EQ(err, nullptr);
  return text;
}

TEST(StorageJSON, WritesMembersInOrderAndReadsBackTheSame) {
  Storage s = sample();
  std::string expected = std::string(R"({"name":"Media \u003cprimary\u003e \u0026 co","default":true,"proxy":)") +
                         std::string(kProxyObject) +
                         R"(,"provider":"aws","config":{"bucket":"media","region":"eu-west-1"},"type":"storage",)"
                         R"("id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","purgeDelay":90000})";
  EXPECT_EQ(marshal(s), expected);

  Storage back;
  ASSERT_EQ(back.UnmarshalJSON(expected), nullptr);
  EXPECT_EQ(back.ID, s.ID);
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_TRUE(back.Default);
  ASSERT_TRUE(back.Proxy.has_value());
  EXPECT_EQ(back.Proxy->String(), "http://127.0.0.1:3128");
  EXPECT_EQ(back.PurgeDelay, s.PurgeDelay);
  EXPECT_EQ(back.Provider, "aws");
  EXPECT_EQ(back.Config, s.Config);
  EXPECT_EQ(marshal(back), expected);
}

TEST(StorageJSON, OmissionsAndEmptyValues) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> config;
    const char* configText;
  };
  for (const Case& c : {Case{"absent config", std::nullopt, "null"},
                        Case{"empty config", std::map<std::string, std::string>{}, "{}"}}) {
    SCOPED_TRACE(c.name);
    Storage s;
    s.ID = Uuid::Parse("00000000-0000-4000-8000-000000000001").value;
    s.Config = c.config;
    std::string text = marshal(s);
    EXPECT_EQ(text, std::string(R"({"name":"","default":false,"provider":"","config":)") + c.configText +
                        R"(,"type":"storage","id":"00000000-0000-4000-8000-000000000001","purgeDelay":0})");
    Storage back;
    ASSERT_EQ(back.UnmarshalJSON(text), nullptr);
    EXPECT_EQ(back.Config, c.config);
    EXPECT_FALSE(back.Proxy.has_value());
  }
  // A missing "config" and "config":null both read as no map.
  for (const char* payload : {R"({"name":"x"})", R"({"name":"x","config":null})"}) {
    Storage back;
    back.Config = std::map<std::string, std::string>{{"a", "b"}};
    ASSERT_EQ(back.UnmarshalJSON(payload), nullptr);
    EXPECT_FALSE(back.Config.has_value()) << payload;
  }
}

TEST(StorageJSON, PurgeDelayForms) {
  struct Case {
    const char* member;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(300'000'000'000)},  // zero becomes five minutes
      {"300000", Duration(300'000'000'000)},
      {R"("PT10M")", Duration(600'000'000'000)},
      {R"("90s")", Duration(90'000'000'000)},
      {"1.5", Duration(1'500'000)},
      {R"("1h30m")", Duration(5'400'000'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    Storage s;
    ASSERT_EQ(s.UnmarshalJSON(std::string(R"({"name":"x","purgeDelay":)") + c.member + "}"), nullptr);
    EXPECT_EQ(s.PurgeDelay, c.want);
  }
  // Absent reads as zero, then takes the default.
  Storage absent;
  ASSERT_EQ(absent.UnmarshalJSON(R"({"name":"x"})"), nullptr);
  EXPECT_EQ(absent.PurgeDelay, kDefaultPurgeDelay);
  // Written as whole milliseconds, truncated.
  Storage s;
  s.PurgeDelay = Duration(1'500'000);
  EXPECT_NE(marshal(s).find(R"("purgeDelay":1})"), std::string::npos);
  s.PurgeDelay = Duration(-2'700'000);
  EXPECT_NE(marshal(s).find(R"("purgeDelay":-2})"), std::string::npos);
}

TEST(StorageJSON, ParseFailuresLeaveTheRecordUnchanged) {
  const char* payloads[] = {
      R"({"name":)",                           // bad JSON
      R"({"name":"x","purgeDelay":true})",     // unreadable delay
      R"({"name":"x","purgeDelay":null})",     // null is no duration either
      R"({"name":"x","purgeDelay":"soon"})",   // neither text form
      R"({"name":"x","proxy":"http://h:1"})",  // proxy must be an object
      R"({"name":5})",                         // wrong member kind
      R"({"name":"x","config":{"a":1}})",      // config values are texts
      R"({"name":"x","default":"yes"})",       // flag as text
      R"([{"name":"x"}])",                     // not an object
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    Storage s = sample();
    s.Logger = log::Logger::Discard("t");
    const std::string before = marshal(s);
    Err err = s.UnmarshalJSON(payload);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(Is(err, errors::JSONUnmarshal));
    auto top = As<Error>(err);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->id, "error.json.unmarshal");
    EXPECT_NE(top->cause, nullptr);
    EXPECT_EQ(marshal(s), before);
  }
  Storage s;
  EXPECT_NE(s.UnmarshalJSON(R"({"purgeDelay":true})")->Text().find("Invalid Duration"), std::string::npos);
}

TEST(StorageJSON, Identifiers) {
  // Missing or empty: a new random identifier on every read.
  for (const char* payload : {R"({"name":"x"})", R"({"name":"x","id":""})"}) {
    Storage a, b;
    ASSERT_EQ(a.UnmarshalJSON(payload), nullptr);
    ASSERT_EQ(b.UnmarshalJSON(payload), nullptr);
    EXPECT_FALSE(a.ID.IsNil());
    EXPECT_EQ(a.ID.Version(), 4);
    EXPECT_NE(a.ID, b.ID);
  }
  // Every standard text form reads; the canonical lower-case form is written.
  for (const char* id : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                         "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"}) {
    SCOPED_TRACE(id);
    Storage s;
    ASSERT_EQ(s.UnmarshalJSON(std::string(R"({"id":")") + id + R"("})"), nullptr);
    EXPECT_NE(marshal(s).find(R"("id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8")"), std::string::npos);
  }
}

TEST(StorageJSON, InvalidIdentifierKeepsTheConfigurationAndNamesTheCause) {
  Storage s;
  Err err = s.UnmarshalJSON(R"({"name":"kept","provider":"gcs","purgeDelay":60000,"id":"not-a-uuid"})");
  ASSERT_NE(err, nullptr);
  auto top = As<Error>(err);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->id, "error.json.unmarshal");
  auto invalid = std::dynamic_pointer_cast<const Error>(top->cause);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->id, "error.argument.invalid");
  EXPECT_EQ(invalid->what, "id");
  EXPECT_EQ(std::get<std::string>(invalid->value), "not-a-uuid");
  ASSERT_NE(invalid->cause, nullptr);  // the UUID parser's failure
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.Provider, "gcs");
  // The delay is read but its default is not applied on this path.
  EXPECT_EQ(s.PurgeDelay, Duration(60'000'000'000));
}

TEST(StorageJSON, TypeIsNeverComparedAndMemberNamesIgnoreCase) {
  Storage s;
  ASSERT_EQ(s.UnmarshalJSON(R"({"type":"slack","name":"x"})"), nullptr);
  EXPECT_EQ(s.Name, "x");
  EXPECT_NE(marshal(s).find(R"("type":"storage")"), std::string::npos);

  Storage c;
  ASSERT_EQ(c.UnmarshalJSON(R"({"NAME":"upper","Provider":"p","PURGEDELAY":2000,"Default":true,"unknown":[1,2]})"),
            nullptr);
  EXPECT_EQ(c.Name, "upper");
  EXPECT_EQ(c.Provider, "p");
  EXPECT_EQ(c.PurgeDelay, Duration(2'000'000'000));
  EXPECT_TRUE(c.Default);
}

TEST(StorageJSON, ProxyUserInformationIsNeverWritten) {
  Storage s;
  s.Proxy = Url::Parse("http://alice:secret@127.0.0.1:3128").value;
  std::string text = marshal(s);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find(R"("User":{})"), std::string::npos);

  Storage back;
  ASSERT_EQ(back.UnmarshalJSON(text), nullptr);
  ASSERT_TRUE(back.Proxy && back.Proxy->User);
  EXPECT_EQ(back.Proxy->User->username, "");
  EXPECT_EQ(back.Proxy->User->password, "");
  EXPECT_EQ(back.Proxy->String(), "http://@127.0.0.1:3128");
}

struct NullUploader : Uploader {
  Result<std::optional<Url>> Upload(const Context&, const Content&, const std::string&, io::Reader&) override {
    return std::optional<Url>();
  }
};
struct NullPurger : Purger {
  Result<int64_t> MarkPurgeableIn(const Context&, const std::string&, Duration) override { return int64_t{0}; }
  Result<int64_t> Purge(const Context&) override { return int64_t{0}; }
  Err PurgeAll(const Context&) override { return nullptr; }
};

TEST(StorageJSON, ReadingDropsProviderObjectsAndKeepsTheLogger) {
  Storage s;
  s.Uploader = std::make_shared<NullUploader>();
  s.Purger = std::make_shared<NullPurger>();
  s.Logger = log::Logger::Discard("kept");
  ASSERT_EQ(s.UnmarshalJSON(R"({"name":"x"})"), nullptr);
  EXPECT_EQ(s.Uploader, nullptr);
  EXPECT_EQ(s.Purger, nullptr);
  EXPECT_TRUE(static_cast<bool>(s.Logger));
}

}  // namespace
}  // namespace tarn::storage
