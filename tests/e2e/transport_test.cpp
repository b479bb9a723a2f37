// How tarn-cli reaches a service: HTTPS with private authorities and client
// certificates, time-outs, answers that ask it to slow down, reused
// connections and parallel requests, all against the sandbox.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "e2e/support.h"
#include "support/test_pki.h"

namespace e2e {
namespace {

using tarn::testing::TestPKI;

// The keys and certificates of the suite, made once.
const TestPKI& PKI() {
  static TempDir dir{"tarn-pki"};
  static const TestPKI pki = tarn::testing::MakeTestPKI(dir.path());
  return pki;
}

struct TLSServer {
  std::string cert;
  std::string clientCA;  // empty: no client certificate required
  bool legacy = false;
  std::string config;
};

std::unique_ptr<SandboxProcess> StartTLSSandbox(const TLSServer& s) {
  const TestPKI& pki = PKI();
  SandboxProcess::Options o;
  o.program = tarn::testing::SandboxProgram();
  o.legacy = s.legacy;
  o.config = s.config;
  o.tlsCert = s.cert;
  o.tlsKey = pki.serverKey;
  o.clientCA = s.clientCA;
  o.caFile = pki.caCert;
  if (!s.clientCA.empty()) {
    o.clientCert = pki.clientCert;
    o.clientKey = pki.clientKey;
  }
  auto box = std::make_unique<SandboxProcess>(o);
  EXPECT_TRUE(box->ok()) << box->error();
  return box;
}

json Stats(const SandboxProcess& s) {
  const std::string text = s.Stats();
  EXPECT_FALSE(text.empty()) << "the sandbox statistics cannot be read";
  return text.empty() ? json::object() : json::parse(text);
}

// `n` tenants, numbered from `first`.
json TenantList(int n, int first = 0) {
  json list = json::array();
  for (int i = first; i < first + n; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    list.push_back({{"id", id}, {"name", "tenant " + std::to_string(i)}});
  }
  return list;
}

// A document of `n` tenants.
std::string Tenants(int n) {
  return json{{"tenants", TenantList(n)}}.dump();
}

// `n` storages, numbered from `first`.
json StorageList(int n, int first = 0) {
  json list = json::array();
  for (int i = first; i < first + n; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", i);
    list.push_back({{"id", id}, {"name", "storage " + std::to_string(i)}, {"provider", "aws"}});
  }
  return list;
}

// The index of the first and of the last request line starting with
// `prefix` (-1 when none).
std::pair<int, int> Span(const std::vector<std::string>& lines, const std::string& prefix) {
  int first = -1, last = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(prefix)) continue;
    if (first < 0) first = static_cast<int>(i);
    last = static_cast<int>(i);
  }
  return {first, last};
}

