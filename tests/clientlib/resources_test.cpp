// The configuration operations against the sandbox service: exact requests,
// overwrite orders and partial failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clientlib/client.h"
#include "core/http/status_errors.h"
#include "notifier/emitter_slack.h"
#include "support/sandbox.h"

namespace tarn::tarnclient {
namespace {

using testing::SandboxProcess;

std::shared_ptr<const Error> asError(const Err& e) {
  return std::dynamic_pointer_cast<const Error>(e);
}

notifier::EmitterPtr slack(const std::string& id) {
  auto s = std::make_shared<notifier::Slack>();
  s->ID = id;
  s->Topic = "ops";
  s->URL = Url::Parse("https://hooks.slack.invalid/T000/B000?x=1&y=2").value;
  s->Channel = "#alerts";
  return s;
}

storage::Storage makeStorage(const std::string& name) {
  storage::Storage s;
  s.ID = Uuid::New();
  s.Name = name;
  s.Provider = "local";
  s.PurgeDelay = Duration(std::chrono::minutes(10));
  s.Config = std::map<std::string, std::string>{{"local_path", "/var/tmp"}, {"url", "http://files/"}};
  return s;
}

Tenant makeTenant(const std::string& name) {
  Tenant t;
  t.ID = Uuid::New();
  t.Name = name;
  t.Messaging = R"({"type":"sms","rate":1.50})";
  t.Authorization.Type = "basic";
  t.Authorization.Username = "u";
  return t;
}

Commander makeCommander() {
  Commander c;
  c.ID = Uuid::New();
  c.Credentials.ProjectID = "p";
  c.Credentials.ClientID = "1";
  c.Credentials.ClientEmail = "bot@p.iam.example";
  c.Credentials.PrivateKeyID = "k";
  c.Credentials.PrivateKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  c.DialogFlow.Location = "eu";
  c.DialogFlow.Language = "fr-FR";
  c.DialogFlow.EnvironmentID = "prod";
  return c;
}

class Resources : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }

  void start(const std::string& config) {
    SandboxProcess::Options o;
    o.program = testing::SandboxProgram();
    o.config = config;
    sandbox = std::make_unique<SandboxProcess>(o);
    ASSERT_TRUE(sandbox->ok()) << sandbox->error();
    Options opts;
    opts.Address = "127.0.0.1";
    opts.Port = sandbox->port();
    opts.Timeout = Duration(std::chrono::seconds(5));
    opts.Logger = log::Logger::Discard("test");
    auto c = New(opts);
    ASSERT_FALSE(c.err);
    client = c.value;
    ASSERT_FALSE(client.Login("admin", "admin"));
    sandbox->ClearRequests();
  }

  // "METHOD /path" of every API request since the last clear.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : nlohmann::json::parse(sandbox->Requests())) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }
  nlohmann::json state() const { return nlohmann::json::parse(sandbox->State()); }

  std::unique_ptr<SandboxProcess> sandbox;
  Client client;
};

