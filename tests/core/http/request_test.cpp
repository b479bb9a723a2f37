// The request helper against real loopback servers.
#include "core/http/request.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "core/http/gzip.h"
#include "core/http/status_errors.h"
#include "support/captured_log.h"
#include "support/env_guard.h"
#include "support/http_server.h"

namespace tarn::http {
namespace {

using testing::Answer;
using testing::CapturedLog;
using testing::HttpServer;
using testing::RawServer;

// Tests hold errors as the generic Err; dynamic_pointer_cast yields null when the error is not an
// Error, so each caller asserts the result before reading id, code or cause.
std::shared_ptr<const Error> asError(const Err& e) {
  return std::dynamic_pointer_cast<const Error>(e);
}

// A record with a JSON writer and reader, as the clients pass them.
struct Thing {
  // Written into the JSON text as it stands; with name "x" the payload is {"name":"x"}, twelve
  // bytes, which the header test checks as Content-Length.
  std::string name;
  // Handed to JSONPayload by the tests that send a body; the text is built by plain concatenation,
  // so its length is the name's length plus eleven.
  Result<std::string> MarshalJSON() const { return "{\"name\":\"" + name + "\"}"; }
};

// Every test starts from this request: a five-second time-out and a logger that drops its output.
// Tests that count log lines or need faster failure replace those fields afterwards.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = Duration(std::chrono::seconds(5));
  r.logger = log::Logger::Discard("test");
  return r;
}

TEST(Request, SendsTheFixedHeadersInOrder) {
  // A raw server keeps the exact bytes it received, so the order and spelling of the headers can
  // be checked, which a parsed request would hide.
  RawServer raw(RawServer::Mode::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  Thing thing{"x"};
  Request r = get(raw.URL("/api/v1/things"));
  r.payload = JSONPayload(thing);
  r.authorization = "Bearer tok";
  r.userAgent = "Norvane Quillon Client v1.1.6";
  // A decoder that accepts anything; with it set the request asks for JSON, while the bodyless GET
  // in the next test, without one, sends Accept "*".
  r.decode = [](std::string_view) -> Err { return nullptr; };
  auto res = Send(r);
  // Streaming the error text works only because ASSERT_FALSE stops before dereferencing; when err
  // is null the message is never built.
  ASSERT_FALSE(res.err) << res.err->Text();

  auto reqs = raw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& sent = reqs[0];
  // A payload turns the default method into POST, and the path is sent as given, without the
  // scheme and host.
  EXPECT_TRUE(sent.starts_with("POST /api/v1/things HTTP/1.1\r\n")) << sent;
  std::vector<std::string> names;
  // Host is left out because it carries the server's port, which changes from run to run; the
  // order of the other names is fixed.
  for (const auto& n : testing::RawHeaderNames(sent)) {
    if (n != "Host") names.push_back(n);
  }
  // Accept-Encoding appears twice, one value per line, rather than as one comma-separated header;
  // the find below checks that the two lines are adjacent.
  EXPECT_EQ(names,
            (std::vector<std::string>{"User-Agent", "Accept", "Accept-Encoding", "Accept-Encoding", "Connection",
                                      "X-Request-Id", "Authorization", "Content-Type", "Content-Length", "X-Attempt"}));
  EXPECT_EQ(testing::RawHeader(sent, "User-Agent"), "Norvane Quillon Client v1.1.6");
  EXPECT_EQ(testing::RawHeader(sent, "Accept"), "application/json");
  EXPECT_NE(sent.find("Accept-Encoding: gzip\r\nAccept-Encoding: deflate\r\n"), std::string::npos);
  EXPECT_EQ(testing::RawHeader(sent, "Connection"), "keep-alive");
  // The id must have the shape of a random (version 4) UUID: the thirteenth hex digit is 4 and the
  // seventeenth is one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(testing::RawHeader(sent, "X-Request-Id"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(testing::RawHeader(sent, "Authorization"), "Bearer tok");
  EXPECT_EQ(testing::RawHeader(sent, "Content-Type"), "application/json");
  EXPECT_EQ(testing::RawHeader(sent, "Content-Length"), "12");
  // X-Attempt counts from one; the retry test below sees it rise to five while X-Request-Id stays
  // the same.
  EXPECT_EQ(testing::RawHeader(sent, "X-Attempt"), "1");
  // The body follows the blank line that ends the headers, and nothing follows the body.
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"name\":\"x\"}"));
}

TEST(Request, DefaultsAndExtraHeaders) {
  HttpServer srv;
  srv.Any("/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.Start();

  Request r = get(srv.URL("/a"));
  // A header given by the caller in lower case still replaces the default User-Agent, and a name
  // given twice is sent twice with both values in order.
  r.headers = {{"user-agent", "Mine/1"}, {"X-Extra", "1"}, {"X-Extra", "2"}};
  ASSERT_FALSE(Send(r).err);
  // Reassigning from get() clears the extra headers, so the second request shows the default
  // User-Agent.
  r = get(srv.URL("/b"));
  r.method = "DELETE";
  ASSERT_FALSE(Send(r).err);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Mine/1");
  EXPECT_EQ(reqs[0].Values("X-Extra"), (std::vector<std::string>{"1", "2"}));
  // With no decoder set, Accept falls back to "*" instead of application/json.
  EXPECT_EQ(reqs[0].Header("Accept"), "*");
  EXPECT_FALSE(reqs[0].Has("Authorization"));
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "Request 0.7.10");
  // Each Send draws a new request id; only attempts and redirects within one call share it.
  EXPECT_NE(reqs[0].Header("X-Request-Id"), reqs[1].Header("X-Request-Id"));
}

