// Values that come from a peer or from the settings and end up in a URL:
// identifiers of the service's entries in DELETE paths, and host values.
#include <algorithm>

#include "faults/support.h"

namespace faults {
namespace {

using e2e::Args;

class HostilePeerTest : public FaultTest {};

// A destination whose identifier climbs out of its folder and adds a
// query: deleting it must neither reach the login path nor another entry.
TEST_F(HostilePeerTest, IdentifiersInDeletePathsStayOneEscapedSegment) {
  const std::string hostile = "../../auth/login?x=";
  json existing = e2e::ExistingConfig();
  existing["destinations"].push_back({{"type", "slack"}, {"URL", nullptr}, {"id", hostile}, {"topic", "default"}});
  auto service = e2e::StartSandbox(false, existing.dump());
  json doc = json::parse(e2e::SampleConfig());
  doc["overwrite"] = true;
  dir_.Write("doc.json", doc.dump());

  const std::string escaped = "/api/v1/notifier/emitters/..%2F..%2Fauth%2Flogin%3Fx=";
  auto plan = Run(Args({{"restore", "--dry-run", "-i", "doc.json"}, Connection(*service)}));
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  EXPECT_NE(plan.out.find("DELETE " + escaped + "  "), std::string::npos) << plan.out;

  service->ClearRequests();
  auto r = Run(Args({{"restore", "-i", "doc.json"}, Connection(*service)}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> deletes;
  for (const auto& req : json::parse(service->Requests())) {
    // The login is the only request to the login path.
    if (req["path"].get<std::string>().starts_with("/api/v1/auth/")) {
      EXPECT_EQ(req["method"], "POST") << req;
    }
    if (req["method"] == "DELETE") deletes.push_back(req["target"]);
  }
  EXPECT_NE(std::find(deletes.begin(), deletes.end(), escaped), deletes.end()) << json(deletes);
  EXPECT_EQ(e2e::State(*service).at("destinations"), doc.at("destinations"));
}

// --host, RIMU_HOST and the configuration file take a host name or an
// address; anything that would change the URL around it is refused before
// a request is made, with the usage exit code.
TEST_F(HostilePeerTest, HostValuesThatAreNoHostAreRefused) {
  auto service = e2e::StartSandbox(false);
  const std::string port = std::to_string(service->port());
  const char* const bad[] = {"127.0.0.1/x?", "admin:pw@127.0.0.1", "127.0.0.1:1", "a b", "-h", "1.2.3.999"};
  for (const char* host : bad) {
    SCOPED_TRACE(host);
    auto flag = Run({"backup", "--host", host, "-p", port});
    EXPECT_EQ(flag.exitCode, 1);
    EXPECT_TRUE(flag.err.starts_with("Error: invalid argument \"" + std::string(host) + "\" for \"--host\" flag: "))
        << flag.err;
    EXPECT_NE(flag.err.find("give a host name or an IP address"), std::string::npos) << flag.err;
    EXPECT_NE(flag.err.find("Run 'tarn-cli backup --help' for usage."), std::string::npos) << flag.err;
    // The password of a "user:password@host" value is not repeated past its own echo.
    EXPECT_EQ(flag.err.find("pw", flag.err.find("flag: ")), std::string::npos) << flag.err;

    auto env = Run({"backup", "-p", port}, {{"RIMU_HOST", host}});
    EXPECT_EQ(env.exitCode, 1);
    EXPECT_TRUE(env.err.starts_with("Error: invalid host \"" + std::string(host) + "\" in RIMU_HOST: ")) << env.err;

    dir_.Write("conf.yaml", "host: \"" + std::string(host) + "\"\n");
    auto file = Run({"backup", "-c", "conf.yaml", "-p", port});
    EXPECT_EQ(file.exitCode, 1);
    EXPECT_TRUE(file.err.starts_with("Error: invalid host \"" + std::string(host) + "\" in conf.yaml: ")) << file.err;
  }
  EXPECT_TRUE(e2e::RequestLines(*service).empty());

  // Names and addresses work as before.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto ok = Run({"backup", "--host", host, "-p", port, "-u", "admin", "-w", "admin", "-o", "out.json"});
    EXPECT_EQ(ok.exitCode, 0) << host << ": " << ok.err;
  }
}

// Error texts show no secret that the failing input held: a destination
// URL that does not parse is masked as logs mask URLs, and a JSON syntax
// error gives its position, not the text it was reading.
TEST_F(HostilePeerTest, ErrorTextsDoNotEchoTheSecretsTheyFailedOn) {
  auto service = e2e::StartSandbox(false);
  json doc = json::parse(e2e::SampleConfig());
  doc["destinations"][0]["URL"] = "https://hooks.slack.example/services/T0/B0/Tok3n-SECRET%zz";
  dir_.Write("url.json", doc.dump());
  dir_.Write("syntax.json", R"({"proxy":"","storages":[{"name":"s","config":{"key":"Key-SECRET\q"}}]})");
  for (const char* file : {"url.json", "syntax.json"}) {
    SCOPED_TRACE(file);
    auto r = Run(Args({{"restore", "-i", file, "--log", "run.log", "--debug"}, Connection(*service)}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
    EXPECT_EQ(dir_.Read("run.log").find("SECRET"), std::string::npos);
  }
  auto r = Run(Args({{"validate", "url.json"}}));
  EXPECT_EQ(r.out.find("SECRET") + r.err.find("SECRET"), 2 * std::string::npos);
  r = Run(Args({{"restore", "-i", "url.json"}, Connection(*service)}));
  EXPECT_NE(r.err.find("\"https://hooks.slack.example/services/[REDACTED]\""), std::string::npos) << r.err;
  r = Run(Args({{"restore", "-i", "syntax.json"}, Connection(*service)}));
  EXPECT_NE(r.err.find("(at offset "), std::string::npos) << r.err;
  EXPECT_TRUE(e2e::RequestLines(*service).empty());
}

// A service's error answer that carries terminal escape sequences and line
// breaks reaches the terminal and the log escaped.
TEST_F(HostilePeerTest, ControlCharactersFromTheServiceAreEscaped) {
  const json record = {{"http_status", 500},
                       {"id", "error.x\x1b[0m"},
                       {"error",
                        "\x1b]0;pwned\a\x1b[2J\x1b[1AFake\r\nRestore summary: 17 done, 0 failed\xC2\x9B"
                        "31m"}};
  const json faults = {
      {"rules",
       json::array({{{"method", "POST"}, {"path", "/api/v1/proxy"}, {"status", 500}, {"body", record.dump()}}})}};
  auto service = e2e::StartSandbox(false, "", faults.dump());
  auto r = Run(Args({{"restore", "--log", "run.log"}, Connection(*service)}), {}, e2e::SampleConfig());
  EXPECT_EQ(r.exitCode, 1);
  for (const std::string& text : {r.err, dir_.Read("run.log")}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\a'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
  }
  EXPECT_NE(r.err.find("\\x1b]0;pwned\\a\\x1b[2J\\x1b[1AFake\\r\\nRestore summary: 17 done, 0 failed\\u009b31m (500 "
                       "error.x\\x1b[0m)"),
            std::string::npos)
      << r.err;
  // The forged summary line is not a line of its own.
  EXPECT_EQ(r.err.find("\nRestore summary: 17 done, 0 failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace faults
