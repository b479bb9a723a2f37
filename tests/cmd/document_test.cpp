#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/config.h"
#include "core/json/reader.h"
#include "notifier/emitter.h"
#include "notifier/emitter_discord.h"
#include "notifier/emitter_pagerduty.h"
#include "notifier/emitter_skyloom.h"
#include "notifier/emitter_slack.h"
#include "support/record_readers.h"
#include "support/records.h"

using tarn::cmd::Config;
using tarn::testing::Chain;

namespace {

class Document : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(tarn::notifier::Init()); }
};

const char kKey[] = R"(-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n)";

std::string Credentials(const std::string& email) {
  std::string at = email;
  at.replace(at.find('@'), 1, "%40");
  return R"({"type":"service_account","project_id":"proj","client_id":"1177","client_email":")" + email +
         R"(","private_key_id":"kid","private_key":")" + kKey +
         R"(","client_x509_cert_url":"https://www.googleapis.com/robot/v1/metadata/x509/)" + at +
         R"(","auth_uri":"https://accounts.google.com/o/oauth2/auth",)"
         R"("auth_provider_x509_cert_url":"https://www.googleapis.com/oauth2/v1/certs",)"
         R"("token_uri":"https://oauth2.googleapis.com/token"})";
}

// A document holding every kind of record, written as the writer writes it.
std::string FullDocument() {
  return R"({"backupDate":"2022-10-31T08:35:38.123456Z","overwrite":false,"proxy":"http://proxy.local:3128",)"
         R"("storages":[)"
         R"({"name":"main","default":true,"proxy":{"Scheme":"http","Opaque":"","User":{},"Host":"proxy.local:3128",)"
         R"("Path":"","RawPath":"","OmitHost":false,"ForceQuery":false,"RawQuery":"","Fragment":"","RawFragment":""},)"
         R"("provider":"s3","config":{"bucket":"media","region":"eu-west-1"},"type":"storage",)"
         R"("id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","purgeDelay":300000},)"
         R"({"name":"Box","default":false,"provider":"box","config":null,"type":"storage",)"
         R"("id":"9a1d3c52-0d6e-4f0a-8d4c-2b8f0e6f7a11","purgeDelay":90000}],)"
         R"("tenants":[{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Acme \u0026 Co",)"
         R"("messaging":{"limit":1e3,"price":1.50,"big":123456789012345678901234567890,"tiny":-0.0E-7},)"
         R"("contact":[{"mail":"ops@acme.test"}],)"
         R"("commander":{"type":"commander","id":"0f8fad5b-d9cb-469f-a165-70867728950e","credentials":)" +
         Credentials("tenant@proj.iam.gserviceaccount.com") +
         R"(,"dialogflow":{"location":"eu","language":"fr","environmentId":"prod","userId":"u7"}},)"
         R"("auth":{"type":"basic","username":"acme","password":"pw"}},)"
         R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"Bare","messaging":null,"contact":null,)"
         R"("auth":{"type":"none"}}],)"
         R"("defaultCommander":{"type":"commander","id":"00000000-0000-0000-0000-000000000000","credentials":)" +
         Credentials("bot@proj.iam.gserviceaccount.com") +
         R"(,"dialogflow":{"location":"us","language":"en-US","environmentId":"draft"}},)"
         R"("destinations":[)"
         R"({"type":"slack","URL":"https://hooks.slack.test/services/T0/B0?a=1\u0026b=\u003cx\u003e","id":"s1",)"
         R"("topic":"default","channel":"#alerts"},)"
         R"({"type":"discord","URL":"https://discord.test/api/webhooks/1/abc","id":"d1","topic":"ops"},)"
         R"({"type":"pagerduty","id":"p1","topic":"default","routingKey":"R0123"},)"
         R"({"type":"skyloom","id":"k1","topic":"default","URL":null}]})";
}

std::vector<std::string> TopLevelKeys(const std::string& text) {
  std::vector<std::string> keys;
  auto [v, err] = tarn::json::Parse(text);
  EXPECT_FALSE(err);
  v.ForEachMember([&](const std::string& name, const tarn::json::Value&) {
    keys.push_back(name);
    return true;
  });
  return keys;
}

}  // namespace