TEST(Request, ArgumentAndPayloadFailures) {
  // The URL is checked before anything else, so an empty one fails with ArgumentMissing and its
  // fixed text, without any connection.
  Request r = get("");
  auto res = Send(r);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(Is(res.err, tarn::errors::ArgumentMissing));
  EXPECT_EQ(res.err->Text(), "Argument URL is missing");

  // A failing writer is wrapped; a writer failing with the marshal error
  // already is returned as it is.
  r = get("http://127.0.0.1:1/");
  r.payload = []() -> Result<std::string> { return NewPlain("boom"); };
  res = Send(r);
  ASSERT_TRUE(res.err);
  auto e = asError(res.err);
  ASSERT_TRUE(e);
  // The writer's plain error "boom" becomes the cause of an error with the marshal id, so callers
  // can match the id and still read the original text.
  EXPECT_EQ(e->id, "error.json.marshal");
  ASSERT_TRUE(e->cause);
  EXPECT_EQ(e->cause->Text(), "boom");

  Err marshal = tarn::errors::JSONMarshal.New();
  r.payload = [marshal]() -> Result<std::string> { return marshal; };
  // The identical pointer comes back: an error that already carries the marshal id is not wrapped
  // a second time.
  EXPECT_EQ(Send(r).err, marshal);
}

TEST(Request, GivesUpAfterFiveAttemptsAgainstASilentServer) {
  // In Hang mode the server accepts and reads but never answers, so every attempt ends by the
  // time-out.
  RawServer silent(RawServer::Mode::Hang);
  CapturedLog captured(log::Level::Info);
  Request r = get(silent.URL("/slow"));
  // At 200 ms per attempt, the five attempts and the four one-second waits between them keep the
  // test near five seconds.
  r.timeout = Duration(std::chrono::milliseconds(200));
  r.logger = captured.Logger();
  auto res = Send(r);

  ASSERT_TRUE(res.err);
  auto e = asError(res.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 500);
  EXPECT_EQ(e->id, "error.runtime");
  // The outer error names the attempt count and keeps the last transport failure as its cause,
  // which is why the request-timeout status still matches.
  EXPECT_TRUE(res.err->Text().starts_with("Giving up after 5 attempts\nCaused by:\n\tRequest Timeout"))
      << res.err->Text();
  EXPECT_TRUE(Is(res.err, errors::RequestTimeout));

  // The server may still be reading the last request when the call ends.
  for (int i = 0; i < 200 && silent.Requests().size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto reqs = silent.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::string id = testing::RawHeader(reqs[0], "X-Request-Id");
  // Thirty-six characters: thirty-two hex digits and four hyphens, the same shape the header test
  // checks.
  EXPECT_EQ(id.size(), 36u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(testing::RawHeader(reqs[i], "X-Request-Id"), id);
    EXPECT_EQ(testing::RawHeader(reqs[i], "X-Attempt"), std::to_string(i + 1));
  }
  // One log line per failed attempt, five, but only four waits, since no wait follows the last
  // attempt.
  EXPECT_EQ(captured.Matching("Temporary failed to send request").size(), 5u);
  EXPECT_EQ(captured.Matching("Waiting for 1s before trying again").size(), 4u);
}

TEST(Request, RetriesAConnectionThatEndsWithoutAnAnswer) {
  // In Close mode the peer ends each connection without a byte of answer, which counts as a
  // temporary failure and is retried.
  RawServer closer(RawServer::Mode::Close);
  Request r = get(closer.URL("/"));
  // With two attempts the error names "2 attempts" instead of the default five.
  r.attempts = 2;
  auto res = Send(r);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->Text().starts_with("Giving up after 2 attempts")) << res.err->Text();
  // The two attempts, and after the first a TLS handshake alone, which
  // this peer does not answer either (an OpenSSL server closes plain HTTP
  // the same way, and would have answered it).
  EXPECT_EQ(closer.Connections(), 3);
}

TEST(Request, OtherTransportFailuresAreNotRetried) {
  // Port 1 on loopback refuses the connection.
  CapturedLog captured(log::Level::Error);
  // A refused connection is not temporary, so one attempt only; the error log line records both
  // flags as false.
  Request r = get("http://127.0.0.1:1/x");
  r.logger = captured.Logger();
  auto res = Send(r);
  ASSERT_TRUE(res.err);
  auto e = asError(res.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 500);
  EXPECT_EQ(e->id, "error.runtime");
  ASSERT_TRUE(e->cause);
  // The cause names the method in title case and the quoted URL, followed by the transport's own
  // message.
  EXPECT_TRUE(e->cause->Text().starts_with("Get \"http://127.0.0.1:1/x\": ")) << e->cause->Text();
  EXPECT_EQ(captured.Matching("URL Error, temporary=false, timeout=false").size(), 1u);
  EXPECT_TRUE(captured.Matching("Temporary failed").empty());

  // Only http and https are spoken.
  r = get("ftp://127.0.0.1:1/x");
  // An unsupported scheme fails with the generic runtime id rather than an argument error.
  res = Send(r);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(asError(res.err)->id, "error.runtime");
}

TEST(Request, AnAnswerIsNeverRetriedAndItsBodyIsBoundByTheTimeout) {
  // The head arrives, the body stalls past the time-out: the body cannot be
  // read, and the call is not tried again.
  HttpServer srv;
  srv.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    // The first call of the provider sends three bytes and returns; the second sleeps 600 ms,
    // twice the request's time-out, before ending the body.
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("[1,", 3);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      sink.done();
      return true;
    });
  });
  // 503 is a status that can be retried when named in retryStatuses; here none are named, so a
  // single request is expected.
  srv.Get("/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  srv.Start();

  Request r = get(srv.URL("/stall"));
  r.timeout = Duration(std::chrono::milliseconds(300));
  auto res = Send(r);
  ASSERT_TRUE(res.err);
  // One request only: once an answer's head has arrived, a failure while reading its body is not
  // retried.
  EXPECT_EQ(srv.Requests().size(), 1u);

  r = get(srv.URL("/fail"));
  res = Send(r);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(Is(res.err, errors::ServiceUnavailable));
  // The 503 answer also reaches the server once, bringing its total to two.
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST(Request, StatusErrorsCarryTheAnswer) {
  HttpServer srv;
  srv.Get("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html><body>broken</body></html>", "text/html");
  });
  srv.Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 499; });
  srv.Start();

  // A status error still returns the answer: its body, type and length stay in res.value next to
  // the error.
  auto res = Send(get(srv.URL("/boom")));
  ASSERT_TRUE(res.err);
  auto e = asError(res.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "error.http.server");
  EXPECT_EQ(e->code, 500);
  EXPECT_EQ(res.err->Text(), "Internal Server Error");
  EXPECT_EQ(res.value.Data, "<html><body>broken</body></html>");
  EXPECT_EQ(res.value.Type, "text/html");
  // Length is the byte count of the body, 32 for this page.
  EXPECT_EQ(res.value.Length, 32);

  res = Send(get(srv.URL("/teapot")));
  ASSERT_TRUE(res.err);
  // A status without an entry in the table gets an id and text built from its number, as 499 here
  // and 420 and 599 in the table test.
  EXPECT_EQ(asError(res.err)->id, "error.http.499");
  EXPECT_EQ(res.err->Text(), "HTTP Status 499");
}