// A loopback port that refuses connections: bound, never listening, so no
// other program takes it while the test runs.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether `err` holds `line` as a line of its own, or as the end of the
// line that starts with the command's "Error: ".
bool HasLine(const std::string& err, const std::string& line) {
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    const bool starts =
        at == 0 || err[at - 1] == '\n' || err.compare(0, at, "Failed to backup 127.0.0.1. Error: ") == 0;
    const bool ends = at + line.size() == err.size() || err[at + line.size()] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

class TransportTest : public E2ETest {
 protected:
  void SetUp() override { ASSERT_EQ(PKI().error, ""); }

  // Runs tarn-cli with `args` on a terminal that script(1) gives it; what
  // the terminal showed comes back on standard output.
  RunResult UnderTerminal(const std::vector<std::string>& args) const {
    std::string command = TarnProgram();
    for (const auto& a : args) command += " '" + a + "'";
    tarn::testing::RunOptions ro;
    ro.args = {"-qec", command, "/dev/null"};
    ro.env = tarn::testing::BaseEnvironment();
    ro.env["HOME"] = dir_.path().string();
    ro.cwd = dir_.path();
    return tarn::testing::Run("/usr/bin/script", ro);
  }
};

TEST_F(TransportTest, HttpsWithAPrivateAuthorityFromEverySource) {
  const TestPKI& pki = PKI();
  auto service = StartTLSSandbox({pki.serverCert, "", false, SampleConfig()});
  ASSERT_TRUE(service->url().starts_with("https://"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    tarn::testing::Environment env;
    std::string file;  // configuration file (.rimu-cli)
  };
  const Case cases[] = {
      {"options", {"--tls", "--ca-cert", pki.caCert}, {}, ""},
      {"environment", {}, {{"RIMU_TLS", "true"}, {"RIMU_CA_CERT", pki.caCert}}, ""},
      {"configuration file", {}, {}, "tls: true\nca_cert: " + pki.caCert + "\n"},
      {"SSL_CERT_FILE", {"--tls"}, {{"SSL_CERT_FILE", pki.caCert}}, ""},
      {"SSL_CERT_DIR", {"--tls"}, {{"SSL_CERT_DIR", pki.caDir}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    std::filesystem::remove(dir_ / ".rimu-cli");
    if (!c.file.empty()) dir_.Write(".rimu-cli", c.file);
    auto r = Tarn(Args({{"backup"}, Connection(*service), c.args}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json::parse(r.out).at("tenants").size(), json::parse(SampleConfig()).at("tenants").size());
  }

  // restore and the legacy client go the same way.
  env_.clear();
  std::filesystem::remove(dir_ / ".rimu-cli");
  auto empty = StartTLSSandbox({pki.serverCert, "", false, ""});
  auto restored = Tarn(Args({{"restore", "--tls", "--ca-cert", pki.caCert}, Connection(*empty)}), SampleConfig());
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(State(*empty).at("tenants").size(), json::parse(SampleConfig()).at("tenants").size());

  auto legacy = StartTLSSandbox({pki.serverCert, "", true, R"({"proxy":"http://legacy:3128"})"});
  auto r = Tarn(Args({{"backup", "--tls", "--ca-cert", pki.caCert}, Connection(*legacy)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).at("proxy"), "http://legacy:3128");
}

TEST_F(TransportTest, RefusedCertificatesNameTheFailedCheck) {
  const TestPKI& pki = PKI();
  struct Case {
    std::string name;
    std::string serverCert;
    std::string trusted;  // --ca-cert; empty: the system store
    std::string check;    // in the message
  };
  const Case cases[] = {
      {"unknown authority", pki.serverCert, "", "unable to get local issuer certificate"},
      {"other authority", pki.serverCert, pki.otherCACert, "unable to get local issuer certificate"},
      {"wrong host name", pki.otherHostCert, pki.caCert,
       "no alternative certificate subject name matches target host name"},
      {"expired", pki.expiredCert, pki.caCert, "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = StartTLSSandbox({c.serverCert, "", false, SampleConfig()});
    std::vector<std::string> args = {"backup", "--tls"};
    if (!c.trusted.empty()) args.insert(args.end(), {"--ca-cert", c.trusted});
    auto r = Tarn(Args({args, Connection(*service)}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Failed to backup 127.0.0.1. Error: ")) << r.err;
    EXPECT_NE(r.err.find(c.check), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--ca-cert FILE"), std::string::npos) << r.err;
    // Refused at once: nothing reached the API, nothing was tried again.
    EXPECT_TRUE(RequestLines(*service).empty());
  }
}

TEST_F(TransportTest, MutualTLS) {
  const TestPKI& pki = PKI();
  auto service = StartTLSSandbox({pki.serverCert, pki.caCert, false, SampleConfig()});
  const std::vector<std::string> tls = {"--tls", "--ca-cert", pki.caCert};

  auto with = Tarn(
      Args({{"backup", "--client-cert", pki.clientCert, "--client-key", pki.clientKey}, tls, Connection(*service)}));
  ASSERT_EQ(with.exitCode, 0) << with.err;
  EXPECT_EQ(with.err, "");

  env_ = {{"RIMU_CLIENT_CERT", pki.clientCert}, {"RIMU_CLIENT_KEY", pki.clientKey}};
  auto fromEnv = Tarn(Args({{"backup"}, tls, Connection(*service)}));
  EXPECT_EQ(fromEnv.exitCode, 0) << fromEnv.err;
  env_.clear();

  // A certificate the server does not take, or none, is named as such at
  // once: one handshake, not five attempts ending in a time-out.
  struct Case {
    std::string name;
    std::vector<std::string> client;
    std::string command;
    int exitCode;
    std::string line;
  };
  const std::string hint = "; check --client-cert/--client-key";
  const Case cases[] = {
      {"none, backup",
       {},
       "backup",
       2,
       "the server requires a client certificate and none was given (certificate required)" + hint},
      {"another authority's, backup",
       {"--client-cert", pki.otherClientCert, "--client-key", pki.clientKey},
       "backup",
       2,
       "the server refused the client certificate (unknown ca)" + hint},
      {"another authority's, restore",
       {"--client-cert", pki.otherClientCert, "--client-key", pki.clientKey},
       "restore",
       1,
       "the server refused the client certificate (unknown ca)" + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->ClearRequests();
    std::filesystem::remove(dir_ / "run.log");
    auto r = Tarn(Args({{c.command, "--log", (dir_ / "run.log").string()}, c.client, tls, Connection(*service)}), "{}");
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(HasLine(r.err, c.line)) << r.err;
    EXPECT_EQ(r.err.find("Giving up"), std::string::npos) << r.err;
    EXPECT_FALSE(HasMessage(LogRecords(dir_.Read("run.log")), "Temporary failed to send request"));
    EXPECT_TRUE(RequestLines(*service).empty());
  }
}

// Plain HTTP to a TLS port, TLS to a plain one and a port where nothing
// listens each end the run at the first attempt, with a line that names
// the fix.
TEST_F(TransportTest, WrongPortsAndSchemesAreNamedAtOnce) {
  const TestPKI& pki = PKI();
  auto tlsService = StartTLSSandbox({pki.serverCert, "", false, SampleConfig()});
  auto plainService = StartSandbox(false, SampleConfig());
  RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  const std::string tlsAt = "127.0.0.1:" + std::to_string(tlsService->port());
  const std::string plainAt = "127.0.0.1:" + std::to_string(plainService->port());
  const std::vector<std::string> nowhere = {"--host", "127.0.0.1", "--port",     std::to_string(refusing.port()),
                                            "--user", "admin",     "--password", "admin"};
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    SandboxProcess* service;  // the one that must see no API request
    int exitCode;
    std::string line;
  };
  const std::vector<std::string> tls = {"--tls", "--ca-cert", pki.caCert};
  const Case cases[] = {
      {"plain HTTP to a TLS port, backup", "backup", Connection(*tlsService), tlsService.get(), 2,
       tlsAt + " answers HTTPS; add --tls"},
      {"plain HTTP to a TLS port, restore", "restore", Connection(*tlsService), tlsService.get(), 1,
       tlsAt + " answers HTTPS; add --tls"},
      {"TLS to a plain port, backup", "backup", Args({tls, Connection(*plainService)}), plainService.get(), 2,
       plainAt + " does not speak TLS; remove --tls (or check --port)"},
      {"TLS to a plain port, restore", "restore", Args({tls, Connection(*plainService)}), plainService.get(), 1,
       plainAt + " does not speak TLS; remove --tls (or check --port)"},
      {"nothing listening, backup", "backup", nowhere, nullptr, 2,
       "nothing is listening on 127.0.0.1:" + std::to_string(refusing.port()) + "; check --host and --port"},
      {"nothing listening, restore", "restore", nowhere, nullptr, 1,
       "nothing is listening on 127.0.0.1:" + std::to_string(refusing.port()) + "; check --host and --port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "run.log");
    auto r = Tarn(Args({{c.command, "--log", (dir_ / "run.log").string()}, c.args}), R"({"proxy":"http://p:3128"})");
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(HasLine(r.err, c.line)) << r.err;
    // One attempt: nothing was tried again, nothing reached the API.
    EXPECT_EQ(r.err.find("Giving up"), std::string::npos) << r.err;
    const auto records = LogRecords(dir_.Read("run.log"));
    EXPECT_FALSE(HasMessage(records, "Temporary failed to send request"));
    EXPECT_FALSE(HasMessage(records, "Waiting for"));
    if (c.service != nullptr) {
      EXPECT_TRUE(RequestLines(*c.service).empty());
    }
  }
}

// A write answered with a redirect was not done: a proxy that sends it to a
// login page (which answers 200) must not make the restore succeed. Only a
// 307 or 308 within the service is followed, body and all.
TEST_F(TransportTest, WritesSucceedOnlyWith2xx) {
  struct Case {
    std::string name;
    std::string rule;
    std::vector<std::string> args;
    std::string input;
    std::string seen;  // in the message; empty: the restore succeeds
  };
  const std::string proxyDoc = R"({"proxy":"http://p.example:3128"})";
  const std::string tenantDoc = R"({"tenants":[{"id":"00000000-0000-4000-8000-000000000001","name":"a"}]})";
  const Case cases[] = {
      {"302 to a page that answers 200",
       R"({"method":"POST","path":"/api/v1/proxy","status":302,"headers":{"Location":"/api/v1/proxy"}})",
       {},
       proxyDoc,
       R"(Post "http://127.0.0.1:PORT/api/v1/proxy" answered 302 Found, to http://127.0.0.1:PORT/api/v1/proxy, not followed: a write succeeds only with a 2xx answer)"},
      {"303 to a page that answers 200",
       R"({"method":"POST","path":"/api/v1/tenants","status":303,"headers":{"Location":"/api/v1/proxy"}})",
       {"--jobs", "1"},
       tenantDoc,
       "answered 303 See Other, to http://127.0.0.1:PORT/api/v1/proxy, not followed"},
      {"301 of a deletion",
       R"({"method":"DELETE","path":"/api/v1/tenants/*","status":301,"headers":{"Location":"/api/v1/proxy"}})",
       {"--overwrite", "--no-snapshot", "--jobs", "1"},
       tenantDoc,
       "answered 301 Moved Permanently, to http://127.0.0.1:PORT/api/v1/proxy, not followed"},
      {"304", R"({"method":"POST","path":"/api/v1/proxy","status":304})", {}, proxyDoc, "answered 304 Not Modified"},
      {"307 within the service",
       R"({"method":"POST","path":"/api/v1/proxy","status":307,"times":1,"headers":{"Location":"/api/v1/proxy"}})",
       {},
       proxyDoc,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = StartSandbox(
        false, R"({"proxy":"http://old:3128","tenants":[{"id":"00000000-0000-4000-8000-000000000099","name":"held"}]})",
        R"({"rules":[)" + c.rule + "]}");
    auto r = Tarn(Args({{"restore"}, c.args, Connection(*service)}), c.input);
    const std::string port = std::to_string(service->port());
    if (c.seen.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(State(*service).at("proxy"), "http://p.example:3128");
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(std::regex_replace(c.seen, std::regex("PORT"), port)), std::string::npos) << r.err;
    // Nothing was written, and the redirect (always to the proxy, which
    // answers 200 to a read) was not followed.
    const json state = State(*service);
    EXPECT_EQ(state.at("proxy"), "http://old:3128");
    EXPECT_EQ(state.at("tenants").size(), 1u);
    const auto lines = RequestLines(*service);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "GET /api/v1/proxy"), lines.end())
        << ::testing::PrintToString(lines);
  }
}

// --ca-cert (and SSL_CERT_FILE / SSL_CERT_DIR) trust exactly what they
// name: an authority that only the system store holds is refused. The
// store is replaced inside a private mount namespace, so the machine's own
// is never touched.
TEST_F(TransportTest, NamedAuthoritiesAreTheOnlyOnesTrusted) {
  const TestPKI& pki = PKI();
  // The system store of the namespace: the test authority as the bundle
  // and under its hashed name, as Debian's /etc/ssl/certs holds them.
  const std::filesystem::path store = dir_ / "store";
  std::filesystem::create_directories(store);
  std::filesystem::copy(pki.caDir, store);
  std::filesystem::copy_file(pki.caCert, store / "ca-certificates.crt");
  auto inNamespace = [&](const std::vector<std::string>& args, const tarn::testing::Environment& env) {
    tarn::testing::RunOptions o;
    o.args = {"-m",          "/bin/sh",     "-c", "mount --bind \"$1\" /etc/ssl/certs && shift && exec \"$0\" \"$@\"",
              TarnProgram(), store.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = tarn::testing::BaseEnvironment();
    o.env["HOME"] = dir_.path().string();
    for (const auto& [k, v] : env) o.env[k] = v;
    o.cwd = dir_.path();
    return tarn::testing::Run("/usr/bin/unshare", o);
  };
  auto permitted = inNamespace({"--version"}, {});
  if (permitted.exitCode != 0) {
    GTEST_SKIP() << "a private mount namespace is not permitted here: " << permitted.err;
  }

  auto service = StartTLSSandbox({pki.serverCert, "", false, SampleConfig()});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    tarn::testing::Environment env;
    bool trusted;
  };
  const Case cases[] = {
      // The namespace's store is the one read when nothing is named.
      {"nothing named", {}, {}, true},
      {"--ca-cert names another", {"--ca-cert", pki.otherCACert}, {}, false},
      {"--ca-cert names another, SSL_CERT_DIR the right one",
       {"--ca-cert", pki.otherCACert},
       {{"SSL_CERT_DIR", pki.caDir}},
       false},
      {"--ca-cert names another, SSL_CERT_FILE the right one",
       {"--ca-cert", pki.otherCACert},
       {{"SSL_CERT_FILE", pki.caCert}},
       false},
      {"SSL_CERT_FILE names another", {}, {{"SSL_CERT_FILE", pki.otherCACert}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = inNamespace(Args({{"backup", "--tls"}, c.args, Connection(*service)}), c.env);
    if (c.trusted) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("unable to get local issuer certificate"), std::string::npos) << r.err;
  }
}

TEST_F(TransportTest, CredentialsInClearAreWarnedAbout) {
  // A host that is not this machine, reached through a proxy that is the
  // sandbox on loopback: nothing leaves the machine, not even a name lookup.
  auto service = StartSandbox(false, SampleConfig());
  const std::string warning =
      "Warning: the credentials go to quillon.example in clear text over plain HTTP; use --tls to encrypt the "
      "connection\n";
  env_ = {{"HTTP_PROXY", service->url()}};
  auto plain = Tarn({"backup", "--host", "quillon.example", "--port", "8080", "--timeout", "2s"});
  EXPECT_NE(plain.exitCode, 0);
  EXPECT_TRUE(plain.err.starts_with(warning)) << plain.err;
  EXPECT_EQ(plain.err.find(warning, 1), std::string::npos) << "warned twice:\n" << plain.err;
  // The proxy saw the login go by in clear: the warning told the truth.
  const auto seen = RequestLines(*service);
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.front().find("auth/login"), std::string::npos) << seen.front();
  // diff logs in the same way, so it warns the same way.
  auto diff = Tarn({"diff", "--host", "quillon.example", "--port", "8080", "--timeout", "2s"}, "{}");
  EXPECT_TRUE(diff.err.starts_with(warning)) << diff.err;

  env_.clear();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"restore", "--host", "localhost", "--port", std::to_string(service->port()), "-w", "admin"},
           {"restore", "--host", "127.0.0.1", "--port", std::to_string(service->port()), "-w", "admin"},
       }) {
    auto r = Tarn(args, "{}");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TransportTest, TimeoutOptionAppliesToEveryRequest) {
  // The first request of the part is answered after 1.5 seconds: with
  // --timeout 1s that attempt times out and the next one succeeds.
  struct Case {
    std::string name;
    bool legacy;
    std::string command;
    std::string rule;
    std::string input;
  };
  const Case cases[] = {
      {"restore", false, "restore", R"({"method":"POST","path":"/api/v1/proxy","delayMs":1500,"times":1})",
       R"({"proxy":"http://p.example:3128"})"},
      {"backup", false, "backup", R"({"method":"GET","path":"/api/v1/proxy","delayMs":1500,"times":1})", ""},
      {"legacy backup", true, "backup", R"({"method":"GET","path":"/api/v1/proxy","delayMs":1500,"times":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = StartSandbox(c.legacy, R"({"proxy":"http://p.example:3128"})", R"({"rules":[)" + c.rule + "]}");
    auto r = Tarn(Args({{c.command, "--timeout", "1s", "--log", (dir_ / "run.log").string()}, Connection(*service)}),
                  c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    bool timedOut = false;
    for (const auto& record : LogRecords(dir_.Read("run.log"))) {
      const std::string msg = record.value("msg", "");
      timedOut = timedOut || (msg.starts_with("Temporary failed to send request") && msg.find("/1s)") != msg.npos);
    }
    EXPECT_TRUE(timedOut);
    std::filesystem::remove(dir_ / "run.log");
  }
}

TEST_F(TransportTest, RateLimitedAnswersWaitForRetryAfter) {
  auto service = StartSandbox(false, "", R"({"rules":[
      {"method":"POST","path":"/api/v1/tenants","status":429,"times":1,"headers":{"Retry-After":"2"}},
      {"method":"POST","path":"/api/v1/proxy","status":503,"times":1}]})");
  auto r =
      Tarn(Args({{"restore", "--jobs", "1", "--log", (dir_ / "run.log").string()}, Connection(*service)}),
           R"({"proxy":"http://p.example:3128","tenants":[{"id":"00000000-0000-4000-8000-000000000001","name":"a"}]})");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(State(*service).at("tenants").size(), 1u);
  EXPECT_EQ(State(*service).at("proxy"), "http://p.example:3128");
  const auto messages = Messages(LogRecords(dir_.Read("run.log")));
  // The 429 named its wait; the 503 named none and got the usual pause.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Waiting for 2s before trying again"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Waiting for 1s before trying again"), messages.end());
  std::vector<std::string> attempts;
  for (const auto& req : json::parse(service->Requests())) {
    if (req.at("method") == "POST" && req.at("path") != "/api/v1/auth/login") {
      attempts.push_back(req.at("path").get<std::string>() + " #" + req.at("headers").value("X-Attempt", ""));
    }
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"/api/v1/proxy #1", "/api/v1/proxy #2", "/api/v1/tenants #1",
                                                "/api/v1/tenants #2"}));
}

TEST_F(TransportTest, OneConnectionPerWorkerForTheWholeRun) {
  auto service = StartSandbox(false, SampleConfig());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int maxConnections;
  };
  const Case cases[] = {
      {"backup, one job", {"backup", "--jobs", "1"}, "", 1},
      {"restore, one job", {"restore", "--jobs", "1"}, Tenants(30), 1},
      // The main thread's connection and one per worker.
      {"backup, four jobs", {"backup", "--jobs", "4"}, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->SetState("{}") && service->ClearStats());
    if (c.input.empty()) {
      ASSERT_TRUE(service->SetState(SampleConfig()));
    }
    auto r = Tarn(Args({c.args, Connection(*service)}), c.input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json stats = Stats(*service);
    EXPECT_GE(stats.at("requests").get<int>(), 6);
    EXPECT_GE(stats.at("connections").get<int>(), 1);
    EXPECT_LE(stats.at("connections").get<int>(), c.maxConnections) << stats;
  }
}

TEST_F(TransportTest, ProgressLineOnATerminalOnly) {
  // Every answer takes 300 ms, so that the run lasts long enough for the
  // line to be drawn.
  SandboxProcess::Options o;
  o.program = tarn::testing::SandboxProgram();
  o.config = SampleConfig();
  o.extraArgs = {"--latency", "300ms"};
  SandboxProcess service(o);
  ASSERT_TRUE(service.ok()) << service.error();
  const std::string line = "Reading the configuration: ";
  auto underTerminal = [&](const std::vector<std::string>& extra) {
    return UnderTerminal(Args({{"backup", "--jobs", "1", "-o", "doc.json"}, Connection(service), extra}));
  };

  auto shown = underTerminal({});
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("\r\x1b[K" + line), std::string::npos) << shown.out;
  // Its rate is that of the bytes read, not of the five parts.
  EXPECT_NE(shown.out.find("/5 parts, "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" read, "), std::string::npos) << shown.out;
  // The line is erased at the end, and the summary takes its place.
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("\r\x1b\\[KBackup complete: [^\r\n\x1b]*\r?\n$"))) << shown.out;

  auto quiet = underTerminal({"--quiet"});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find(line), std::string::npos) << quiet.out;

  // Never to a pipe or a file, verbose or not.
  auto piped = Tarn(Args({{"backup", "--jobs", "1", "-v", "-o", "doc.json"}, Connection(service)}));
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err.find(line), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
}

TEST_F(TransportTest, RestoreSendsSideBySideWithinItsWorkers) {
  // Every answer takes 50 ms, so that workers overlap whatever the load.
  SandboxProcess::Options o;
  o.program = tarn::testing::SandboxProgram();
  o.extraArgs = {"--latency", "50ms"};
  SandboxProcess service(o);
  ASSERT_TRUE(service.ok()) << service.error();

  // What the service holds before each run, and the document restored.
  const json held = {{"storages", StorageList(12, 100)}, {"tenants", TenantList(24, 100)}};
  const json doc = {{"storages", StorageList(12)}, {"tenants", TenantList(24)}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int jobs;
    bool deletes;  // the held entries go before the document's come
  };
  const Case cases[] = {
      {"additive, one job", {}, 1, false},
      {"additive, eight jobs", {}, 8, false},
      {"overwrite, one job", {"--overwrite"}, 1, true},
      {"overwrite, eight jobs", {"--overwrite"}, 8, true},
      {"sync with prune, eight jobs", {"--sync", "--prune"}, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service.SetState(held.dump()) && service.ClearRequests() && service.ClearStats());
    auto r = Tarn(Args({{"restore", "--no-snapshot", "--jobs", std::to_string(c.jobs)}, c.args, Connection(service)}),
                  doc.dump());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const json stats = Stats(service);
    if (c.jobs == 1) {
      EXPECT_EQ(stats.at("maxInFlight").get<int>(), 1) << stats;
      EXPECT_EQ(stats.at("connections").get<int>(), 1) << stats;
    } else {
      EXPECT_GT(stats.at("maxInFlight").get<int>(), 1) << stats;
      EXPECT_LE(stats.at("maxInFlight").get<int>(), c.jobs) << stats;
      // The reads on the main thread's connection, the pushes on one per
      // worker, kept from part to part and phase to phase.
      EXPECT_LE(stats.at("connections").get<int>(), c.jobs + 1) << stats;
    }

    const json state = StateByID(service);
    json expectedStorages = doc.at("storages"), expectedTenants = doc.at("tenants");
    if (!c.deletes) {
      expectedStorages.insert(expectedStorages.end(), held.at("storages").begin(), held.at("storages").end());
      expectedTenants.insert(expectedTenants.end(), held.at("tenants").begin(), held.at("tenants").end());
    }
    EXPECT_EQ(state.at("storages").size(), expectedStorages.size());
    auto ids = [](const json& list) {
      std::vector<std::string> out;
      for (const auto& e : list) out.push_back(e.at("id"));
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(ids(state.at("tenants")), ids(expectedTenants));

    // Parts one after the other; within a part, every deletion answered
    // before the first addition is sent.
    const auto lines = RequestLines(service);
    const auto storagePosts = Span(lines, "POST /api/v1/storages");
    const auto tenantPosts = Span(lines, "POST /api/v1/tenants");
    ASSERT_GE(storagePosts.first, 0);
    EXPECT_LT(storagePosts.second, tenantPosts.first);
    const auto storageDeletes = Span(lines, "DELETE /api/v1/storages/");
    const auto tenantDeletes = Span(lines, "DELETE /api/v1/tenants/");
    if (c.deletes) {
      ASSERT_GE(storageDeletes.first, 0);
      EXPECT_LT(storageDeletes.second, storagePosts.first);
      EXPECT_GT(tenantDeletes.first, storagePosts.second);
      EXPECT_LT(tenantDeletes.second, tenantPosts.first);
    } else {
      EXPECT_EQ(storageDeletes.first, -1);
      EXPECT_EQ(tenantDeletes.first, -1);
    }
  }
}

TEST_F(TransportTest, RestoreFailuresComeInDocumentOrderWhateverTheJobs) {
  // Three tenants only the service has are pruned: the first is refused
  // late, the third at once, so that with several jobs the third fails
  // first. Three of the document's tenants are refused on addition.
  const json held = {{"tenants", TenantList(3, 100)}};
  const json doc = {{"tenants", TenantList(40)}};
  const std::string heldID0 = held["tenants"][0]["id"], heldID2 = held["tenants"][2]["id"];
  const std::string faults = R"({"refuseNames": ["tenant 5", "tenant 17", "tenant 33"], "rules": [
      {"method":"DELETE","path":"/api/v1/tenants/)" +
                             heldID0 + R"(","status":500,"delayMs":400},
      {"method":"DELETE","path":"/api/v1/tenants/)" +
                             heldID2 + R"(","status":500}]})";
  std::string messages[2];
  for (int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    auto service = StartSandbox(false, held.dump(), faults);
    auto r = Tarn(
        Args({{"restore", "--sync", "--prune", "--no-snapshot", "--jobs", std::to_string(jobs)}, Connection(*service)}),
        doc.dump());
    EXPECT_EQ(r.exitCode, 1);
    messages[jobs == 1 ? 0 : 1] = r.err;
    // The failed prunes did not stop the additions.
    EXPECT_EQ(State(*service).at("tenants").size(), 2u + 37u);
    EXPECT_NE(r.err.find("Restore summary: 38 done, 5 failed, 0 not attempted\n"), std::string::npos) << r.err;
  }
  // Word for word what one job reports, failures in document order (the
  // services' ports aside).
  const std::regex port("--port [0-9]+");
  EXPECT_EQ(std::regex_replace(messages[1], port, "--port P"), std::regex_replace(messages[0], port, "--port P"));
  size_t at = 0;
  // The first refused addition in full, the two others counted.
  for (const std::string_view failure : {"Injected fault (500 error.sandbox)", "Injected fault (500 error.sandbox)",
                                         "value: tenant 5", "2 more tenants already exist on the service"}) {
    at = messages[1].find(failure, at);
    ASSERT_NE(at, std::string::npos) << failure << " in order in\n" << messages[1];
    at += failure.size();
  }

  // A deletion that fails during an overwrite starts no more: what had
  // started ends, nothing is added. One job: nothing after it is sent.
  struct Case {
    int jobs;
    int failing;  // the index of the held tenant whose deletion fails
  };
  for (const Case c : {Case{1, 5}, Case{4, 0}}) {
    SCOPED_TRACE(c.jobs);
    const json many = {{"tenants", TenantList(40, 100)}};
    const std::string failing = many["tenants"][c.failing]["id"];
    auto service = StartSandbox(
        false, many.dump(),
        R"({"delayMs": 20, "rules": [{"method":"DELETE","path":"/api/v1/tenants/)" + failing + R"(","status":500}]})");
    auto r = Tarn(
        Args({{"restore", "--overwrite", "--no-snapshot", "--jobs", std::to_string(c.jobs)}, Connection(*service)}),
        doc.dump());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Failed to restore Tenants\nCaused by:\n\tInjected fault (500 error.sandbox)"),
              std::string::npos)
        << r.err;
    const auto lines = RequestLines(*service);
    EXPECT_EQ(Span(lines, "POST /api/v1/tenants").first, -1);
    const int sent = static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("DELETE /api/v1/tenants/"); }));
    if (c.jobs == 1) {
      EXPECT_EQ(sent, c.failing + 1);
    } else {
      EXPECT_GE(sent, c.jobs);
      EXPECT_LT(sent, 40);
    }
    EXPECT_EQ(State(*service).at("tenants").size(), static_cast<size_t>(40 - sent + 1));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.err, m, std::regex("Restore summary: ([0-9]+) done, 1 failed, ([0-9]+) not attempted")))
        << r.err;
    EXPECT_EQ(std::stoi(m[1]), sent - 1);
    EXPECT_EQ(std::stoi(m[2]), 40 - sent + 40);
  }
}

TEST_F(TransportTest, RestoreAndSyncShowTheirProgress) {
  SandboxProcess::Options o;
  o.program = tarn::testing::SandboxProgram();
  o.extraArgs = {"--latency", "60ms"};
  SandboxProcess service(o);
  ASSERT_TRUE(service.ok()) << service.error();
  const std::string doc = Tenants(30);
  dir_.Write("tenants.json", doc);
  const std::string line = "Restoring the Tenants: ";

  auto underTerminal = [&](const std::vector<std::string>& extra) {
    EXPECT_TRUE(service.SetState("{}"));
    return UnderTerminal(Args({{"restore", "--jobs", "2", "-i", "tenants.json"}, Connection(service), extra}));
  };
  auto shown = underTerminal({});
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("\r\x1b[K" + line), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("/30, "), std::string::npos) << shown.out;
  // The line is erased at the end, and the summary takes its place.
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("\r\x1b\\[KRestore complete: 30 added[^\r\n\x1b]*\r?\n$")))
      << shown.out;

  auto quiet = underTerminal({"--quiet"});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find(line), std::string::npos) << quiet.out;

  // On a pipe: nothing, or with -v a plain line per tenth; a sync too.
  ASSERT_TRUE(service.SetState("{}"));
  auto piped = Tarn(Args({{"restore", "--jobs", "2", "-i", "tenants.json"}, Connection(service)}));
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  ASSERT_TRUE(service.SetState("{}"));
  auto verbose = Tarn(Args({{"restore", "--sync", "--jobs", "2", "-v", "-i", "tenants.json"}, Connection(service)}));
  ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
  EXPECT_EQ(verbose.err.find('\r'), std::string::npos);
  std::vector<std::string> progress;
  std::istringstream lines(verbose.err);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with(line)) progress.push_back(l);
  }
  ASSERT_GE(progress.size(), 5u) << verbose.err;
  EXPECT_LE(progress.size(), 12u) << verbose.err;
  EXPECT_TRUE(progress.back().starts_with(line + "30/30, ")) << verbose.err;
  // After the announcement of the part, before the summary.
  EXPECT_LT(verbose.err.find("Restoring the Tenants\n"), verbose.err.find(progress.front()));
  EXPECT_LT(verbose.err.find(progress.back()), verbose.err.find("Restore complete: 30 added"));
}

}  // namespace
}  // namespace e2e
