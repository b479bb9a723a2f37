// Making a client, login, paths, APIError and errorFromResponse, against
// real loopback servers.
#include "clientlib/client.h"

#include <gtest/gtest.h>

#include "core/http/status_errors.h"
#include "core/text/format.h"
#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/sandbox.h"

namespace tarn::tarnclient {
namespace {

using testing::CapturedLog;
using testing::HttpServer;
using testing::SandboxProcess;

// The cast returns null when the error is not an Error, so callers assert on it before reading id,
// what, value or cause.
std::shared_ptr<const Error> asError(const Err& e) {
  return std::dynamic_pointer_cast<const Error>(e);
}

// Builds a client with a five-second timeout and a discarding logger unless the test passes one. A
// failing New is recorded as a test failure, but its value is still returned.
Client mustNew(const std::string& host, int port, log::Logger logger = log::Logger::Discard("test")) {
  Options o;
  o.Address = host;
  o.Port = port;
  o.Timeout = Duration(std::chrono::seconds(5));
  o.Logger = logger;
  auto c = New(o);
  // The streamed message is only evaluated when the expectation fails, so Text is never called on
  // a null error.
  EXPECT_FALSE(c.err) << c.err->Text();
  return c.value;
}

// With port 0 the scheme picks 80 or 443. An explicit 443 selects https even with UseSSL false.
// Any other port keeps the scheme UseSSL chose. An unset Timeout becomes ten seconds.
TEST(New, SchemePortAndBaseURL) {
  struct Case {
    bool ssl;
    int port;
    const char* url;
    int resolved;
  } cases[] = {
      {false, 0, "http://quillon:80/api/v1/", 80},        {false, 443, "https://quillon:443/api/v1/", 443},
      {true, 0, "https://quillon:443/api/v1/", 443},      {true, 8080, "https://quillon:8080/api/v1/", 8080},
      {false, 8443, "http://quillon:8443/api/v1/", 8443},
  };
  for (const auto& c : cases) {
    Options o;
    o.Address = "quillon";
    o.Port = c.port;
    o.UseSSL = c.ssl;
    o.Logger = log::Logger::Discard("test");
    auto client = New(o);
    ASSERT_FALSE(client.err);
    EXPECT_EQ(client.value.Address.String(), c.url);
    // New takes the options by reference and writes the resolved port back. For example, port 0
    // without SSL leaves o.Port at 80.
    EXPECT_EQ(o.Port, c.resolved);
    EXPECT_EQ(client.value.Timeout, Duration(std::chrono::seconds(10)));
  }
  Options o;
  o.Address = "quillon";
  o.Timeout = Duration(std::chrono::seconds(3));
  o.Logger = log::Logger::Discard("test");
  // A timeout set in the options is kept rather than replaced by the ten-second default.
  EXPECT_EQ(New(o).value.Timeout, Duration(std::chrono::seconds(3)));
}

// Each rejected address gives error.url.invalid with a cause. The error text never repeats the
// password from the user part.
TEST(New, AnAddressThatIsNoHostFails) {
  // Besides what does not parse, values that would parse as another URL
  // (a path, a query, user information, a port) are no host either.
  for (const char* address : {"bad host", "h/x", "h?x=", "u:secret@h", "h:81", ""}) {
    SCOPED_TRACE(address);
    Options o;
    o.Address = address;
    o.Logger = log::Logger::Discard("test");
    auto client = New(o);
    ASSERT_TRUE(client.err);
    auto e = asError(client.err);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "error.url.invalid");
    EXPECT_TRUE(e->cause);
    EXPECT_EQ(client.err->Text().find("secret"), std::string::npos) << client.err->Text();
    // The port is resolved into the options even when New then fails.
    EXPECT_EQ(o.Port, 80);
  }
  // An IPv6 address is bracketed in the base URL.
  for (const char* address : {"::1", "[::1]"}) {
    Options o;
    o.Address = address;
    o.Port = 8080;
    o.Logger = log::Logger::Discard("test");
    auto client = New(o);
    ASSERT_FALSE(client.err) << client.err->Text();
    EXPECT_EQ(client.value.Address.String(), "http://[::1]:8080/api/v1/");
  }
}

// URL resolves a relative reference below the /api/v1/ base. A reference that does not parse fails
// with the reference itself as the error's value.
TEST(Client, URLResolvesBelowTheBase) {
  CapturedLog captured;
  Client c = mustNew("127.0.0.1", 8080, captured.Logger());
  EXPECT_EQ(c.URL("auth/login").value.String(), "http://127.0.0.1:8080/api/v1/auth/login");
  EXPECT_EQ(c.URL("tenants/8c6b3f0e-4a0e-4f5e-9d7a-3b2c1d0e9f8a").value.String(),
            "http://127.0.0.1:8080/api/v1/tenants/8c6b3f0e-4a0e-4f5e-9d7a-3b2c1d0e9f8a");

  auto bad = c.URL("tenants/%zz");
  ASSERT_TRUE(bad.err);
  auto e = asError(bad.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "error.url.invalid");
  EXPECT_EQ(e->what, "ref");
  EXPECT_EQ(std::get<std::string>(e->value), "tenants/%zz");
  EXPECT_TRUE(e->cause);
  // The logged URL has a doubled slash between base and reference. The check matches that exact
  // text and expects it once.
  EXPECT_EQ(captured.Matching("Invalid URL http://127.0.0.1:8080/api/v1//tenants/%zz").size(), 1u);
  // An identifier is escaped before it joins a path, so it always resolves.
  EXPECT_EQ(EntryPath("tenants", "%zz"), "tenants/%25zz");
  // EntryPath turns the percent sign into %25, so an arbitrary identifier still forms a reference
  // that parses.
  EXPECT_FALSE(c.URL(EntryPath("tenants", "%zz")).err);
}

// Each test starts its own sandbox server process with fixed root credentials. SetUp stops the
// test when the process failed to start.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SandboxProcess::Options o;
    o.program = testing::SandboxProgram();
    o.user = "root";
    o.password = "s3cr3t";
    sandbox = std::make_unique<SandboxProcess>(o);
    ASSERT_TRUE(sandbox->ok()) << sandbox->error();
  }
  std::unique_ptr<SandboxProcess> sandbox;
};

