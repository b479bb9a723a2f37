// The legacy server client against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include "cmd/braelclient/client.h"
#include "core/http/status_errors.h"
#include "notifier/emitter_slack.h"
#include "support/captured_log.h"
#include "support/http_server.h"

namespace tarn::braelclient {
namespace {

using testing::HttpServer;

// Each case fixes only the port and UseSSL. Port 0 falls back to 80 without SSL and to 443 with
// it, and port 443 selects https even when UseSSL is false. Any other port is kept with the scheme
// UseSSL chooses. Every base ends in "/api/v1/", so a relative name given to URL is appended
// directly after the slash.
TEST(BraelClientNew, SchemeAndPort) {
  struct Case {
    int64_t port;
    bool ssl;
    const char* base;
  };
  const Case cases[] = {
      {0, false, "http://example.org:80/api/v1/"},      {443, false, "https://example.org:443/api/v1/"},
      {0, true, "https://example.org:443/api/v1/"},     {8080, true, "https://example.org:8080/api/v1/"},
      {8080, false, "http://example.org:8080/api/v1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Options o;
    o.Address = "example.org";
    o.Port = c.port;
    o.UseSSL = c.ssl;
    auto [client, err] = New(o);
    ASSERT_FALSE(err);
    EXPECT_EQ(client.Address.String(), c.base);
    // A zero Timeout in Options means kDefaultTimeout, while a Timeout that is set is kept as
    // given (see the check after the loop).
    EXPECT_EQ(client.Timeout, kDefaultTimeout);
    EXPECT_EQ(client.agent(), "BRAEL Client 1.0.0");
    // URL returns a value/err pair; the expected string is the base with "proxy" appended, so no
    // extra separator is inserted.
    EXPECT_EQ(client.URL("proxy").value.String(), std::string(c.base) + "proxy");
  }
  Options o;
  o.Address = "h";
  o.Timeout = 3 * Second;
  EXPECT_EQ(New(o).value.Timeout, 3 * Second);
}

// Address must be a bare host. A space, a path, a query, user information or a port in it is
// refused as InvalidURL, and the error keeps the parse failure as its cause. An IPv6 literal is
// accepted and put in brackets in the base.
TEST(BraelClientNew, BadHostIsAnInvalidURL) {
  for (const char* address : {"bad host", "h/x", "h?x=", "u:p@h", "h:81"}) {
    SCOPED_TRACE(address);
    Options o;
    o.Address = address;
    auto [client, err] = New(o);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, errors::InvalidURL));
    // A non-null Unwrap shows the InvalidURL error carries the lower-level cause rather than
    // replacing it.
    EXPECT_TRUE(err->Unwrap());
  }
  Options o;
  o.Address = "::1";
  o.Port = 8080;
  auto [client, err] = New(o);
  ASSERT_FALSE(err);
  // The port comes from Options.Port, not from the address, which is why "h:81" above is rejected
  // while "::1" with Port 8080 gives a bracketed host followed by ":8080".
  EXPECT_EQ(client.Address.String(), "http://[::1]:8080/api/v1/");
}

// The header is "Basic " followed by the encoded user and password pair. An empty password, or an
// empty user and password together, still produces a header rather than leaving it out.
TEST(BraelClientNew, BasicAuthorization) {
  struct Case {
    const char* user;
    const char* password;
    const char* header;
  };
  const Case cases[] = {
      {"admin", "pa55wd", "Basic YWRtaW46cGE1NXdk"},
      {"admin", "", "Basic YWRtaW46"},
      {"", "", "Basic Og=="},
  };
  for (const auto& c : cases) {
    Options o;
    o.Address = "h";
    o.User = c.user;
    o.Password = c.password;
    EXPECT_EQ(New(o).value.authorization(), c.header);
  }
}

// Each test registers its handlers on server_ first, then calls Start. Start builds a client for
// the loopback port the server got and points the client's logger at log_, so tests can inspect
// both the requests received and the log text.
class BraelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  // Serves `body` with `status` on every API path.
  void Serve(std::string path, int status, std::string body, std::string type = "application/json") {
    // The lambda captures status, body and type by value, so the handler still holds them after
    // Serve returns. It answers only on "/api/v1/" plus the given path.
    server_.Get("/api/v1/" + path, [status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }

  Client Start() {
    server_.Start();
    Options o;
    o.Address = "127.0.0.1";
    // The port is read after server_.Start(), because the port is only known once the server is
    // running.
    o.Port = server_.port();
    o.User = "admin";
    o.Password = "secret";
    o.Logger = log_.Logger("tarn-cli");
    auto [client, err] = New(o);
    // A failure to build the client marks the test failed but does not stop it; the
    // default-constructed client is still returned.
    EXPECT_FALSE(err);
    return client;
  }

  HttpServer server_;
  testing::CapturedLog log_;
};

// The mutable counter n gives a different answer on each call. The first is a 200 with no body,
// the second an empty proxy, the third a proxy URL, and every later call gets HTML. A missing body
// and an empty proxy both read as "" without error. The HTML answer is a JSONUnmarshal error with
// an empty proxy.
TEST_F(BraelClientTest, ProxyAnswers) {
  server_.Get("/api/v1/proxy", [n = 0](const httplib::Request&, httplib::Response& res) mutable {
    switch (n++) {
      case 0:
        res.status = 200;  // no body at all
        break;
      case 1:
        res.set_content(R"({"proxy":""})", "application/json");
        break;
      case 2:
        res.set_content(R"({"proxy":"http://proxy.local:3128"})", "application/json");
        break;
      default:
        res.set_content("<html>nope</html>", "text/html");
    }
  });
  Client c = Start();
  for (const char* want : {"", "", "http://proxy.local:3128"}) {
    auto [proxy, err] = c.GetProxy();
    EXPECT_FALSE(err);
    EXPECT_EQ(proxy, want);
  }
  auto [proxy, err] = c.GetProxy();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, errors::JSONUnmarshal));
  EXPECT_EQ(proxy, "");
}

// Four getters are called one after another, so the recorded requests come in call order. Storages
// are read from the "cobaltdesk" path. Every request must be a GET with an empty body, the fixed
// agent, and the Basic header built from admin and secret.
TEST_F(BraelClientTest, EveryRequestIsABasicAuthenticatedGet) {
  Serve("proxy", 200, R"({"proxy":"x"})");
  Serve("notifier/destinations", 200, "[]");
  Serve("cobaltdesk", 200, "{}");
  Serve("tenants", 200, "[]");
  Client c = Start();
  EXPECT_FALSE(c.GetProxy().err);
  EXPECT_FALSE(c.GetNotifierDestinations().err);
  EXPECT_FALSE(c.GetStorages().err);
  EXPECT_FALSE(c.GetTenants().err);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* paths[] = {"/api/v1/proxy", "/api/v1/notifier/destinations", "/api/v1/cobaltdesk", "/api/v1/tenants"};
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, paths[i]);
    EXPECT_EQ(r.Header("User-Agent"), "BRAEL Client 1.0.0");
    EXPECT_EQ(r.Header("Authorization"), "Basic YWRtaW46c2VjcmV0");
    EXPECT_EQ(r.body, "");
  }
  // The proxy answer is decoded by the client itself, the lists by the
  // request helper.
  EXPECT_EQ(requests[0].Header("Accept"), "*");
  // The list requests ask for JSON explicitly, while the proxy request sends "*".
  EXPECT_EQ(requests[3].Header("Accept"), "application/json");
  // The password never reaches the log.
  EXPECT_EQ(log_.Text().find("secret"), std::string::npos);
  EXPECT_EQ(log_.Text().find("YWRtaW46c2VjcmV0"), std::string::npos);
}