TEST_F(Resources, EveryPartRoundTrips) {
  ASSERT_FALSE(client.SetProxy("http://proxy.corp:3128"));
  ASSERT_FALSE(client.AddNotifierDestination(slack("d1")));
  storage::Storage s = makeStorage("files");
  ASSERT_FALSE(client.AddStorage(&s));
  Tenant t = makeTenant("acme");
  ASSERT_FALSE(client.AddTenant(&t));
  Commander c = makeCommander();
  ASSERT_FALSE(client.SetDefaultCommander(&c));

  EXPECT_EQ(sent(),
            (std::vector<std::string>{"POST /api/v1/proxy", "POST /api/v1/notifier/emitters", "POST /api/v1/storages",
                                      "POST /api/v1/tenants", "POST /api/v1/commander"}));
  auto seen = nlohmann::json::parse(sandbox->Requests());
  EXPECT_EQ(seen[0]["body"], R"({"proxy":"http://proxy.corp:3128"})");
  EXPECT_EQ(seen[1]["body"], slack("d1")->MarshalJSON().value);
  EXPECT_EQ(seen[2]["body"], s.MarshalJSON().value);
  EXPECT_EQ(seen[3]["body"], t.MarshalJSON().value);
  EXPECT_EQ(seen[4]["body"], c.MarshalJSON().value);
  for (const auto& r : seen) {
    EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(r["headers"]["Authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
  }

  auto proxy = client.GetProxy();
  ASSERT_FALSE(proxy.err);
  EXPECT_EQ(proxy.value, "http://proxy.corp:3128");
  auto dests = client.GetNotifierDestinations();
  ASSERT_FALSE(dests.err) << dests.err->Text();
  ASSERT_EQ(dests.value.size(), 1u);
  EXPECT_EQ(dests.value[0]->MarshalJSON().value, slack("d1")->MarshalJSON().value);
  auto storages = client.GetStorages();
  ASSERT_FALSE(storages.err) << storages.err->Text();
  ASSERT_EQ(storages.value.size(), 1u);
  EXPECT_EQ(storages.value[0].MarshalJSON().value, s.MarshalJSON().value);
  auto tenants = client.GetTenants();
  ASSERT_FALSE(tenants.err) << tenants.err->Text();
  ASSERT_EQ(tenants.value.size(), 1u);
  EXPECT_EQ(tenants.value[0].MarshalJSON().value, t.MarshalJSON().value);
  auto commander = client.GetDefaultCommander();
  ASSERT_FALSE(commander.err) << commander.err->Text();
  ASSERT_TRUE(commander.value);
  EXPECT_EQ(*commander.value, c);

  // The readers ask for "*": the helper decodes nothing for them.
  seen = nlohmann::json::parse(sandbox->Requests());
  EXPECT_EQ(seen[5]["headers"]["Accept"], "application/json");
  for (size_t i = 6; i < seen.size(); ++i) EXPECT_EQ(seen[i]["headers"]["Accept"], "*");
}

TEST_F(Resources, ReadersAndTheirFailures) {
  // No default commander: an APIError that matches not-found.
  auto commander = client.GetDefaultCommander();
  ASSERT_TRUE(commander.err);
  EXPECT_FALSE(commander.value);
  EXPECT_TRUE(Is(commander.err, errors::NotFound));
  EXPECT_EQ(commander.err->Text(), "No default commander (404 error.notfound)");

  ASSERT_TRUE(sandbox->SetFaults(R"({"rules":[
    {"method":"GET","path":"/api/v1/proxy","nonJSON":true},
    {"method":"GET","path":"/api/v1/storages","status":200,"body":"{\"data\":[{\"name\":\"x\",\"id\":\"nope\"}]}"},
    {"method":"GET","path":"/api/v1/tenants","status":200,"body":"{\"data\":{}}"},
    {"method":"GET","path":"/api/v1/notifier/emitters","status":200,"body":"[{\"type\":\"fax\"}]"},
    {"method":"GET","path":"/api/v1/commander","status":200,"body":"{\"type\":\"robot\"}"}
  ]})"));
  // An answer that cannot be read is a failure, not "no proxy".
  auto proxy = client.GetProxy();
  ASSERT_TRUE(proxy.err);
  EXPECT_EQ(proxy.value, "");
  EXPECT_EQ(asError(proxy.err)->id, "error.json.unmarshal");

  auto storages = client.GetStorages();
  ASSERT_TRUE(storages.err);
  EXPECT_TRUE(storages.value.empty());
  EXPECT_EQ(asError(storages.err)->id, "error.json.unmarshal");
  EXPECT_TRUE(Is(storages.err, errors::ArgumentInvalid));

  auto tenants = client.GetTenants();
  ASSERT_TRUE(tenants.err);
  EXPECT_EQ(asError(tenants.err)->id, "error.json.unmarshal");

  auto dests = client.GetNotifierDestinations();
  ASSERT_TRUE(dests.err);
  EXPECT_TRUE(Is(dests.err, errors::InvalidType));

  commander = client.GetDefaultCommander();
  ASSERT_TRUE(commander.err);
  EXPECT_EQ(asError(commander.err)->id, "error.json.unmarshal");
  EXPECT_TRUE(Is(commander.err, errors::ArgumentInvalid));
}

TEST_F(Resources, ArgumentsThatSendNothing) {
  Err e = client.SetProxy("");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "Argument url is missing");
  EXPECT_FALSE(client.DeleteNotifierDestination(""));
  EXPECT_FALSE(client.DeleteTenant(""));
  EXPECT_FALSE(client.SetDefaultCommander(nullptr));
  EXPECT_EQ(client.AddNotifierDestination(nullptr)->Text(), "Argument destination is missing");
  EXPECT_EQ(client.AddStorage(nullptr)->Text(), "Argument storage is missing");
  EXPECT_EQ(client.AddTenant(nullptr)->Text(), "Argument tenant is missing");
  // Empty lists send nothing, even when asked to overwrite.
  EXPECT_FALSE(client.SetStorages({}, true));
  EXPECT_FALSE(client.SetTenants({}, true));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Resources, DeletesSendTheIdentifier) {
  storage::Storage s = makeStorage("x");
  ASSERT_FALSE(client.AddStorage(&s));
  ASSERT_FALSE(client.DeleteStorage(s.ID));
  // The nil UUID is sent like any other; the service does not know it.
  Err nil = client.DeleteStorage(Uuid());
  ASSERT_TRUE(nil);
  EXPECT_TRUE(Is(nil, errors::NotFound));
  ASSERT_FALSE(client.AddNotifierDestination(slack("d-1")));
  ASSERT_FALSE(client.DeleteNotifierDestination("d-1"));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"POST /api/v1/storages", "DELETE /api/v1/storages/" + s.ID.String(),
                                      "DELETE /api/v1/storages/00000000-0000-0000-0000-000000000000",
                                      "POST /api/v1/notifier/emitters", "DELETE /api/v1/notifier/emitters/d-1"}));
}