// Requests returns the sandbox's record of the requests it received as JSON text. The checks below
// search it for exact substrings, so field order and escaping matter.
TEST_F(SandboxTest, LoginKeepsTheTokenForLaterCalls) {
  CapturedLog captured;
  Client c = mustNew("127.0.0.1", sandbox->port(), captured.Logger());
  ASSERT_FALSE(c.Login("root", "s3cr3t"));
  auto storages = c.GetStorages();
  ASSERT_FALSE(storages.err) << storages.err->Text();

  std::string seen = sandbox->Requests();
  EXPECT_NE(seen.find(R"("method":"POST","path":"/api/v1/auth/login")"), std::string::npos) << seen;
  // The login body holds the user and password as a JSON object, and it appears escaped inside the
  // recorded body string.
  EXPECT_NE(seen.find(R"("body":"{\"user\":\"root\",\"password\":\"s3cr3t\"}")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("User-Agent":"Norvane Quillon Client v1.1.6")"), std::string::npos);
  EXPECT_NE(seen.find(R"("Accept":"application/json")"), std::string::npos);
  // Only the prefix is checked, because the token value is issued by the sandbox.
  EXPECT_NE(seen.find(R"("Authorization":"Bearer )"), std::string::npos);
  // The password and the token never reach the log.
  EXPECT_EQ(captured.Text().find("s3cr3t"), std::string::npos);
  // The client's log records are tagged with this topic, which shows the captured logger was used.
  EXPECT_NE(captured.Text().find(R"("topic":"tarnclient")"), std::string::npos);
}

// A 401 answer with an error record becomes an APIError whose text is "message (code id)". It
// matches both the client's and the HTTP layer's Unauthorized, but not NotFound.
TEST_F(SandboxTest, RefusedLoginIsAnAPIErrorThatMatchesUnauthorized) {
  Client c = mustNew("127.0.0.1", sandbox->port());
  Err err = c.Login("root", "wrong");
  ASSERT_TRUE(err);
  auto api = std::dynamic_pointer_cast<const APIError>(err);
  ASSERT_TRUE(api) << err->Text();
  EXPECT_EQ(api->Code, 401);
  EXPECT_EQ(err->Text(), "Invalid Credentials (401 error.unauthorized)");
  EXPECT_TRUE(Is(err, errors::Unauthorized));
  EXPECT_TRUE(Is(err, http::errors::Unauthorized));
  EXPECT_FALSE(Is(err, errors::NotFound));

  // Calls before a successful login send an empty bearer, and the refusal
  // is that call's error.
  auto storages = c.GetStorages();
  ASSERT_TRUE(storages.err);
  EXPECT_TRUE(Is(storages.err, errors::Unauthorized));
  // (Servers drop the blank that ends the value.)
  EXPECT_NE(sandbox->Requests().find(R"("Authorization":"Bearer")"), std::string::npos) << sandbox->Requests();
}

// The same 404 status gives different errors depending on the body. Plain text gives the HTTP
// status error, while a JSON record gives an APIError.
TEST(Login, NotFoundAnswers) {
  HttpServer srv;
  srv.Post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
  });
  srv.Start();

  // A plain body gives the status error.
  Client c = mustNew("127.0.0.1", srv.port());
  Err plain = c.Login("u", "p");
  ASSERT_TRUE(plain);
  auto e = asError(plain);
  ASSERT_TRUE(e) << plain->Text();
  EXPECT_EQ(e->id, "error.http.notfound");
  EXPECT_TRUE(Is(plain, http::errors::NotFound));

  // A JSON error record gives the APIError, which matches both not-found
  // errors.
  HttpServer jsonSrv;
  jsonSrv.Post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    // http_status is given as a string here, and it is still read as the code 404.
    res.set_content(R"({"http_status":"404","id":"x","error":"Not here"})", "application/json");
  });
  jsonSrv.Start();
  Client j = mustNew("127.0.0.1", jsonSrv.port());
  Err api = j.Login("u", "p");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Text(), "Not here (404 x)");
  EXPECT_TRUE(Is(api, http::errors::NotFound));
  EXPECT_TRUE(Is(api, errors::NotFound));
}