// Only entries of type "slack" survive, in their original order, so ids 1 and 3 remain. The "#dev"
// entry has no URL and is still kept.
TEST_F(BraelClientTest, Destinations) {
  Serve("notifier/destinations", 200,
        R"([{"type":"slack","id":"1","channel":"#ops","URL":"https://hooks.example/a"},)"
        R"({"type":"email","id":"2"},{"type":"slack","id":"3","channel":"#dev"}])");
  Client c = Start();
  auto [list, err] = c.GetNotifierDestinations();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->GetID(), "1");
  EXPECT_EQ(list[0]->GetType(), "slack");
  EXPECT_EQ(list[1]->GetID(), "3");
}

TEST_F(BraelClientTest, UnreadableListsKeepWhatCameBefore) {
  // The third entry has no type: the reading stops there, without an error.
  Serve("notifier/destinations", 200,
        R"([{"type":"slack","id":"1"},{"type":"slack","id":"2"},{"id":"3"},{"type":"slack","id":"4"}])");
  // The second tenant's id is not a UUID. Reading stops there without an error, keeping only
  // "one".
  Serve("tenants", 200,
        R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"one"},{"id":"not-a-uuid","name":"two"}])");
  // An HTML body for storages gives an empty list and no error, unlike the proxy, where an
  // undecodable body is returned as JSONUnmarshal.
  Serve("cobaltdesk", 200, "<html>not json</html>", "text/html");
  Client c = Start();

  auto [destinations, derr] = c.GetNotifierDestinations();
  EXPECT_FALSE(derr);
  ASSERT_EQ(destinations.size(), 2u);
  EXPECT_EQ(destinations[1]->GetID(), "2");

  auto [tenants, terr] = c.GetTenants();
  EXPECT_FALSE(terr);
  ASSERT_EQ(tenants.size(), 1u);
  EXPECT_EQ(tenants[0]->Name, "one");

  auto [storages, serr] = c.GetStorages();
  EXPECT_FALSE(serr);
  EXPECT_TRUE(storages.empty());

  // The decoding failures that return no error are still reported in the log under this message.
  EXPECT_FALSE(log_.Matching("Failed to unmarshal response body").empty());
}