TEST_F(Document, EveryKindOfRecordRoundTripsByteForByte) {
  const std::string text = FullDocument();
  Config c;
  tarn::Err err = c.UnmarshalJSON(text);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(c.BackupDate.RFC3339Nano(), "2022-10-31T08:35:38.123456Z");
  EXPECT_EQ(c.Proxy, "http://proxy.local:3128");
  ASSERT_EQ(c.Storages.size(), 2u);
  ASSERT_EQ(c.Tenants.size(), 2u);
  EXPECT_EQ(c.Tenants[0]->Messaging,
            R"({"limit":1e3,"price":1.50,"big":123456789012345678901234567890,"tiny":-0.0E-7})");
  ASSERT_TRUE(c.Commander);
  ASSERT_EQ(c.Destinations.size(), 4u);
  EXPECT_EQ(c.Destinations[0]->GetType(), "slack");
  auto* slack = dynamic_cast<tarn::notifier::Slack*>(c.Destinations[0].get());
  ASSERT_TRUE(slack && slack->URL);
  EXPECT_EQ(slack->URL->RawQuery, "a=1&b=<x>");

  auto [out, werr] = c.MarshalJSON();
  ASSERT_FALSE(werr) << werr->Text();
  EXPECT_EQ(out, text);
  EXPECT_EQ(TopLevelKeys(out), (std::vector<std::string>{"backupDate", "overwrite", "proxy", "storages", "tenants",
                                                         "defaultCommander", "destinations"}));
}

TEST_F(Document, WritesTheFixedKeyOrderAndOmissions) {
  Config c;
  EXPECT_EQ(c.MarshalJSON().value, R"({"backupDate":"0001-01-01T00:00:00Z","overwrite":false})");

  // Destinations go after the commander whatever the field order.
  auto pd = std::make_shared<tarn::notifier::PagerDuty>();
  pd->ID = "p";
  c.Destinations.push_back(pd);
  c.Commander = tarn::tarnclient::Commander{};
  c.Overwrite = true;
  c.BackupDate = tarn::ParseRFC3339("2022-10-31T10:35:38.5+02:00").value;
  std::string out = c.MarshalJSON().value;
  EXPECT_EQ(TopLevelKeys(out),
            (std::vector<std::string>{"backupDate", "overwrite", "defaultCommander", "destinations"}));
  EXPECT_EQ(out.rfind(R"({"backupDate":"2022-10-31T08:35:38.5Z","overwrite":true,)", 0), 0u) << out;
  EXPECT_NE(out.find(R"("destinations":[{"type":"pagerduty","id":"p","topic":"default","routingKey":""}]})"),
            std::string::npos)
      << out;

  // Absent entries are written as null and read back as absent.
  Config nulls;
  nulls.Storages.push_back(nullptr);
  nulls.Tenants.push_back(nullptr);
  nulls.Destinations.push_back(nullptr);
  out = nulls.MarshalJSON().value;
  EXPECT_EQ(out, R"({"backupDate":"0001-01-01T00:00:00Z","overwrite":false,"storages":[null],"tenants":[null],)"
                 R"("destinations":[null]})");
  Config back;
  tarn::Err err = back.UnmarshalJSON(R"({"storages":[null],"tenants":[null]})");
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(back.Storages.size(), 1u);
  EXPECT_FALSE(back.Storages[0]);
  ASSERT_EQ(back.Tenants.size(), 1u);
  EXPECT_FALSE(back.Tenants[0]);

  // A record that cannot be written fails the whole document.
  Config bad;
  auto tenant = std::make_shared<tarn::tarnclient::Tenant>();
  tenant->Contact = "{oops";
  bad.Tenants.push_back(tenant);
  auto result = bad.MarshalJSON();
  EXPECT_EQ(Chain(result.err), (std::vector<std::string>{"error.json.marshal", "SyntaxError"}));
  EXPECT_TRUE(result.value.empty());
}