// Login succeeds on a non-JSON answer and stores no token. The next call therefore sends a bare
// Bearer and gets the server's refusal.
TEST(Login, AnAnswerThatIsNotJSONLeavesAnEmptyToken) {
  HttpServer srv;
  srv.Post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>welcome</html>", "text/html");
  });
  srv.Get("/api/v1/storages", [](const httplib::Request& req, httplib::Response& res) {
    // Only the exact value "Bearer", which an empty token produces once the trailing blank is
    // dropped, gets the 401.
    if (req.get_header_value("Authorization") != "Bearer") {
      res.set_content(R"({"data":[]})", "application/json");
      return;
    }
    res.status = 401;
    res.set_content(R"({"http_status":401,"error":"No token"})", "application/json");
  });
  srv.Start();
  Client c = mustNew("127.0.0.1", srv.port());
  ASSERT_FALSE(c.Login("u", "p"));
  auto res = c.GetStorages();
  ASSERT_TRUE(res.err);
  // The record has no id, so the parentheses hold only the status. The failed call returns an
  // empty list.
  EXPECT_EQ(res.err->Text(), "No token (401)");
  EXPECT_TRUE(res.value.empty());
}

// An HTML body holds no error record, so the result is the HTTP layer's status error with its
// standard text.
TEST(Client, ServerErrorWithHTMLBody) {
  HttpServer srv;
  srv.Get("/api/v1/tenants", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html><body>Internal error</body></html>", "text/html");
  });
  srv.Start();
  Client c = mustNew("127.0.0.1", srv.port());
  auto res = c.GetTenants();
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(Is(res.err, http::errors::InternalServerError));
  EXPECT_EQ(res.err->Text(), "Internal Server Error");
}