TEST(StatusErrors, TableAndQuirks) {
  struct Case {
    int status;
    const char* id;
    const char* text;
  } cases[] = {
      {400, "error.http.request", "Bad Request. "},
      {401, "error.http.unauthorized", "Unauthorized"},
      {404, "error.http.notfound", "Not Found"},
      {405, "error.http.notallowed", "Method Not Allowed"},
      {408, "error.http.request.timeout", "Request Timeout"},
      {416, "error.http.request.range.notstatisfiable", "Requested Range Not Satisfiable"},
      {428, "error.precondition.required", "Precondition Required"},
      {451, "error.http.unavailable", "Unavailable For Legal Reasons"},
      {503, "error.http.unavailable", "Service Unavailable"},
      {511, "error.http.network.authentication.required", "Network Authentication Required"},
      {420, "error.http.420", "HTTP Status 420"},
      {599, "error.http.599", "HTTP Status 599"},
  };
  // Each status is turned into an error directly, without a server; code keeps the number, while
  // id and text come from the table.
  for (const auto& c : cases) {
    Err err = StatusError(c.status);
    auto e = asError(err);
    ASSERT_TRUE(e) << c.status;
    EXPECT_EQ(e->code, c.status);
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(err->Text(), c.text) << c.status;
  }
  // 451 and 503 share their ID, so each matches the other.
  EXPECT_TRUE(Is(StatusError(451), errors::ServiceUnavailable));
  EXPECT_TRUE(Is(StatusError(503), errors::UnavailableForLegal));
  // The 404 status error does not match the general tarn::errors::NotFound; only the http-level
  // NotFound, used by the sink test, matches it.
  EXPECT_FALSE(Is(StatusError(404), tarn::errors::NotFound));
}

TEST(Request, DecompressesGzipAnswers) {
  const std::string json = R"({"proxy":"http://proxy:3128"})";
  // Gzip returns a result; the test takes its value, relying on compression of a short string not
  // failing.
  const std::string zipped = Gzip(json).value;
  auto answer = [](const std::string& encoding, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: " + encoding +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };

  RawServer gz(RawServer::Mode::Reply, answer("gzip", zipped));
  std::string decoded;
  Request r = get(gz.URL("/proxy"));
  // The decoder receives the inflated JSON, so decoding sees the same text as res.value.Data.
  r.decode = [&](std::string_view body) -> Err {
    decoded = body;
    return nullptr;
  };
  auto res = Send(r);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.value.Data, json);
  // After inflation, Length counts the inflated bytes, not the compressed ones on the wire.
  EXPECT_EQ(res.value.Length, static_cast<int64_t>(json.size()));
  EXPECT_EQ(decoded, json);
  EXPECT_EQ(res.value.Type, "application/json");

  // Not really compressed: the bytes are kept as received.
  RawServer fake(RawServer::Mode::Reply, answer("gzip", json));
  // The body claims gzip but is plain JSON; it comes back unchanged and the call does not fail.
  res = Send(get(fake.URL("/")));
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.value.Data, json);

  // Only "gzip" exactly is decompressed as gzip.
  RawServer other(RawServer::Mode::Reply, answer("x-gzip", zipped));
  res = Send(get(other.URL("/")));
  ASSERT_FALSE(res.err);
  // With any other encoding name the compressed bytes are returned as received, even though they
  // are valid gzip.
  EXPECT_EQ(res.value.Data, zipped);
}