TEST_F(Document, ReadsWithTheConventions) {
  Config c;
  ASSERT_FALSE(c.UnmarshalJSON("{}"));
  EXPECT_TRUE(c.BackupDate.IsZero());
  EXPECT_FALSE(c.Overwrite);
  EXPECT_TRUE(c.Proxy.empty() && c.Storages.empty() && c.Tenants.empty() && c.Destinations.empty());
  EXPECT_FALSE(c.Commander);

  ASSERT_FALSE(c.UnmarshalJSON(R"({"OVERWRITE":true,"Proxy":"http://u:p@proxy:8080","unknown":[1,{}]})"));
  EXPECT_TRUE(c.Overwrite);
  EXPECT_EQ(c.Proxy, "http://u:p@proxy:8080");
  EXPECT_TRUE(c.Storages.empty());

  // Reading replaces the whole record.
  ASSERT_FALSE(c.UnmarshalJSON(R"({"destinations":null,"backupDate":null})"));
  EXPECT_FALSE(c.Overwrite);
  EXPECT_TRUE(c.Proxy.empty());
  EXPECT_TRUE(c.Destinations.empty());
  EXPECT_TRUE(c.BackupDate.IsZero());
}

TEST_F(Document, FailuresAndWhatTheyLeave) {
  Config original;
  original.Overwrite = true;
  original.Proxy = "http://keep";
  struct Case {
    std::string payload;
    std::vector<std::string> chainStart;  // leading IDs/kinds of the failure's chain
    bool unchanged;
  } cases[] = {
      {"", {"SyntaxError"}, true},
      {"{\"overwrite\":", {"SyntaxError"}, true},
      {"[]", {"error.json.unmarshal", "UnmarshalTypeError"}, true},
      {R"({"overwrite":"yes"})", {"error.json.unmarshal", "UnmarshalTypeError"}, true},
      {R"({"proxy":5})", {"error.json.unmarshal", "UnmarshalTypeError"}, true},
      {R"({"backupDate":"yesterday"})", {"error.json.unmarshal"}, true},
      {R"({"backupDate":5})", {"error.json.unmarshal", "UnmarshalTypeError"}, true},
      {R"({"storages":{}})", {"error.json.unmarshal", "UnmarshalTypeError"}, true},
      {R"({"storages":[{"id":"nope"}]})",
       {"error.json.unmarshal", "error.json.unmarshal", "error.argument.invalid"},
       true},
      {R"({"tenants":[{"id":""}]})", {"error.json.unmarshal"}, true},
      {R"({"defaultCommander":{"type":"Commander"}})",
       {"error.json.unmarshal", "error.json.unmarshal", "error.argument.invalid"},
       true},
      {R"({"overwrite":false,"destinations":[{"type":"nosuchtype"}]})",
       {"error.json.unmarshal", "error.json.unmarshal", "error.type.invalid"},
       false},
      {R"({"overwrite":false,"destinations":{}})", {"error.json.unmarshal"}, false},
      {R"({"overwrite":false,"destinations":[{"type":"slack"},{"id":"2"}]})",
       {"error.json.unmarshal", "error.json.unmarshal", "error.argument.missing"},
       false},
  };
  for (const auto& c : cases) {
    Config cfg = original;
    tarn::Err err = cfg.UnmarshalJSON(c.payload);
    ASSERT_TRUE(err) << c.payload;
    auto chain = Chain(err);
    ASSERT_GE(chain.size(), c.chainStart.size()) << c.payload;
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chainStart.size()), c.chainStart) << c.payload;
    if (c.unchanged) {
      EXPECT_TRUE(cfg.Overwrite) << c.payload;
      EXPECT_EQ(cfg.Proxy, "http://keep") << c.payload;
    } else {
      // Everything but the destinations was read.
      EXPECT_FALSE(cfg.Overwrite) << c.payload;
      EXPECT_TRUE(cfg.Proxy.empty()) << c.payload;
      EXPECT_TRUE(cfg.Destinations.empty()) << c.payload;
    }
  }
}

TEST_F(Document, HostileInput) {
  std::vector<tarn::testing::Reader> readers = {
      {"Config", [](std::string_view s) { return Config().UnmarshalJSON(s); }, true},
      {"UnmarshalEmitter", [](std::string_view s) { return tarn::notifier::UnmarshalEmitter(s).err; }, false},
      {"UnmarshalEmitters", [](std::string_view s) { return tarn::notifier::UnmarshalEmitters(s).err; }, false},
      {"Storage", [](std::string_view s) { return tarn::storage::Storage().UnmarshalJSON(s); }, false},
      {"Slack", [](std::string_view s) { return tarn::notifier::Slack().UnmarshalJSON(s); }, false},
  };
  tarn::testing::CheckReadersAgainstHostileInput(readers, FullDocument());
}

// A newer service adds members this version does not know; they come back
// on every record, after the known members and in their own order.
TEST_F(Document, UnknownMembersAtEveryLevelSurviveInTheirOrder) {
  using Ordered = nlohmann::ordered_json;
  Ordered doc = Ordered::parse(FullDocument());
  const Ordered extra = Ordered::parse(R"({"zeta":{"zones":["a","b"],"factor":1.5},"alpha":true,"note":null})");
  int records = 0;
  auto addTo = [&](Ordered& record) {
    for (const auto& [k, v] : extra.items()) record[k] = v;
    ++records;
  };
  for (auto& s : doc["storages"]) addTo(s);
  for (auto& d : doc["destinations"]) addTo(d);
  for (auto& t : doc["tenants"]) {
    addTo(t);
    addTo(t["auth"]);
    if (t.contains("commander")) addTo(t["commander"]);
  }
  addTo(doc["defaultCommander"]);
  ASSERT_GE(records, 10);
  // The number literal must survive as written, not as a double.
  std::string text = doc.dump();
  for (size_t at = 0; (at = text.find("\"factor\":1.5", at)) != std::string::npos; at += 4) {
    text.insert(at + 12, "0");
  }

  Config c;
  tarn::Err err = c.UnmarshalJSON(text);
  ASSERT_FALSE(err) << err->Text();
  auto [out, werr] = c.MarshalJSON();
  ASSERT_FALSE(werr) << werr->Text();
  EXPECT_EQ(Ordered::parse(out), doc);
  size_t literals = 0;
  for (size_t at = 0; (at = out.find("\"factor\":1.50}", at)) != std::string::npos; ++at) ++literals;
  EXPECT_EQ(literals, static_cast<size_t>(records));
}