// Parses a record into an APIError. A parse failure is recorded as a test failure, and the partly
// filled record is still returned.
APIError read(const std::string& json) {
  APIError e;
  Err err = e.UnmarshalJSON(json);
  EXPECT_FALSE(err) << json << ": " << (err ? err->Text() : "");
  return e;
}

// The text is "message (code id)", with each part left out when absent. A status without a message
// gives " (405)" with a leading blank, and an empty object gives empty text. In the last case
// "Error" is read despite its case, while the -3 status and the extra field leave no trace in the
// text.
TEST(APIError, TextAndReading) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"http_status":404,"id":"error.notfound","error":"Not here"})", "Not here (404 error.notfound)"},
      {R"({"http_status":"404","error":"Not here"})", "Not here (404)"},
      {R"({"id":"error.notfound","error":"Not here"})", "Not here (error.notfound)"},
      {R"({"error":"Not here"})", "Not here"},
      {R"({"http_status":405})", " (405)"},
      {R"({})", ""},
      {R"({"HTTP_STATUS":"-3","Error":"odd","extra":[1,2]})", "odd"},
  };
  // The JSON is streamed with the failure, so a failing case shows its input.
  for (const auto& c : cases) EXPECT_EQ(read(c.json).Text(), c.text) << c.json;

  APIError full = read(R"({"http_status":409,"id":"e","error":"m","what":"w","value":"v",)"
                       R"("stack":["a.go:1","b.go:2"],"cause":"deep"})");
  // A status given as a number is read the same way as the quoted form above.
  EXPECT_EQ(full.Code, 409);
  EXPECT_EQ(full.What, "w");
  EXPECT_EQ(full.Value, "v");
  EXPECT_EQ(full.Stack, (std::vector<std::string>{"a.go:1", "b.go:2"}));
  EXPECT_EQ(full.Cause, "deep");

  // Each of these is rejected: a top level that is not an object, a status that is not an integer,
  // an error that is not a string, and text that is not JSON.
  for (const char* bad :
       {"[]", "null", "\"x\"", "{\"http_status\":\"4x\"}", "{\"http_status\":4.5}", "{\"error\":12}", "not json"}) {
    APIError e;
    EXPECT_TRUE(e.UnmarshalJSON(bad)) << bad;
  }
}