TEST(Request, ContentTypeOfTheAnswer) {
  struct Case {
    const char* path;
    const char* sent;  // nullptr: no Content-Type at all
    bool decode;
    const char* want;
  } cases[] = {
      {"/photo", "image/jpg", false, "image/jpeg"},
      {"/data", "text/plain", true, "text/plain"},
      {"/data", nullptr, true, "application/json"},
      {"/pic.png", nullptr, false, "image/png"},
      {"/pic.png", "application/octet-stream", false, "image/png"},
      {"/pic.png", "application/octet-stream", true, "application/json"},
      {"/blob", "application/octet-stream", false, "application/octet-stream"},
      {"/blob", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, with the Content-Type line present or absent as the table
    // says, and always a two-byte body.
    RawServer raw(RawServer::Mode::Reply, std::string("HTTP/1.1 200 OK\r\n") +
                                              (c.sent ? std::string("Content-Type: ") + c.sent + "\r\n" : "") +
                                              "Content-Length: 2\r\n\r\nhi");
    Request r = get(raw.URL(c.path));
    // A decoder makes the answer be treated as JSON: with no type, or with the generic
    // octet-stream type, the result is application/json even for a .png path.
    if (c.decode) r.decode = [](std::string_view) -> Err { return nullptr; };
    auto res = Send(r);
    ASSERT_FALSE(res.err) << c.path;
    // Without a decoder, a missing or generic type is taken from the path's extension when it has
    // one; "/blob" with no type stays empty, and image/jpg is normalised to image/jpeg.
    EXPECT_EQ(res.value.Type, c.want) << c.path << " " << (c.sent ? c.sent : "(none)");
  }
}

TEST(Request, DecodeFailureIsOnlyLogged) {
  HttpServer srv;
  srv.Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>secret-body-text</html>", "text/html");
  });
  srv.Start();
  CapturedLog captured;
  Request r = get(srv.URL("/html"));
  r.logger = captured.Logger();
  r.authorization = "Bearer supersecrettoken";
  bool called = false;
  // The decoder fails with a JSON parser's message; the call still succeeds and keeps the raw body
  // in Data.
  r.decode = [&](std::string_view) -> Err {
    called = true;
    return NewPlain("invalid character '<' looking for beginning of value");
  };
  auto res = Send(r);
  ASSERT_FALSE(res.err);
  EXPECT_TRUE(called);
  EXPECT_EQ(res.value.Data, "<html>secret-body-text</html>");
  // The decode failure is logged once, with the parser's message after the fixed prefix.
  EXPECT_EQ(
      captured.Matching("Failed to unmarshal response body, use the Content, JSON Error: invalid character").size(),
      1u);

  // The log carries sizes and types, never bodies or the token.
  std::string text = captured.Text();
  EXPECT_EQ(text.find("secret-body-text"), std::string::npos);
  EXPECT_EQ(text.find("supersecrettoken"), std::string::npos);
  // The Authorization value is logged with the scheme kept and the token replaced by REDACTED.
  EXPECT_NE(text.find("Bearer REDACTED"), std::string::npos);
  // The body is logged only by type and size, 29 bytes for this page.
  EXPECT_EQ(captured.Matching("Response body: text/html, 29 bytes").size(), 1u);
  auto first = captured.Matching("HTTP GET ");
  ASSERT_EQ(first.size(), 1u);
  // The first log line of the call carries structured fields: the scope, the request id and the
  // method.
  EXPECT_NE(first[0].find("\"scope\":\"request\""), std::string::npos);
  EXPECT_NE(first[0].find("\"reqid\":"), std::string::npos);
  EXPECT_NE(first[0].find("\"method\":\"GET\""), std::string::npos);
  auto resp = captured.Matching("Response 200 OK in ");
  ASSERT_EQ(resp.size(), 1u);
  // The response line carries the status and how long the call took.
  EXPECT_NE(resp[0].find("\"duration\":"), std::string::npos);
}

// A 307 or 308 to another origin would hand the body (a password, storage
// keys) to that origin: the call fails instead and nothing reaches it.
TEST(Request, RedirectsThatWouldLeakTheBodyOrDowngradeAreRefused) {
  HttpServer other;
  other.Any("/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  other.Start();
  HttpServer srv;
  for (int status : {307, 308}) {
    // One route per status sends the client to the other server, so the other server's log shows
    // whether a body leaked.
    srv.Any("/away" + std::to_string(status), [&, status](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.URL("/x"), status);
    });
  }
  srv.Start();

  Thing secret{"s3cret-password"};
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    Request r = get(srv.URL("/away" + std::to_string(status)));
    r.payload = JSONPayload(secret);
    // With a body, both 307 and 308 to a different port are refused and the error names the
    // status.
    auto res = Send(r);
    ASSERT_TRUE(res.err);
    EXPECT_NE(res.err->Text().find(std::to_string(status) + " redirect to another origin"), std::string::npos)
        << res.err->Text();
    // Without a body there is nothing to leak: followed.
    EXPECT_FALSE(Send(get(srv.URL("/away" + std::to_string(status)))).err);
  }
  for (const auto& seen : other.Requests()) EXPECT_EQ(seen.body, "");
  EXPECT_EQ(other.Requests().size(), 2u);

  struct Case {
    const char* from;
    const char* to;
    int status;
    bool body;
    bool refused;
  };
  const Case cases[] = {
      {"https://a.example/x", "http://a.example/y", 302, false, true},
      {"https://a.example/x", "http://a.example/y", 307, true, true},
      {"http://a.example/x", "https://a.example/y", 302, false, false},
      {"https://a.example/x", "https://b.example/y", 302, true, false},  // a 302 drops the body
      {"https://a.example/x", "https://b.example/y", 308, true, true},
      {"https://a.example/x", "https://a.example:8443/y", 307, true, true},
      {"https://a.example/x", "https://A.EXAMPLE:443/y", 307, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const Url from = Url::Parse(c.from).value;
    const Url to = Url::Parse(c.to).value;
    // RedirectRefusal is called with the same URL as both of its first two arguments; a non-empty
    // result means refused. Going from https to http is refused even without a body, another port
    // is another origin, while upper-case host names and the default port 443 keep the same
    // origin.
    EXPECT_EQ(!RedirectRefusal(from, from, to, c.status, c.body).empty(), c.refused);
  }
}