// A single "storage" object becomes a one-element list. purge_delay is in milliseconds, so 1000
// gives Second. The display name "Local" is derived from the type, and the result is marked as the
// default.
TEST_F(BraelClientTest, Storages) {
  Serve("cobaltdesk", 200, R"({"storage":{"type":"local","purge_delay":1000,"url":"u","local_path":"p"}})");
  Client c = Start();
  auto [list, err] = c.GetStorages();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Provider, "local");
  EXPECT_EQ(list[0]->Name, "Local");
  EXPECT_EQ(list[0]->PurgeDelay, Second);
  EXPECT_TRUE(list[0]->Default);
}

TEST_F(BraelClientTest, StorageAnswersWithoutAStorage) {
  server_.Get("/api/v1/cobaltdesk", [n = 0](const httplib::Request&, httplib::Response& res) mutable {
    const char* bodies[] = {"{}", R"({"storage":null})", R"({"storage":{"type":"ftp"}})"};
    // n++ % 3 cycles through a missing key, a null storage and an unknown type. All three must
    // give an empty list without error.
    res.set_content(bodies[n++ % 3], "application/json");
  });
  Client c = Start();
  for (int i = 0; i < 3; ++i) {
    auto [list, err] = c.GetStorages();
    EXPECT_FALSE(err);
    EXPECT_TRUE(list.empty());
  }
}

TEST_F(BraelClientTest, Tenants) {
  Serve(
      "tenants", 200,
      R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"acme","messaging":{"port":5060,"ratio":1.50},"contact":null,"auth":{"type":"basic"}}])");
  Client c = Start();
  auto [list, err] = c.GetTenants();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->ID.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(list[0]->Name, "acme");
  // Messaging is kept as the raw JSON text of that member, so "1.50" stays as written instead of
  // being reformatted. A null contact and an extra auth object do not stop the tenant from being
  // read.
  EXPECT_EQ(list[0]->Messaging, R"({"port":5060,"ratio":1.50})");
}

TEST_F(BraelClientTest, ErrorStatusesFailWithTheStatusError) {
  // Error bodies are not read, not even a JSON one.
  Serve("tenants", 404, R"({"http_status":404,"error":"gone"})");
  Serve("proxy", 401, "Unauthorized", "text/plain");
  Serve("notifier/destinations", 500, "<html>oops</html>", "text/html");
  Client c = Start();
  auto [tenants, terr] = c.GetTenants();
  ASSERT_TRUE(terr);
  EXPECT_TRUE(Is(terr, http::errors::NotFound));
  // Text is the status reason phrase, not the "gone" the server put in its body.
  EXPECT_EQ(terr->Text(), "Not Found");
  // On an error status the list is empty, not partly filled.
  EXPECT_TRUE(tenants.empty());

  auto [proxy, perr] = c.GetProxy();
  ASSERT_TRUE(perr);
  // The status decides the error whatever the content type: 401 with plain text and 500 with HTML
  // map to their own status errors.
  EXPECT_TRUE(Is(perr, http::errors::Unauthorized));

  auto [destinations, derr] = c.GetNotifierDestinations();
  ASSERT_TRUE(derr);
  EXPECT_TRUE(Is(derr, http::errors::InternalServerError));
}

}  // namespace
}  // namespace tarn::braelclient
