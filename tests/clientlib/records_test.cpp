#include <gtest/gtest.h>

#include "clientlib/commander.h"
#include "clientlib/google_credentials.h"
#include "clientlib/google_dialogflow.h"
#include "clientlib/tenant.h"
#include "core/text/format.h"
#include "support/records.h"

using tarn::testing::Chain;
using namespace tarn::tarnclient;

namespace {

const char kKey[] = "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n";

GoogleCredentials ValidCredentials() {
  GoogleCredentials c;
  c.ProjectID = "proj";
  c.ClientID = "1234";
  c.ClientEmail = "bot@proj.iam.gserviceaccount.com";
  c.PrivateKeyID = "kid";
  c.PrivateKey = kKey;
  return c;
}

// The problems gathered by Validate, as (ID, what) pairs.
std::vector<std::pair<std::string, std::string>> Problems(const tarn::Err& err) {
  std::vector<std::pair<std::string, std::string>> out;
  auto multi = tarn::As<tarn::MultiError>(err);
  if (!multi) return out;
  for (const auto& e : multi->errors) {
    auto x = std::dynamic_pointer_cast<const tarn::Error>(e);
    out.emplace_back(x ? x->id : "?", x ? x->what : "?");
  }
  return out;
}

}  // namespace

TEST(GoogleCredentials, WritesTheKeyFileLayout) {
  GoogleCredentials c = ValidCredentials();
  c.ClientEmail = "a@b@c";
  auto [text, err] = c.MarshalJSON();
  ASSERT_FALSE(err);
  EXPECT_EQ(
      text,
      R"({"type":"service_account","project_id":"proj","client_id":"1234","client_email":"a@b@c",)"
      R"("private_key_id":"kid","private_key":"-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n",)"
      R"("client_x509_cert_url":"https://www.googleapis.com/robot/v1/metadata/x509/a%40b%40c",)"
      R"("auth_uri":"https://accounts.google.com/o/oauth2/auth",)"
      R"("auth_provider_x509_cert_url":"https://www.googleapis.com/oauth2/v1/certs",)"
      R"("token_uri":"https://oauth2.googleapis.com/token"})");

  // The hosts are settings.
  GoogleEndpoints saved = GetGoogleEndpoints();
  SetGoogleEndpoints({"127.0.0.1:9001", "127.0.0.1:9002", "127.0.0.1:9003"});
  std::string local = c.MarshalJSON().value;
  SetGoogleEndpoints(saved);
  EXPECT_NE(local.find(R"("client_x509_cert_url":"https://127.0.0.1:9001/robot/v1/metadata/x509/a%40b%40c")"),
            std::string::npos);
  EXPECT_NE(local.find(R"("auth_uri":"https://127.0.0.1:9002/o/oauth2/auth")"), std::string::npos);
  EXPECT_NE(local.find(R"("token_uri":"https://127.0.0.1:9003/token")"), std::string::npos);

  // Reading takes the five fields only, by exact or case-folded names.
  GoogleCredentials back;
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_EQ(back, c);
  GoogleCredentials folded;
  ASSERT_FALSE(folded.UnmarshalJSON(
      R"({"PROJECT_ID":"proj","Client_Id":"1234","client_email":"x@y","private_key_id":"k","private_key":")"
      R"(-----BEGIN PRIVATE KEY-----\n","token_uri":5})"));
  EXPECT_EQ(folded.ProjectID, "proj");
  EXPECT_EQ(folded.ClientID, "1234");
}

TEST(GoogleCredentials, ValidateCollectsEveryProblemInOrder) {
  struct Case {
    const char* name;
    std::function<void(GoogleCredentials&)> change;
    std::vector<std::pair<std::string, std::string>> problems;
  } cases[] = {
      {"valid", [](GoogleCredentials&) {}, {}},
      {"no project", [](GoogleCredentials& c) { c.ProjectID.clear(); }, {{"error.argument.missing", "project_id"}}},
      {"all empty",
       [](GoogleCredentials& c) { c = GoogleCredentials{}; },
       {{"error.argument.missing", "project_id"},
        {"error.argument.missing", "client_id"},
        {"error.argument.missing", "client_email"},
        {"error.argument.missing", "private_key_id"},
        {"error.argument.missing", "private_key"}}},
      {"email without at",
       [](GoogleCredentials& c) { c.ClientEmail = "bot"; },
       {{"error.argument.invalid", "client_email"}}},
      {"RSA key form",
       [](GoogleCredentials& c) { c.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nsecretbits\n"; },
       {{"error.argument.invalid", "private_key"}}},
      {"marker cut short",
       [](GoogleCredentials& c) { c.PrivateKey = "-----BEGIN PRIVATE KEY----"; },
       {{"error.argument.invalid", "private_key"}}},
  };
  for (const auto& c : cases) {
    GoogleCredentials creds = ValidCredentials();
    c.change(creds);
    tarn::Err err = creds.Validate();
    if (c.problems.empty()) {
      EXPECT_FALSE(err) << c.name;
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(Chain(err).front(), "error.runtime") << c.name;
    EXPECT_EQ(std::dynamic_pointer_cast<const tarn::Error>(err)->code, 500);
    EXPECT_EQ(Problems(err), c.problems) << c.name;
  }

  // The key never shows in any text of the failure.
  GoogleCredentials rsa = ValidCredentials();
  rsa.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nsecretbits\n";
  tarn::Err err = rsa.Validate();
  std::string all = tarn::text::Sprintf("%v %+v %#v", err, err, err);
  EXPECT_EQ(all.find("secretbits"), std::string::npos) << all;
  EXPECT_NE(err->Text().find("Argument private_key is invalid (value: [REDACTED])"), std::string::npos) << err->Text();
  EXPECT_EQ(tarn::text::Sprintf("%v", rsa).find("secretbits"), std::string::npos);

  // A read that fails the check keeps the fields it read.
  GoogleCredentials read;
  err = read.UnmarshalJSON(R"({"project_id":"p","private_key":"-----BEGIN RSA PRIVATE KEY-----"})");
  EXPECT_EQ(Chain(err), (std::vector<std::string>{"error.json.unmarshal", "error.runtime", "MultiError"}));
  EXPECT_EQ(read.ProjectID, "p");
  EXPECT_EQ(Problems(err).size(), 4u);

  // Malformed JSON leaves the record unchanged.
  GoogleCredentials keep = ValidCredentials();
  for (const char* bad : {"{", R"({"project_id":1})", "[]"}) {
    err = keep.UnmarshalJSON(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(Chain(err).front(), "error.json.unmarshal") << bad;
    EXPECT_EQ(Chain(err).size(), 2u) << bad;
    EXPECT_EQ(keep, ValidCredentials()) << bad;
  }
}

TEST(GoogleDialogFlow, DefaultsOnReadingOnly) {
  GoogleDialogFlow df;
  ASSERT_FALSE(df.UnmarshalJSON(R"({"location":"eu"})"));
  EXPECT_EQ(df, (GoogleDialogFlow{"eu", "en-US", "draft", ""}));
  EXPECT_EQ(df.MarshalJSON().value, R"({"location":"eu","language":"en-US","environmentId":"draft"})");

  GoogleDialogFlow empty;
  EXPECT_EQ(empty.MarshalJSON().value, R"({"location":"","language":"","environmentId":""})");
  GoogleDialogFlow user{"", "", "", "u1"};
  EXPECT_EQ(user.MarshalJSON().value, R"({"location":"","language":"","environmentId":"","userId":"u1"})");

  ASSERT_FALSE(df.UnmarshalJSON(R"({"Location":"asia","LANGUAGE":"de","environmentID":"prod","userid":"x"})"));
  EXPECT_EQ(df, (GoogleDialogFlow{"asia", "de", "prod", "x"}));
  GoogleDialogFlow keep = df;
  tarn::Err err = df.UnmarshalJSON(R"({"location":5})");
  EXPECT_EQ(Chain(err), (std::vector<std::string>{"error.json.unmarshal", "UnmarshalTypeError"}));
  EXPECT_EQ(df, keep);
}

TEST(Commander, ReadsAndWrites) {
  Commander c;
  ASSERT_FALSE(c.UnmarshalJSON(R"({"type":"commander","dialogflow":{}})"));
  EXPECT_TRUE(c.ID.IsNil());
  EXPECT_EQ(c.Credentials, GoogleCredentials{});
  EXPECT_EQ(c.DialogFlow, (GoogleDialogFlow{"us", "en-US", "draft", ""}));
  EXPECT_EQ(c.GetType(), "commander");
  EXPECT_EQ(
      c.MarshalJSON().value,
      R"({"type":"commander","id":"00000000-0000-0000-0000-000000000000","credentials":{"type":"service_account",)"
      R"("project_id":"","client_id":"","client_email":"","private_key_id":"","private_key":"",)"
      R"("client_x509_cert_url":"https://www.googleapis.com/robot/v1/metadata/x509/",)"
      R"("auth_uri":"https://accounts.google.com/o/oauth2/auth",)"
      R"("auth_provider_x509_cert_url":"https://www.googleapis.com/oauth2/v1/certs",)"
      R"("token_uri":"https://oauth2.googleapis.com/token"},)"
      R"("dialogflow":{"location":"us","language":"en-US","environmentId":"draft"}})");

  Commander full;
  full.ID = tarn::Uuid::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8").value;
  full.Credentials = ValidCredentials();
  full.DialogFlow = {"eu", "fr", "prod", "u"};
  std::string text = full.MarshalJSON().value;
  EXPECT_NE(text.find(R"("id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8")"), std::string::npos);
  Commander back;
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_EQ(back, full);
  EXPECT_EQ(back.MarshalJSON().value, text);

  // No dialogflow member: no defaults.
  Commander bare;
  ASSERT_FALSE(bare.UnmarshalJSON(R"({"type":"commander","id":""})"));
  EXPECT_EQ(bare.DialogFlow, GoogleDialogFlow{});
}

TEST(Commander, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* payload;
    std::vector<std::string> chain;
    bool unchanged;  // else: credentials and settings set, ID nil
  } cases[] = {
      {R"({"type":"Commander"})", {"error.json.unmarshal", "error.argument.invalid"}, true},
      {R"({})", {"error.json.unmarshal", "error.argument.invalid"}, true},
      {R"({"type":"commander","credentials":{"project_id":"p"}})",
       {"error.json.unmarshal", "error.json.unmarshal", "error.runtime", "MultiError"},
       true},
      {R"({"type":"commander","credentials":null})",
       {"error.json.unmarshal", "error.json.unmarshal", "error.runtime", "MultiError"},
       true},
      {R"({"type":"commander","dialogflow":[]})",
       {"error.json.unmarshal", "error.json.unmarshal", "UnmarshalTypeError"},
       true},
      {R"({"type":5})", {"error.json.unmarshal", "UnmarshalTypeError"}, true},
      {R"([1])", {"error.json.unmarshal", "UnmarshalTypeError"}, true},
      {R"({"type":"commander")", {"error.json.unmarshal", "SyntaxError"}, true},
      {R"({"type":"commander","id":"nope","dialogflow":{}})", {"error.json.unmarshal", "plain"}, false},
  };
  Commander original;
  original.ID = tarn::Uuid::New();
  original.Credentials = ValidCredentials();
  original.DialogFlow = {"x", "y", "z", ""};
  for (const auto& c : cases) {
    Commander cmd = original;
    tarn::Err err = cmd.UnmarshalJSON(c.payload);
    ASSERT_TRUE(err) << c.payload;
    auto chain = Chain(err);
    // The UUID parser's error is a plain error of whatever kind it names.
    if (c.chain.back() == "plain" && chain.size() == 2) chain.back() = "plain";
    EXPECT_EQ(chain, c.chain) << c.payload;
    if (c.unchanged) {
      EXPECT_EQ(cmd, original) << c.payload;
    } else {
      EXPECT_TRUE(cmd.ID.IsNil()) << c.payload;
      EXPECT_EQ(cmd.Credentials, GoogleCredentials{}) << c.payload;
      EXPECT_EQ(cmd.DialogFlow.Location, "us") << c.payload;
    }
  }
  Commander cmd;
  tarn::Err err = cmd.UnmarshalJSON(R"({"type":"Commander"})");
  EXPECT_EQ(err->Unwrap()->Text(), "Argument type is invalid (value: Commander)");
}

TEST(Tenant, RoundTripsRawSettingsByteForByte) {
  const std::string text =
      R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Acme \u0026 Co",)"
      R"("messaging":{"limit":1e3,"price":1.50,"big":123456789012345678901234567890,"list":[-0,0.0]},)"
      R"("contact":"support","auth":{"type":"basic","username":"u","password":"p"}})";
  Tenant t;
  ASSERT_FALSE(t.UnmarshalJSON(text));
  EXPECT_EQ(t.Name, "Acme & Co");
  EXPECT_EQ(t.Messaging, R"({"limit":1e3,"price":1.50,"big":123456789012345678901234567890,"list":[-0,0.0]})");
  EXPECT_EQ(t.Contact, R"("support")");
  EXPECT_FALSE(t.Commander);
  EXPECT_EQ(t.MarshalJSON().value, text);

  // Spaced input comes back compact, with literals and string escapes kept.
  Tenant spaced;
  ASSERT_FALSE(spaced.UnmarshalJSON(
      R"({ "ID" : "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "Messaging" : [ 1E+2 , "<\u00e9>" ], "contact" : 42 })"));
  EXPECT_EQ(spaced.MarshalJSON().value,
            R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"","messaging":[1E+2,"\u003c\u00e9\u003e"],)"
            R"("contact":42,"auth":{"type":""}})");
}

TEST(Tenant, MembersAndOmissions) {
  Tenant t;
  EXPECT_EQ(t.MarshalJSON().value,
            R"({"id":"00000000-0000-0000-0000-000000000000","name":"","messaging":null,"contact":null,)"
            R"("auth":{"type":""}})");
  t.Authorization.Type = "basic";
  t.Commander = Commander{};
  t.Commander->DialogFlow = {"us", "en-US", "draft", ""};
  t.Commander->Credentials = ValidCredentials();
  std::string text = t.MarshalJSON().value;
  auto commanderAt = text.find(R"("commander":{"type":"commander")");
  auto authAt = text.find(R"("auth":{"type":"basic"})");
  ASSERT_NE(commanderAt, std::string::npos);
  ASSERT_NE(authAt, std::string::npos);
  EXPECT_LT(commanderAt, authAt);
  Tenant back;
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_EQ(back.Commander, t.Commander);
  EXPECT_EQ(back.Messaging, "null");  // null passes through as it was
  EXPECT_EQ(back.MarshalJSON().value, text);

  // null members: messaging reads as the literal null, commander as none.
  Tenant nulls;
  ASSERT_FALSE(nulls.UnmarshalJSON(R"({"id":null,"messaging":null,"commander":null,"auth":null})"));
  EXPECT_TRUE(nulls.ID.IsNil());
  EXPECT_FALSE(nulls.Commander);
  EXPECT_NE(nulls.MarshalJSON().value.find(R"("messaging":null)"), std::string::npos);

  // Raw settings that are not JSON cannot be written.
  Tenant bad;
  bad.Messaging = "{not json";
  EXPECT_EQ(Chain(bad.MarshalJSON().err), (std::vector<std::string>{"error.json.marshal", "SyntaxError"}));
}

TEST(Tenant, FailuresLeaveTheRecordUnchanged) {
  struct Case {
    const char* payload;
    std::string first;  // first ID/kind of the failure's chain
  } cases[] = {
      {R"({"id":""})", ""},
      {R"({"id":"not-a-uuid"})", ""},
      {R"({"id":7})", "UnmarshalTypeError"},
      {R"({"name":["x"]})", "UnmarshalTypeError"},
      {R"({"auth":{"type":1}})", "UnmarshalTypeError"},
      {R"({"auth":"basic"})", "UnmarshalTypeError"},
      {R"({"commander":{"type":"x"}})", "error.json.unmarshal"},
      {R"({"messaging":{)", "SyntaxError"},
      {R"([])", "UnmarshalTypeError"},
  };
  Tenant original;
  original.ID = tarn::Uuid::New();
  original.Name = "kept";
  original.Messaging = "[1]";
  for (const auto& c : cases) {
    Tenant t = original;
    tarn::Err err = t.UnmarshalJSON(c.payload);
    ASSERT_TRUE(err) << c.payload;
    if (!c.first.empty()) {
      EXPECT_EQ(Chain(err).front(), c.first) << c.payload;
    }
    EXPECT_EQ(t, original) << c.payload;
  }
  // The UUID parser's own error, not a wrapper.
  Tenant t;
  tarn::Err err = t.UnmarshalJSON(R"({"id":""})");
  EXPECT_EQ(Chain(err).size(), 1u);
  EXPECT_FALSE(tarn::Is(err, tarn::errors::JSONUnmarshal));
}