// Answers are bounded while they are read and while they are inflated.
TEST(Request, AnswersBeyondTheLimitFailWithoutBeingKept) {
  auto answer = [](const std::string& encoding, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: " + encoding +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Three MiB of plain body and 16 MiB inflated from a small gzip body; both exceed the 1 MiB
  // limit, one while it is read and one while it is inflated.
  RawServer big(RawServer::Mode::Reply, answer("identity", std::string(3 << 20, ' ')));
  RawServer bomb(RawServer::Mode::Reply, answer("gzip", Gzip(std::string(16 << 20, ' ')).value));
  for (const RawServer* srv : {&big, &bomb}) {
    SCOPED_TRACE(srv == &big ? "plain" : "gzip bomb");
    Request r = get(srv->URL("/"));
    // Inflation counts against the time-out, and a sanitizer build inflates
    // slowly: the whole read below must not end by time.
    r.timeout = Duration(std::chrono::seconds(120));
    r.maxAnswerSize = 1 << 20;
    auto res = Send(r);
    ASSERT_TRUE(res.err);
    // Both fail with TooLarge, and the message states the limit as "1 MiB".
    EXPECT_TRUE(Is(res.err, TooLarge)) << res.err->Text();
    EXPECT_NE(res.err->Text().find("1 MiB"), std::string::npos) << res.err->Text();
    // Within the limit the same answers read whole.
    r.maxAnswerSize = 128 << 20;
    EXPECT_FALSE(Send(r).err);
  }
}

TEST(Request, StreamsTheAnswerToASink) {
  const std::string payload(100000, 'z');
  HttpServer srv;
  // The route sends gzip bytes with a gzip Content-Encoding; by default the sink receives them
  // still compressed.
  srv.Get("/file.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(payload).value, "application/octet-stream");
  });
  srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  srv.Start();

  std::string got;
  Request r = get(srv.URL("/file.bin"));
  r.sink = [&](std::string_view chunk) -> Err {
    got.append(chunk);
    return nullptr;
  };
  auto res = Send(r);
  ASSERT_FALSE(res.err);
  // Streamed as received: still compressed, not kept in the Content.
  EXPECT_EQ(got, Gzip(payload).value);
  // With a sink, Length counts the bytes handed to the sink, and Data stays empty.
  EXPECT_EQ(res.value.Length, static_cast<int64_t>(got.size()));
  EXPECT_TRUE(res.value.Data.empty());
  EXPECT_EQ(res.value.Header("content-encoding"), "gzip");

  // Asked to, the body is decompressed on its way.
  got.clear();
  // With inflateSink set, the sink receives the inflated bytes and the answer's Content-Encoding
  // header is cleared, since it no longer describes them.
  r.inflateSink = true;
  res = Send(r);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(got, payload);
  EXPECT_EQ(res.value.Header("content-encoding"), "");
  // Reset so that the error and sink-failure cases below see the default streaming mode.
  r.inflateSink = false;

  // An error answer is not streamed; it is kept in the Content.
  got.clear();
  r.url = srv.URL("/missing");
  // A 404 answer bypasses the sink: its body lands in Data and the error matches NotFound.
  res = Send(r);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(Is(res.err, errors::NotFound));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(res.value.Data, "nope");

  // A failing sink fails the call with its own error.
  Err full = NewPlain("disk full");
  r.url = srv.URL("/file.bin");
  r.sink = [&](std::string_view) -> Err { return full; };
  res = Send(r);
  // The sink's own error object is returned unchanged, not wrapped.
  EXPECT_EQ(res.err, full);
}

TEST(Request, FollowsRedirectsAndKeepsCredentialsAtTheirOrigin) {
  HttpServer other;
  other.Any("/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  other.Start();
  HttpServer srv;
  // Each hop n below 15 redirects to n + 1, so /hop/0 takes fifteen redirects before the answer
  // "done".
  srv.Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n < 15) {
      res.set_redirect("/hop/" + std::to_string(n + 1), 302);
    } else {
      res.set_content("done", "text/plain");
    }
  });
  srv.Post("/post302", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 302); });
  srv.Post("/post307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 307); });
  srv.Any("/landing",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  srv.Get("/away",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.URL("/there"), 302); });
  srv.Start();

  // More hops than common clients allow.
  CapturedLog captured;
  Request r = get(srv.URL("/hop/0"));
  r.logger = captured.Logger();
  auto res = Send(r);
  ASSERT_FALSE(res.err) << res.err->Text();
  EXPECT_EQ(res.value.Data, "done");
  EXPECT_EQ(captured.Matching("Following WEB Link: ").size(), 15u);
  // 120 Via lines, the sum 1 + 2 + … + 15: the list of earlier hops grows by one with each
  // redirect followed.
  EXPECT_EQ(captured.Matching("Via: ").size(), 15u * 16u / 2u);

  // A write follows a 307 within its origin, body and all, and no 302.
  srv.ClearRequests();
  Thing thing{"t"};
  r = get(srv.URL("/post307"));
  r.payload = JSONPayload(thing);
  r.authorization = "Bearer tok";
  // The POST answered 307 is followed within its origin, resending its body and Authorization to
  // /landing.
  ASSERT_FALSE(Send(r).err);
  r.url = srv.URL("/post302");
  // The POST answered 302 fails instead of being followed, so the server sees it but no landing
  // request after it.
  ASSERT_TRUE(Send(r).err);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/landing");
  EXPECT_EQ(reqs[1].body, "{\"name\":\"t\"}");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
  // The redirected request keeps the call's request id, as retries do.
  EXPECT_EQ(reqs[0].Header("X-Request-Id"), reqs[1].Header("X-Request-Id"));
  EXPECT_EQ(reqs[2].path, "/post302");

  // Another origin (here another port) never sees the credentials.
  r = get(srv.URL("/away"));
  r.authorization = "Bearer tok";
  // Cookie, like Authorization, is dropped when the redirect leaves the origin, while other
  // headers such as X-Keep go along.
  r.headers = {{"Cookie", "session=abc"}, {"X-Keep", "1"}};
  ASSERT_FALSE(Send(r).err);
  auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].Has("Authorization"));
  EXPECT_FALSE(there[0].Has("Cookie"));
  EXPECT_EQ(there[0].Header("X-Keep"), "1");
  // The first server still received the Cookie before the redirect.
  EXPECT_EQ(srv.Requests().back().Header("Cookie"), "session=abc");
}

