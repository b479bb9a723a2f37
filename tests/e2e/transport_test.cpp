// How tarn-cli reaches a service: HTTPS with private authorities and client
// certificates, time-outs, answers that ask it to slow down, reused
// connections and parallel requests, all against the sandbox.
#include <filesystem>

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

// A document of `n` tenants.
std::string Tenants(int n) {
  json doc = {{"tenants", json::array()}};
  for (int i = 0; i < n; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    doc["tenants"].push_back({{"id", id}, {"name", "tenant " + std::to_string(i)}});
  }
  return doc.dump();
}

class TransportTest : public E2ETest {
 protected:
  void SetUp() override { ASSERT_EQ(PKI().error, ""); }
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

  service->ClearRequests();
  auto without = Tarn(Args({{"backup"}, tls, Connection(*service)}));
  EXPECT_EQ(without.exitCode, 2);
  EXPECT_TRUE(without.err.starts_with("Failed to backup 127.0.0.1. Error: ")) << without.err;
  EXPECT_TRUE(RequestLines(*service).empty());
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
    // script(1) gives the run a terminal; what the terminal showed comes
    // back on standard output.
    std::string command = TarnProgram() + " backup --jobs 1 -o doc.json";
    for (const auto& a : Args({Connection(service), extra})) command += " '" + a + "'";
    tarn::testing::RunOptions ro;
    ro.args = {"-qec", command, "/dev/null"};
    ro.env = tarn::testing::BaseEnvironment();
    ro.env["HOME"] = dir_.path().string();
    ro.cwd = dir_.path();
    return tarn::testing::Run("/usr/bin/script", ro);
  };

  auto shown = underTerminal({});
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("\r\x1b[K" + line), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("/5, "), std::string::npos) << shown.out;
  // The line is erased at the end: the last thing written clears it.
  EXPECT_TRUE(shown.out.ends_with("\r\x1b[K")) << shown.out;

  auto quiet = underTerminal({"--quiet"});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find(line), std::string::npos) << quiet.out;

  // Never to a pipe or a file, verbose or not.
  auto piped = Tarn(Args({{"backup", "--jobs", "1", "-v", "-o", "doc.json"}, Connection(service)}));
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err.find(line), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace e2e
