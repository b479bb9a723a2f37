// The sandbox service itself: legacy mode, initial configuration, state
// file and faults, as the end-to-end tests and the demo rely on them.
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace tarn::testing {
namespace {

SandboxProcess::Options legacyOptions() {
  SandboxProcess::Options o;
  o.program = SandboxProgram();
  o.legacy = true;
  o.user = "brael";
  o.password = "pw";
  o.config = R"({"proxy":"http://p:3128",
    "destinations":[{"type":"slack","id":"1","channel":"#ops"},{"type":"email","id":"2"}],
    "storage":{"type":"S3","purge_delay":86400000,"bucket_name":"b"},
    "tenants":[{"id":"8c6b3f0e-4a0e-4f5e-9d7a-3b2c1d0e9f8a","name":"acme"}]})";
  return o;
}

TEST(Sandbox, LegacyModeServesTheOldAPIWithBasicAuthorization) {
  SandboxProcess box(legacyOptions());
  ASSERT_TRUE(box.ok()) << box.error();
  httplib::Client c("127.0.0.1", box.port());

  // No login endpoint: 404 with an HTML body.
  auto login = c.Post("/api/v1/auth/login", R"({"user":"brael","password":"pw"})", "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 404);
  EXPECT_EQ(login->get_header_value("Content-Type"), "text/html");

  auto anonymous = c.Get("/api/v1/proxy");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  // "brael:pw" in Base64.
  httplib::Headers auth = {{"Authorization", "Basic YnJhZWw6cHc="}};
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/v1/proxy", R"({"proxy":"http://p:3128"})"},
      {"/api/v1/notifier/destinations", R"([{"type":"slack","id":"1","channel":"#ops"},{"type":"email","id":"2"}])"},
      {"/api/v1/cobaltdesk", R"({"storage":{"type":"S3","purge_delay":86400000,"bucket_name":"b"}})"},
      {"/api/v1/tenants", R"([{"id":"8c6b3f0e-4a0e-4f5e-9d7a-3b2c1d0e9f8a","name":"acme"}])"},
  };
  for (const auto& cs : cases) {
    auto res = c.Get(cs.path, auth);
    ASSERT_TRUE(res) << cs.path;
    EXPECT_EQ(res->status, 200) << cs.path;
    EXPECT_EQ(res->body, cs.body);
  }
  auto bearer = c.Get("/api/v1/tenants", {{"Authorization", "Bearer x"}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 401);
}

TEST(Sandbox, StateFileAndFaults) {
  TempDir dir;
  SandboxProcess::Options o;
  o.program = SandboxProgram();
  o.config = R"({"storages":[{"id":"s1","name":"one"}],"defaultCommander":{"type":"commander","id":"c"}})";
  o.extraArgs = {"--state-file", (dir / "state.json").string(), "--token", "fixed"};
  o.faults = R"({"rules":[{"method":"GET","path":"/api/v1/tenants","status":503,"times":1}]})";
  SandboxProcess box(o);
  ASSERT_TRUE(box.ok()) << box.error();
  httplib::Client c("127.0.0.1", box.port());
  httplib::Headers auth = {{"Authorization", "Bearer fixed"}};

  auto state = nlohmann::json::parse(box.State());
  EXPECT_EQ(state["storages"][0]["name"], "one");
  EXPECT_EQ(state["defaultCommander"]["id"], "c");
  EXPECT_EQ(nlohmann::json::parse(dir.Read("state.json")), state);

  // A fault limited to one request, then the normal answer.
  auto first = c.Get("/api/v1/tenants", auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, R"({"http_status":503,"id":"error.sandbox","error":"Injected fault"})");
  auto second = c.Get("/api/v1/tenants", auth);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  // An addition changes the state file; a refused name does not.
  auto added = c.Post("/api/v1/tenants", auth, R"({"name":"acme"})", "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201);
  ASSERT_TRUE(box.SetFaults(R"({"refuseNames":["evil"],"rules":[{"path":"/api/v1/slow*","hang":true}]})"));
  auto refused = c.Post("/api/v1/tenants", auth, R"({"name":"evil"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  auto saved = nlohmann::json::parse(dir.Read("state.json"));
  ASSERT_EQ(saved["tenants"].size(), 1u);
  EXPECT_EQ(saved["tenants"][0]["name"], "acme");
  EXPECT_EQ(saved["tenants"][0]["id"].get<std::string>().size(), 36u);

  // A hanging answer holds the client until it gives up; the sandbox still
  // stops when asked.
  httplib::Client slow("127.0.0.1", box.port());
  slow.set_read_timeout(0, 300000);
  auto hung = slow.Get("/api/v1/slow/thing", auth);
  EXPECT_FALSE(hung);
  box.Stop();
  EXPECT_FALSE(box.ok());
}

}  // namespace
}  // namespace tarn::testing