// A write is done only when answered 2xx: a redirect it does not follow
// (another page would answer 200), 300 or 304 fails it, with the status.
TEST(Request, WritesSucceedOnlyWith2xx) {
  HttpServer other;
  other.Any("/.*", Answer(200, "{}", "application/json"));
  other.Start();
  HttpServer srv;
  srv.Any("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // 300 and 304 get no Location header, and 304 no body, so those are answers without a redirect
    // to follow.
    if (res.status != 300 && res.status != 304) res.set_header("Location", "/landing");
    if (res.status != 304) res.set_content("<a href=\"/landing\">elsewhere</a>", "text/html");
  });
  srv.Any("/away307",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.URL("/there"), 307); });
  srv.Any("/landing", Answer(200, "{}", "application/json"));
  srv.Start();

  struct Case {
    std::string method;
    std::string path;
    int status;  // of the error; 0: success
  };
  const Case cases[] = {
      {"POST", "/status/301", 301},
      {"POST", "/status/302", 302},
      {"PUT", "/status/303", 303},
      {"PATCH", "/status/300", 300},
      {"DELETE", "/status/304", 304},
      // A deletion has no body to leak, but goes nowhere else either.
      {"DELETE", "/away307", 307},
      {"DELETE", "/status/308", 0},
      {"POST", "/status/307", 0},
      // Reads still follow.
      {"GET", "/status/302", 0},
      {"GET", "/away307", 0},
  };
  Thing thing{"t"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    srv.ClearRequests();
    Request r = get(srv.URL(c.path));
    r.method = c.method;
    // Only POST, PUT and PATCH carry a payload; DELETE and GET are sent bodyless.
    if (c.method != "DELETE" && c.method != "GET") r.payload = JSONPayload(thing);
    int status = 0;
    // The request writes the answered status to this int, so the test can read 301 through 304 and
    // 307 even though the call fails.
    r.status = &status;
    auto res = Send(r);
    if (c.status == 0) {
      EXPECT_FALSE(res.err) << res.err->Text();
      continue;
    }
    ASSERT_TRUE(res.err);
    EXPECT_EQ(status, c.status);
    auto e = asError(res.err);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.status);
    EXPECT_EQ(e->id, "error.http." + std::to_string(c.status));
    // The error names the status it was answered with and states the 2xx rule.
    EXPECT_NE(res.err->Text().find(" answered " + std::to_string(c.status)), std::string::npos) << res.err->Text();
    EXPECT_NE(res.err->Text().find("a write succeeds only with a 2xx answer"), std::string::npos);
    // Exactly one request reaches the server: a failed write never follows its redirect.
    EXPECT_EQ(srv.Requests().size(), 1u);
  }
  // The DELETE answered with the cross-origin 307 never reached the other server; only the GET
  // did.
  EXPECT_EQ(other.Requests().size(), 1u);  // the GET
}