// Identifiers from the service go into DELETE paths as one escaped
// segment: "../../auth/login?x=" deletes that entry, not the login path.
TEST_F(Resources, DeletesEscapeTheIdentifierAsOneSegment) {
  const std::string hostile = "../../auth/login?x=";
  ASSERT_FALSE(client.AddNotifierDestination(slack(hostile)));
  ASSERT_FALSE(client.DeleteNotifierDestination(hostile));
  EXPECT_TRUE(Is(client.DeleteNotifierDestination(".."), errors::NotFound));
  EXPECT_TRUE(Is(client.DeleteTenant(hostile), errors::NotFound));
  std::vector<std::string> targets;
  for (const auto& r : nlohmann::json::parse(sandbox->Requests())) {
    if (r["method"] == "DELETE") targets.push_back(r["target"].get<std::string>());
  }
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/api/v1/notifier/emitters/..%2F..%2Fauth%2Flogin%3Fx=", "/api/v1/notifier/emitters/%2E%2E",
                         "/api/v1/tenants/..%2F..%2Fauth%2Flogin%3Fx="}));
  EXPECT_TRUE(state()["destinations"].empty()) << state();
}

TEST_F(Resources, SetStoragesOverwritesInOrderAndGathersFailures) {
  storage::Storage old1 = makeStorage("old1"), old2 = makeStorage("old2");
  ASSERT_FALSE(client.AddStorage(&old1));
  ASSERT_FALSE(client.AddStorage(&old2));
  sandbox->ClearRequests();

  std::vector<storage::Storage> fresh = {makeStorage("a"), makeStorage("refused"), makeStorage("c")};
  ASSERT_TRUE(sandbox->SetFaults(R"({"refuseNames":["refused"]})"));
  Err err = client.SetStorages(fresh, true);
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v1/storages", "DELETE /api/v1/storages/" + old1.ID.String(),
                                              "DELETE /api/v1/storages/" + old2.ID.String(), "POST /api/v1/storages",
                                              "POST /api/v1/storages", "POST /api/v1/storages"}));
  ASSERT_TRUE(err);
  auto e = asError(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "error.runtime");
  auto multi = std::dynamic_pointer_cast<const MultiError>(e->cause);
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->errors.size(), 1u);
  auto refused = asError(multi->errors[0]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, "error.argument.invalid");
  EXPECT_EQ(refused->what, "storage");
  EXPECT_EQ(std::get<std::string>(refused->value), "refused");
  EXPECT_TRUE(std::dynamic_pointer_cast<const APIError>(refused->cause));
  EXPECT_EQ(refused->Text(),
            "Argument storage is invalid (value: refused)\nCaused by:\n\tThe storage refused is refused (409 "
            "error.http.conflict)");

  auto names = state()["storages"];
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["name"], "a");
  EXPECT_EQ(names[1]["name"], "c");
}