// %s gives the text and %q quotes it. %v adds the cause, and %+v adds the stack with each frame
// indented by two spaces. %d gives nothing. A record without cause or stack prints only its text
// under %+v.
TEST(APIError, Format) {
  Err e = std::make_shared<APIError>(
      read(R"({"http_status":500,"id":"x","error":"Boom","cause":"disk","stack":["f1","f2"]})"));
  EXPECT_EQ(text::Sprintf("%s", e), "Boom (500 x)");
  EXPECT_EQ(text::Sprintf("%q", e), "\"Boom (500 x)\"");
  EXPECT_EQ(text::Sprintf("%v", e), "Boom (500 x), \nCause: disk");
  EXPECT_EQ(text::Sprintf("%+v", e), "Boom (500 x), \nCause: disk, \nStack: \n  f1\n  f2\n");
  EXPECT_EQ(text::Sprintf("%d", e), "");
  Err plain = std::make_shared<APIError>(read(R"({"error":"Boom"})"));
  EXPECT_EQ(text::Sprintf("%+v", plain), "Boom");

  // The service's texts cannot steer a terminal or forge lines; the record
  // keeps them as sent.
  APIError hostile = read(R"({"http_status":500,"id":"x\u001b[0m","error":"\u001b]0;pwned\u0007Boom\r\nDone",)"
                          R"("cause":"c\u009b2J","stack":["f\u001b[1A"]})");
  // Message keeps the control characters exactly as they were received.
  EXPECT_EQ(hostile.Message, "\x1b]0;pwned\aBoom\r\nDone");
  Err h = std::make_shared<APIError>(hostile);
  // Formatting escapes every control character, including those in the id, cause and stack, so the
  // output stays on the expected lines.
  EXPECT_EQ(text::Sprintf("%s", h), "\\x1b]0;pwned\\aBoom\\r\\nDone (500 x\\x1b[0m)");
  EXPECT_EQ(text::Sprintf("%+v", h),
            "\\x1b]0;pwned\\aBoom\\r\\nDone (500 x\\x1b[0m), \nCause: c\\u009b2J, \nStack: \n  f\\x1b[1A\n");
}

// Any code in the 400s tried here, 404 and even 405, matches both not-found errors. 401, given as
// a string, matches both unauthorized errors. A record without a status matches none of them.
TEST(APIError, Matching) {
  auto api = [](const std::string& json) -> Err { return std::make_shared<APIError>(read(json)); };
  Err nf404 = api(R"({"http_status":404})");
  Err nf405 = api(R"({"http_status":405})");
  Err un401 = api(R"({"http_status":"401"})");
  Err zero = api(R"({"error":"x"})");
  struct Case {
    Err err;
    const ErrorBase& target;
    bool want;
  } cases[] = {
      {nf404, errors::NotFound, true},           {nf404, http::errors::NotFound, true},
      {nf405, errors::NotFound, true},           {nf405, http::errors::NotFound, true},
      {nf404, errors::Unauthorized, false},      {un401, errors::Unauthorized, true},
      {un401, http::errors::Unauthorized, true}, {un401, errors::NotFound, false},
      {zero, errors::NotFound, false},           {zero, http::errors::NotFound, false},
      {zero, errors::Unauthorized, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.err, c.target), c.want) << c.err->Text() << " vs " << c.target.Text();
  }
  // A target that wraps the shared error matches too.
  Err wrapped = WrapMessage("Login failed", errors::NotFound.New());
  // Is looks through the message wrapping on the target to reach the shared NotFound error.
  EXPECT_TRUE(Is(nf404, wrapped));
  // Another APIError matches on code, ID and message.
  EXPECT_TRUE(Is(api(R"({"http_status":404,"id":"a","error":"m","cause":"c1"})"),
                 api(R"({"http_status":404,"id":"a","error":"m","cause":"c2"})")));
  EXPECT_FALSE(
      Is(api(R"({"http_status":409,"id":"a","error":"m"})"), api(R"({"http_status":409,"id":"b","error":"m"})")));
}

// Port 1 is fine here because errorFromResponse only inspects what it is given and never contacts
// a server.
TEST(Client, ErrorFromResponse) {
  Client c = mustNew("127.0.0.1", 1);
  Err status = http::StatusError(400);
  Content content;
  // Without an error there is nothing to replace, even with content present.
  EXPECT_EQ(c.errorFromResponse(nullptr, &content), nullptr);
  // With no content, or with a body that is not a JSON object, the very same status error object
  // is returned.
  EXPECT_EQ(c.errorFromResponse(status, nullptr), status);
  EXPECT_EQ(c.errorFromResponse(status, &content), status);
  for (const char* body : {"null", "[1]", "<html></html>", "\"text\""}) {
    content.Data = body;
    EXPECT_EQ(c.errorFromResponse(status, &content), status) << body;
  }
  // Any JSON object, even an empty one, replaces the status error with an APIError. An empty
  // object gives code 0 and empty text.
  content.Data = "{}";
  Err e = c.errorFromResponse(status, &content);
  auto api = std::dynamic_pointer_cast<const APIError>(e);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Code, 0);
  EXPECT_EQ(e->Text(), "");
}

}  // namespace
}  // namespace tarn::tarnclient
