// The sandbox service itself: legacy mode, initial configuration, state
// file and faults, as the end-to-end tests and the demo rely on them.
#include "support/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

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

// A client connection made by hand, for what an HTTP client library does
// not do on request: stay connected without asking anything, or keep a
// connection idle after an answer.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(const std::string& request) {
    return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }

  // What arrives within `wait` (until the peer ends the connection, or until
  // an answer with a Content-Length is whole); `ended` tells whether the
  // peer ended the connection.
  std::string Receive(std::chrono::milliseconds wait, bool* ended = nullptr) {
    std::string got;
    if (ended) *ended = false;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        if (ended) *ended = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      if (answerComplete(got)) break;
    }
    return got;
  }

 private:
  static bool answerComplete(const std::string& got) {
    auto end = got.find("\r\n\r\n");
    auto length = got.find("Content-Length: ");
    if (end == std::string::npos || length == std::string::npos || length > end) return false;
    return got.size() >= end + 4 + std::stoul(got.substr(length + 16));
  }

  int fd_ = -1;
};

std::string request(const std::string& method, const std::string& path, const std::string& body = "") {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer fixed\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A kept connection waits up to 30 s for its next request inside the HTTP
// library; a signal must end the sandbox well before that, with idle,
// silent, delayed and hanging connections open, and leave a whole state
// file holding what was done and nothing of what the stop cut short. The
// bound is generous: it tells "at once" from "after the keep-alive wait".
TEST(Sandbox, SignalEndsItPromptlyWhateverTheConnectionsDo) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    SandboxProcess::Options o;
    o.program = SandboxProgram();
    o.extraArgs = {"--state-file", (dir / "state.json").string(), "--token", "fixed"};
    SandboxProcess box(o);
    ASSERT_TRUE(box.ok()) << box.error();

    RawConnection kept(box.port()), silent(box.port()), delayed(box.port()), hanging(box.port());
    ASSERT_TRUE(kept.ok() && silent.ok() && delayed.ok() && hanging.ok());
    ASSERT_TRUE(kept.Send(request("POST", "/api/v1/tenants", R"({"name":"kept"})")));
    std::string answer = kept.Receive(std::chrono::seconds(10));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;

    ASSERT_TRUE(box.SetFaults(R"({"rules":[
      {"method":"POST","path":"/api/v1/tenants","delayMs":600000},
      {"path":"/api/v1/storages","hang":true}]})"));
    ASSERT_TRUE(delayed.Send(request("POST", "/api/v1/tenants", R"({"name":"late"})")));
    ASSERT_TRUE(hanging.Send(request("GET", "/api/v1/storages")));
    auto inFlight = [&] {
      auto stats = nlohmann::json::parse(box.Stats(), nullptr, false);
      return stats.is_object() ? stats.value("inFlight", 0) : -1;
    };
    for (int i = 0; i < 500 && inFlight() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(inFlight(), 2);

    int status = box.SignalAndWait(signal, std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "the sandbox was still running 10 s after the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    // Every connection has ended; the waiting ones were refused, not served.
    bool ended = false;
    EXPECT_EQ(kept.Receive(std::chrono::seconds(2), &ended), "");
    EXPECT_TRUE(ended);
    EXPECT_EQ(silent.Receive(std::chrono::seconds(2), &ended), "");
    EXPECT_TRUE(ended);
    for (RawConnection* c : {&delayed, &hanging}) {
      std::string cut = c->Receive(std::chrono::seconds(2));
      EXPECT_TRUE(cut.empty() || cut.starts_with("HTTP/1.1 503")) << cut;
    }
    auto saved = nlohmann::json::parse(dir.Read("state.json"));
    ASSERT_EQ(saved["tenants"].size(), 1u) << saved.dump();
    EXPECT_EQ(saved["tenants"][0]["name"], "kept");
  }
}

}  // namespace
}  // namespace tarn::testing