TEST_F(Resources, SetStoragesWithoutOverwriteAddsBeside) {
  storage::Storage old = makeStorage("old");
  ASSERT_FALSE(client.AddStorage(&old));
  sandbox->ClearRequests();
  // The same entry again: the service refuses the duplicate, the rest is added.
  std::vector<storage::Storage> list = {old, makeStorage("new")};
  Err err = client.SetStorages(list, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /api/v1/storages", "POST /api/v1/storages"}));
  EXPECT_EQ(state()["storages"].size(), 2u);
}

TEST_F(Resources, SetTenantsStopsAtAFailedDeletion) {
  std::vector<Tenant> existing = {makeTenant("t1"), makeTenant("t2"), makeTenant("t3")};
  for (const auto& t : existing) ASSERT_FALSE(client.AddTenant(&t));
  sandbox->ClearRequests();
  ASSERT_TRUE(sandbox->SetFaults(R"({"rules":[{"method":"DELETE","path":"/api/v1/tenants/)" + existing[1].ID.String() +
                                 R"(","status":500}]})"));

  Err err = client.SetTenants({makeTenant("new")}, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Injected fault (500 error.sandbox)");
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET /api/v1/tenants", "DELETE /api/v1/tenants/" + existing[0].ID.String(),
                                      "DELETE /api/v1/tenants/" + existing[1].ID.String()}));
  auto left = state()["tenants"];
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["name"], "t2");
  EXPECT_EQ(left[1]["name"], "t3");
}

TEST_F(Resources, SetTenantsGathersRefusals) {
  ASSERT_TRUE(sandbox->SetFaults(R"({"refuseNames":["bad1","bad2"]})"));
  Err err = client.SetTenants({makeTenant("bad1"), makeTenant("ok"), makeTenant("bad2")}, false);
  ASSERT_TRUE(err);
  auto multi = std::dynamic_pointer_cast<const MultiError>(asError(err)->cause);
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->errors.size(), 2u);
  EXPECT_EQ(asError(multi->errors[0])->what, "tenant");
  EXPECT_EQ(std::get<std::string>(asError(multi->errors[0])->value), "bad1");
  EXPECT_EQ(std::get<std::string>(asError(multi->errors[1])->value), "bad2");
  EXPECT_TRUE(multi->Text().starts_with("2 Errors:\n"));
  EXPECT_EQ(state()["tenants"].size(), 1u);
}

TEST_F(Resources, SetNotifierDestinationsStopsAtTheFirstFailedAddition) {
  ASSERT_TRUE(sandbox->SetFaults(R"({"refuseNames":["d2"]})"));
  Err err = client.SetNotifierDestinations({slack("d1"), slack("d2"), slack("d3")}, false);
  ASSERT_TRUE(err);
  auto api = std::dynamic_pointer_cast<const APIError>(err);
  ASSERT_TRUE(api) << err->Text();
  EXPECT_EQ(api->Code, 409);
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /api/v1/notifier/emitters", "POST /api/v1/notifier/emitters"}));
  EXPECT_EQ(state()["destinations"].size(), 1u);
}

TEST_F(Resources, SetNotifierDestinationsWithAnEmptyListAndOverwriteDeletesAll) {
  ASSERT_FALSE(client.AddNotifierDestination(slack("d1")));
  ASSERT_FALSE(client.AddNotifierDestination(slack("d2")));
  sandbox->ClearRequests();
  ASSERT_FALSE(client.SetNotifierDestinations({}, true));
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v1/notifier/emitters", "DELETE /api/v1/notifier/emitters/d1",
                                              "DELETE /api/v1/notifier/emitters/d2"}));
  EXPECT_TRUE(state()["destinations"].empty());
}

TEST_F(Resources, AnswersCompressedWithGzip) {
  storage::Storage s = makeStorage("zipped");
  ASSERT_FALSE(client.AddStorage(&s));
  ASSERT_TRUE(sandbox->SetFaults(R"({"rules":[{"path":"/api/v1/storages","gzip":true}]})"));
  auto storages = client.GetStorages();
  ASSERT_FALSE(storages.err) << storages.err->Text();
  ASSERT_EQ(storages.value.size(), 1u);
  EXPECT_EQ(storages.value[0].Name, "zipped");
}

}  // namespace
}  // namespace tarn::tarnclient