// Peers on the other side of TLS than the URL, as real servers answer:
// a TLS alert, nginx's and Go's 400 pages, or (OpenSSL servers) nothing at
// all; and a port where nothing listens. Each is named at the first
// attempt, with the caller's hint.
TEST(Request, WrongSideOfTLSAndRefusedConnectionsAreNamed) {
  // Builds a minimal answer with a status line, an HTML type, a length and the body.
  auto withBody = [](const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  TLS tls;
  // The hints are the caller's own words, appended to the error text after the semicolon.
  tls.hints.addTLS = "add --tls";
  tls.hints.refused = "check --host and --port";
  struct Case {
    std::string name;
    std::string reply;
    std::string text;  // after "127.0.0.1:PORT"
  };
  const Case cases[] = {
      {"TLS alert", std::string("\x15\x03\x03\x00\x02\x02\x32", 7), " answers HTTPS; add --tls"},
      {"nginx", withBody("HTTP/1.1 400 Bad Request", "<center>The plain HTTP request was sent to HTTPS port</center>"),
       " answers HTTPS; add --tls"},
      {"Go", "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n",
       " answers HTTPS; add --tls"},
      {"a banner", "SSH-2.0-OpenSSH_9.2\r\n", " answers in a protocol other than HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each server answers once with the raw reply bytes, whatever was sent to it.
    RawServer raw(RawServer::Mode::Reply, c.reply);
    Request r = get(raw.URL("/api/v1/auth/login"));
    r.tls = tls;
    auto res = Send(r);
    ASSERT_TRUE(res.err);
    // The error begins with host and port, then the diagnosis and a newline; the original failure
    // follows after the newline.
    EXPECT_TRUE(res.err->Text().starts_with("127.0.0.1:" + std::to_string(raw.port()) + c.text + "\n"))
        << res.err->Text();
    // One connection only: these failures are named at the first attempt and not retried.
    EXPECT_EQ(raw.Connections(), 1);
  }

  // Port 1 refuses, and the error uses the refused hint instead of the generic transport message.
  Request r = get("http://127.0.0.1:1/x");
  r.tls = tls;
  auto res = Send(r);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->Text().starts_with("nothing is listening on 127.0.0.1:1; check --host and --port\n"))
      << res.err->Text();
}

TEST(Request, ProxySettings) {
  // The proxy variables never apply to loopback targets.
  HttpServer srv;
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  srv.Start();
  auto res = [&] {
    // The guard sets the variable for the scope of the lambda only and restores it afterwards; the
    // target is loopback, so the dead proxy is never used.
    testing::EnvGuard proxy("http_proxy", "http://127.0.0.1:1");
    return Send(get(srv.URL("/")));
  }();
  ASSERT_FALSE(res.err) << res.err->Text();
  EXPECT_EQ(res.value.Data, "direct");

  // A given proxy receives the request in absolute form; the target name is
  // never resolved here.
  RawServer proxy(RawServer::Mode::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  // A name under .invalid cannot be resolved, so a successful answer shows that the request went
  // only to the proxy.
  Request r = get("http://quillon.invalid/api/v1/proxy");
  r.proxy = proxy.URL("");
  res = Send(r);
  ASSERT_FALSE(res.err) << res.err->Text();
  EXPECT_EQ(res.value.Data, "proxied");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests()[0].starts_with("GET http://quillon.invalid/api/v1/proxy HTTP/1.1\r\n"));
}

// Which variable routes a request. The proxies are loopback servers and the
// target is 0.0.0.0, which is no loopback name, so the proxy variables apply
// to it, yet a request that wrongly went direct would still stay on this
// machine (and need no name lookup).
TEST(Request, ProxyVariables) {
  const char* const names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",   "all_proxy",
                               "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "REQUEST_METHOD"};
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Exactly the variables of `env` are set while the guards live.
  auto only = [&](const Env& env) {
    // One guard per name in the list, set from env or unset when absent, so variables left over
    // from the outer environment cannot change a case.
    std::vector<std::unique_ptr<testing::EnvGuard>> guards;
    for (const char* name : names) {
      auto it = std::find_if(env.begin(), env.end(), [&](const auto& v) { return v.first == name; });
      guards.push_back(std::make_unique<testing::EnvGuard>(name, it == env.end() ? nullptr : it->second.c_str()));
    }
    return guards;
  };

  RawServer a(RawServer::Mode::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
  RawServer b(RawServer::Mode::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
  HttpServer local;
  local.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  local.Start();
  // A proxy on port 1 refuses connections, so a loopback case that went through it would fail
  // instead of answering "direct".
  const std::string dead = "http://127.0.0.1:1";
  const std::string remote = "http://0.0.0.0:1/x";
  struct Case {
    std::string name;
    Env env;
    std::string url;
    std::string given;  // the request's own proxy
    std::string want;   // the answer's body
  } cases[] = {
      {"http_proxy", {{"http_proxy", a.URL("")}}, remote, "", "a"},
      {"HTTP_PROXY", {{"HTTP_PROXY", a.URL("")}}, remote, "", "a"},
      {"ALL_PROXY", {{"ALL_PROXY", a.URL("")}}, remote, "", "a"},
      {"HTTP_PROXY before http_proxy", {{"HTTP_PROXY", a.URL("")}, {"http_proxy", b.URL("")}}, remote, "", "a"},
      // Under CGI, HTTP_PROXY may come from a request header.
      {"CGI", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", a.URL("")}, {"http_proxy", b.URL("")}}, remote, "", "b"},
      {"given proxy", {{"HTTP_PROXY", a.URL("")}, {"ALL_PROXY", a.URL("")}}, remote, b.URL(""), "b"},
      // Loopback targets never go through a proxy from the environment...
      {"loopback, http_proxy", {{"http_proxy", dead}}, local.URL("/"), "", "direct"},
      {"loopback, HTTP_PROXY", {{"HTTP_PROXY", dead}}, local.URL("/"), "", "direct"},
      {"loopback, ALL_PROXY", {{"ALL_PROXY", dead}, {"all_proxy", dead}}, local.URL("/"), "", "direct"},
      {"localhost, HTTP_PROXY",
       {{"HTTP_PROXY", dead}, {"http_proxy", dead}},
       "http://localhost:" + std::to_string(local.port()) + "/",
       "",
       "direct"},
      // ...but through one given to the request.
      {"loopback, given proxy", {}, local.URL("/"), b.URL(""), "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto guards = only(c.env);
    Request r = get(c.url);
    r.proxy = c.given;
    // One attempt, so a wrong route fails at once instead of being retried.
    r.attempts = 1;
    auto res = Send(r);
    // ADD_FAILURE records the error and moves on to the next case, so one bad route does not hide
    // the others.
    if (res.err) {
      ADD_FAILURE() << res.err->Text();
      continue;
    }
    EXPECT_EQ(res.value.Data, c.want);
  }
  ASSERT_FALSE(a.Requests().empty());
  // The proxy receives the request line in absolute form, with scheme, host and port.
  EXPECT_TRUE(a.Requests()[0].starts_with("GET http://0.0.0.0:1/x HTTP/1.1\r\n")) << a.Requests()[0];

  // https URLs take https_proxy or HTTPS_PROXY, which gets a tunnel request
  // (the TLS handshake through it then fails: the server is no proxy).
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
    SCOPED_TRACE(name);
    RawServer tunnel(RawServer::Mode::Reply, "HTTP/1.1 200 Connection established\r\n\r\n");
    // The http variables point at another server, so a CONNECT arriving at the tunnel shows that
    // the https variables were used.
    const auto guards = only({{name, tunnel.URL("")}, {"HTTP_PROXY", a.URL("")}, {"http_proxy", a.URL("")}});
    Request r = get("https://0.0.0.0:1/x");
    r.attempts = 1;
    EXPECT_TRUE(Send(r).err);
    ASSERT_FALSE(tunnel.Requests().empty());
    // For https the proxy receives a CONNECT naming host and port only, never the path.
    EXPECT_TRUE(tunnel.Requests()[0].starts_with("CONNECT 0.0.0.0:1 HTTP/1.1\r\n")) << tunnel.Requests()[0];
  }
}

TEST(Request, TLSPeersAreVerified) {
  // A self-signed certificate for 127.0.0.1: the handshake must fail, at
  // once and without retries.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_TRUE(key);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  httplib::SSLServer srv(cert, key);
  // The server is built from the certificate and key before they are freed here.
  X509_free(cert);
  EVP_PKEY_free(key);
  std::atomic<int> served{0};
  srv.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  // The listen call blocks, so it runs on its own thread; the loop after it waits until the server
  // accepts.
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  Request r = get("https://127.0.0.1:" + std::to_string(port) + "/");
  r.authorization = "Bearer tok";
  auto res = Send(r);
  // The server is stopped and joined before any assertion, so a failed assertion cannot leave the
  // thread running.
  srv.stop();
  t.join();
  ASSERT_TRUE(res.err);
  auto e = asError(res.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "error.runtime");
  EXPECT_FALSE(res.err->Text().starts_with("Giving up")) << res.err->Text();
  // The handler never ran: verification failed during the handshake, before the request with its
  // token was sent.
  EXPECT_EQ(served.load(), 0);
}

TEST(Request, RetryAfterValues) {
  using std::chrono::seconds;
  // A fixed instant, so date-form values turn into known waits.
  const auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    std::string value;
    std::optional<Duration> wait;
  };
  // Seconds and dates are both accepted; a value over the cap, here 61 seconds or a day later, is
  // clamped to kMaxRetryAfter, and a date already past yields zero.
  const Case cases[] = {
      {"3", Duration(seconds(3))},
      {" 0 ", Duration(seconds(0))},
      {"61", kMaxRetryAfter},
      {"99999999999", kMaxRetryAfter},
      {"Wed, 21 Oct 2015 07:28:05 GMT", Duration(seconds(5))},
      {"Wed, 21 Oct 2015 07:20:00 GMT", Duration(seconds(0))},  // already past
      {"Thu, 22 Oct 2015 07:28:00 GMT", kMaxRetryAfter},
      {"", std::nullopt},
      {"-3", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:05", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfter(c.value, now), c.wait);
  }
}

TEST(Request, NamedBusyStatusesAreRetriedAfterRetryAfter) {
  std::atomic<int> calls{0};
  HttpServer srv;
  srv.Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
    // Only the first call answers 429, with a Retry-After of zero seconds so the retry is
    // immediate.
    if (++calls == 1) {
      res.status = 429;
      res.set_header("Retry-After", "0");
      return;
    }
    res.set_content("{}", "application/json");
  });
  srv.Start();
  Request r = get(srv.URL("/busy"));
  // Without retryStatuses the 429 ends the call; that first call moves the counter to one, which
  // is why it is reset.
  EXPECT_TRUE(Send(r).err);  // not named: the 429 is the answer
  r.retryStatuses = kBusyStatuses;
  calls = 0;
  auto res = Send(r);
  ASSERT_FALSE(res.err) << res.err->Text();
  // Two server calls: the 429 and the successful retry.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Request, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "db.localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"example.com", "10.0.0.1", "localhost.example.com", "0.0.0.0", "::ffff:8.8.8.8", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(Gzip, RoundTripsAndRejectsGarbage) {
  std::string text = "hello hello hello";
  auto z = Gzip(text);
  ASSERT_FALSE(z.err);
  EXPECT_EQ(Gunzip(z.value).value, text);
  // Two members read as one stream.
  EXPECT_EQ(Gunzip(z.value + Gzip("!").value).value, text + "!");
  EXPECT_TRUE(Gunzip("plain").err);
  // Input that is not gzip, or that is cut halfway, fails instead of returning partial text.
  EXPECT_TRUE(Gunzip(z.value.substr(0, z.value.size() / 2)).err);
}

// The streaming forms agree with the whole-body ones, whatever the pieces.
TEST(Gzip, StreamsInAnyPiecesAsTheWholeBodyFunctionsDo) {
  std::string text;
  // Twenty thousand comma-separated multiples of 7919 give a long text that does not compress
  // trivially.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919) + ",";
  // Compressed in pieces: the same bytes as in one go.
  std::string streamed;
  Deflater d([&](std::string_view bytes) -> Err {
    streamed.append(bytes);
    return nullptr;
  });
  // Fed in 1000-byte pieces, the Deflater must produce byte for byte what Gzip makes in one call.
  for (size_t at = 0; at < text.size(); at += 1000) ASSERT_FALSE(d.Write(std::string_view(text).substr(at, 1000)));
  ASSERT_FALSE(d.Finish());
  EXPECT_EQ(streamed, Gzip(text).value);

  struct Case {
    const char* name;
    bool gzip;
    std::string body;
    std::string text;
    bool complete;
  };
  std::string zlibWrapped, rawDeflate;
  // In zlib, a positive window size adds the zlib header and checksum, while a negative one writes
  // raw deflate data without them.
  for (int bits : {MAX_WBITS, -MAX_WBITS}) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // compressBound plus 64 bytes leaves room for the whole output and its header and trailer, so
    // one deflate call with Z_FINISH completes.
    std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    (bits > 0 ? zlibWrapped : rawDeflate) = out;
  }
  const std::string z = Gzip(text).value;
  const Case cases[] = {
      {"gzip", true, z, text, true},
      {"two gzip members", true, z + Gzip("!").value, text + "!", true},
      {"deflate, zlib-wrapped", false, zlibWrapped, text, true},
      {"deflate, raw", false, rawDeflate, text, true},
      {"said gzip, is not", true, "plain text", "plain text", true},
      {"cut gzip", true, z.substr(0, z.size() / 2), "", false},
  };
  for (const Case& c : cases) {
    // Each body is fed one byte at a time, in 4096-byte pieces and whole, to show the result does
    // not depend on where the pieces split.
    for (size_t piece : {size_t{1}, size_t{4096}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // The flag says whether the body is declared gzip; with it false, both zlib-wrapped and raw
      // deflate inflate.
      Inflater in(c.gzip);
      std::string got;
      const auto out = [&](std::string_view bytes) -> Err {
        got.append(bytes);
        return nullptr;
      };
      for (size_t at = 0; at < c.body.size(); at += piece) {
        ASSERT_FALSE(in.Feed(std::string_view(c.body).substr(at, piece), out));
      }
      // A half body is accepted piece by piece without error, but Complete reports false because
      // the stream never ended.
      EXPECT_EQ(in.Complete(), c.complete);
      if (c.complete) {
        EXPECT_EQ(got, c.text);
      }
    }
  }
  // Bytes that are not deflate fail.
  Inflater bad(true);
  std::string broken = z;
  // Bytes 20 and 21 lie past the ten-byte gzip header, inside the deflate data, so inverting them
  // makes Feed return an error.
  broken[20] = static_cast<char>(~broken[20]);
  broken[21] = static_cast<char>(~broken[21]);
  EXPECT_TRUE(bad.Feed(broken, [](std::string_view) -> Err { return nullptr; }));
}

// The limit bounds the room the inflated text takes, not only its length:
// growing by doubling would hold up to twice the limit.
TEST(Gzip, TheInflatedTextTakesNoMoreRoomThanTheLimit) {
  // A 700 KiB limit, with 600 KiB of spaces as the expected text: text that doubles its buffer
  // past 512 KiB would reach 1 MiB, more than the limit.
  const size_t limit = 700 << 10;
  const std::string spaces(600 << 10, ' ');
  struct Case {
    const char* name;
    std::string data;
    std::string text;
  };
  // Two members of 300 KiB each inflate to the same 600 KiB, so the room must also be bounded when
  // the text grows across members.
  const std::string half(300 << 10, ' ');
  std::string lying = Gzip(spaces).value;
  // Only the trailer's last four bytes change; the compressed data stays valid.
  lying.replace(lying.size() - 4, 4, "\xff\xff\xff\x7f");  // claims 2 GiB
  const Case cases[] = {
      {"one member", Gzip(spaces).value, spaces},
      {"two members", Gzip(half).value + Gzip(half).value, spaces},
      {"a trailer that claims more than the data can hold", lying, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Gunzip(c.data, limit);
    if (c.text.empty()) {
      EXPECT_TRUE(r.err);  // the size check of the trailer fails
      continue;
    }
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.value, c.text);
    // The capacity, not only the size, must stay within the limit.
    EXPECT_LE(r.value.capacity(), limit);
  }
  // One space over the limit fails with TooLarge.
  EXPECT_TRUE(Is(Gunzip(Gzip(std::string(limit + 1, ' ')).value, limit).err, TooLarge));
}

}  // namespace
}  // namespace tarn::http
