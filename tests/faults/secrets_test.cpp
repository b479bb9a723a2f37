// Credentials held by a service (webhook tokens, routing keys, storage keys,
// private keys, tenant secrets) and the login's own password and token must
// never reach a log or standard error, even at TRACE; only the backup
// document holds them, and it is private.
#include <sys/stat.h>

#include "core/http/request.h"
#include "core/types/url.h"
#include "db/connection.h"
#include "faults/support.h"
#include "notifier/emitter.h"
#include "notifier/persistence.h"
#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/redis_server.h"

namespace faults {
namespace {

using e2e::Args;

const char* const kPassword = "Login-Pa55word-0xC0FFEE";
const char* const kToken = "bearer-token-5d1e0c7a-not-shared";

// The values that must stay out of every log line.
const std::vector<std::string> kSecrets = {
    kPassword,
    kToken,
    // Slack and Discord carry their token in the webhook path.
    "T0SANDBOX/B0OPS/sandbox0001",
    "sandbox0002",
    "sandbox-token-a",
    "sandbox-token-b",
    // PagerDuty routing keys.
    "R0SANDBOXROUTINGKEY0000000000001",
    "R0SANDBOXROUTINGKEY0000000000002",
    // A Skyloom hook whose path is its token.
    "SkyloomTok3n-0042",
    // Storage keys.
    "sandbox/not-a-real-secret/0001",
    "c2FuZGJveC1vbmx5LWFjY291bnQta2V5",
    "R09PR0xFLVNUT1JBR0UtS0VZ",
    // Google private keys of the commanders.
    "U0FOREJPWC1PTkxZLU5PVC1BLVJFQUwtS0VZ",
    // The password of the outbound proxy.
    "ProxyPa55-secret",
    // Tenant authentication secrets.
    "sandbox-only-password",
    "sandbox-only-secret",
};

// The sample configuration with more secrets: a proxy password, a Skyloom
// token, a Google storage private key.
std::string secretConfig() {
  json config = json::parse(e2e::SampleConfig());
  config["proxy"] = "http://proxyuser:ProxyPa55-secret@proxy.corp.example:3128";
  config["destinations"].push_back(
      {{"type", "skyloom"},
       {"id", "skyloom-token"},
       {"topic", "tokens"},
       {"URL", "https://skyloom.example/hooks/SkyloomTok3n-0042?signature=SkyloomTok3n-0042"}});
  for (auto& s : config["storages"]) {
    if (s.at("provider") == "google") {
      s["config"]["private_key"] = "-----BEGIN PRIVATE KEY-----\nR09PR0xFLVNUT1JBR0UtS0VZ\n-----END PRIVATE KEY-----\n";
      s["config"]["private_key_id"] = "0badc0de";
    }
  }
  return config.dump();
}

void expectNoSecret(const std::string& where, const std::string& text) {
  for (const auto& secret : kSecrets) {
    auto at = text.find(secret);
    EXPECT_EQ(at, std::string::npos) << secret << " leaked into " << where << ": ..."
                                     << text.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 600);
  }
}

TEST_F(FaultTest, BackupAndRestoreAtTraceKeepCredentialsOutOfLogs) {
  tarn::testing::SandboxProcess::Options o;
  o.program = tarn::testing::SandboxProgram();
  o.password = kPassword;
  o.config = secretConfig();
  o.extraArgs = {"--token", kToken};
  tarn::testing::SandboxProcess source(o);
  ASSERT_TRUE(source.ok()) << source.error();
  o.config.clear();
  tarn::testing::SandboxProcess target(o);
  ASSERT_TRUE(target.ok()) << target.error();

  // The debug setting lowers the level of every topic to DEBUG; levels
  // named per topic stay, so these keep the whole run at TRACE.
  const std::string trace = "TRACE;TRACE:{main};TRACE:{tarnclient};TRACE:{command}";
  std::map<std::string, std::string> env;
  env["LOG_LEVEL"] = trace;
  env["RIMU_PASSWORD"] = kPassword;
  std::map<std::string, std::string> traceOnly;
  traceOnly["LOG_LEVEL"] = trace;
  auto conn = [](const tarn::testing::SandboxProcess& s) {
    return std::vector<std::string>{"--host", s.host(), "--port", std::to_string(s.port()), "--user", "admin"};
  };

  auto backup = Run(Args({{"backup", "--debug", "--log", "backup.log", "-v", "-o", "backup.json"}, conn(source)}), env);
  ASSERT_FALSE(backup.timedOut);
  ASSERT_EQ(backup.exitCode, 0) << backup.err;

  // The document holds the credentials, by design, and only its owner may
  // read it.
  const std::string document = dir_.Read("backup.json");
  for (const char* held : {"ProxyPa55-secret", "sandbox0002", "R0SANDBOXROUTINGKEY0000000000001", "SkyloomTok3n-0042",
                           "R09PR0xFLVNUT1JBR0UtS0VZ", "sandbox-only-secret"}) {
    EXPECT_NE(document.find(held), std::string::npos) << held;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "backup.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same credentials again, with the password on the command line this
  // time (it must not be echoed either).
  auto restore =
      Run(Args({{"restore", "--debug", "--log", "restore.log", "-v", "-i", "backup.json", "--password", kPassword},
                conn(target)}),
          traceOnly);
  ASSERT_FALSE(restore.timedOut);
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(e2e::StateByID(target), e2e::StateByID(source));

  // A failing run logs its errors and the answers' sizes; still nothing
  // secret. The service refuses one destination and answers garbage once.
  ASSERT_TRUE(target.SetFaults(R"({"refuseNames":["skyloom-token"],"rules":[
      {"method":"POST","path":"/api/v1/tenants","status":500,"times":1},
      {"method":"POST","path":"/api/v1/storages","nonJSON":true}]})"));
  ASSERT_TRUE(target.SetState("{}"));
  auto failing = Run(Args({{"restore", "--debug", "--log", "failing.log", "-i", "backup.json"}, conn(target)}), env);
  ASSERT_FALSE(failing.timedOut);
  EXPECT_EQ(failing.exitCode, 1) << failing.err;

  for (const char* log : {"backup.log", "restore.log", "failing.log"}) {
    const std::string text = dir_.Read(log);
    // Written at TRACE: the request helper's trace records are there.
    EXPECT_NE(text.find("\"level\":10"), std::string::npos) << log << ": " << text.substr(0, 2000);
    EXPECT_NE(text.find("Request Headers"), std::string::npos) << log;
    expectNoSecret(log, text);
  }
  expectNoSecret("backup's standard error", backup.err);
  expectNoSecret("restore's standard error", restore.err);
  expectNoSecret("the failing restore's standard error", failing.err);
  expectNoSecret("standard output", backup.out + restore.out + failing.out);
}

// A redacted backup, for sharing: none of the service's secrets, every
// other value kept. restore refuses it before any request (also when its
// mark was removed by hand); diff and validate accept it and say so.
TEST_F(FaultTest, RedactedBackupHoldsNoSecretAndIsNeverRestored) {
  // Members a newer service added are judged by their names.
  json config = json::parse(secretConfig());
  config["storages"][0]["apiToken"] = "Extra-Tok3n-0007";
  config["storages"][0]["tier"] = "hot";
  config["tenants"][0]["auth"]["otp_secret"] = "Extra-Otp-0008";
  config["destinations"][0]["signingSecret"] = "Extra-Sig-0009";
  tarn::testing::SandboxProcess::Options o;
  o.program = tarn::testing::SandboxProgram();
  o.password = kPassword;
  o.config = config.dump();
  tarn::testing::SandboxProcess source(o);
  ASSERT_TRUE(source.ok()) << source.error();
  o.config.clear();
  tarn::testing::SandboxProcess target(o);
  ASSERT_TRUE(target.ok()) << target.error();
  const std::map<std::string, std::string> env = {{"RIMU_PASSWORD", kPassword}};
  auto conn = [](const tarn::testing::SandboxProcess& s) {
    return std::vector<std::string>{"--host", s.host(), "--port", std::to_string(s.port())};
  };

  auto backup = Run(Args({{"backup", "--redact", "-o", "redacted.json"}, conn(source)}), env);
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  const std::string text = dir_.Read("redacted.json");
  expectNoSecret("the redacted backup", text);
  EXPECT_EQ(text.find("Extra-"), std::string::npos) << text;
  const json doc = json::parse(text);
  EXPECT_EQ(doc["storages"][0]["apiToken"], "[REDACTED]");
  EXPECT_EQ(doc["storages"][0]["tier"], "hot");
  EXPECT_EQ(doc["destinations"][0]["signingSecret"], "[REDACTED]");
  EXPECT_EQ(doc["redacted"], true);
  EXPECT_EQ(doc["proxy"], "http://proxy.corp.example:3128");
  const json& destinations = doc["destinations"];
  EXPECT_EQ(destinations[0]["URL"], "https://hooks.slack.example/services/[REDACTED]");
  EXPECT_EQ(destinations[0]["channel"], "#ops-alerts");
  EXPECT_EQ(destinations[3]["URL"], "https://discord.example/api/webhooks/[REDACTED]");
  EXPECT_EQ(destinations[4]["routingKey"], "[REDACTED]");
  EXPECT_EQ(destinations[6]["URL"], "https://skyloom.example/hooks/ops");
  EXPECT_EQ(destinations[8]["URL"], "https://skyloom.example/hooks/[REDACTED]");
  const json& aws = doc["storages"][0]["config"];
  EXPECT_EQ(aws["secretAccessKey"], "[REDACTED]");
  EXPECT_EQ(aws["accessKeyId"], "AKIASANDBOXEXAMPLE01");
  EXPECT_EQ(aws["bucket"], "acme-recordings");
  EXPECT_EQ(doc["storages"][1]["config"]["account_key"], "[REDACTED]");
  EXPECT_EQ(doc["storages"][2]["config"]["private_key_id"], "0badc0de");
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n[REDACTED]\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(doc["storages"][2]["config"]["private_key"], "[REDACTED]");
  EXPECT_EQ(
      doc["tenants"][0]["auth"],
      json(
          {{"type", "basic"}, {"username", "acme-support"}, {"password", "[REDACTED]"}, {"otp_secret", "[REDACTED]"}}));
  EXPECT_EQ(doc["tenants"][0]["commander"]["credentials"]["private_key"], pem);
  EXPECT_EQ(doc["tenants"][1]["auth"], json({{"type", "token"}}));
  EXPECT_EQ(doc["defaultCommander"]["credentials"]["private_key"], pem);
  EXPECT_EQ(doc["defaultCommander"]["credentials"]["client_email"],
            "dialogflow@quillon-main-agent.iam.gserviceaccount.com");

  json unmarked = doc;
  unmarked.erase("redacted");
  dir_.Write("unmarked.json", unmarked.dump());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"restore", "-i", "redacted.json"},
                                               {"restore", "-i", "unmarked.json"},
                                               {"restore", "--dry-run", "-i", "redacted.json"}}) {
    auto r = Run(Args({args, conn(target)}), env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "Refusing to restore " + args.back() +
                         ": it is a redacted backup (its secrets are placeholders); restore a complete one\n");
  }
  EXPECT_TRUE(e2e::RequestLines(target).empty());

  for (const char* file : {"redacted.json", "unmarked.json"}) {
    auto valid = Run({"validate", file});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.err, std::string(file) + " is a redacted backup: it can be checked and compared, not restored\n");
    EXPECT_TRUE(valid.out.ends_with("The document is valid.\n")) << valid.out;
  }
  // Compared with the service it came from, only what it shows counts.
  auto same = Run(Args({{"diff", "-i", "redacted.json"}, conn(source)}), env);
  EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
  EXPECT_EQ(same.err, "redacted.json is a redacted backup: secrets are left out of the comparison\n");
  EXPECT_EQ(same.out, "No differences.\nSummary: 0 to add, 0 to change, 0 only on the service\n");
  auto other = Run(Args({{"diff", "-i", "redacted.json"}, conn(target)}), env);
  EXPECT_EQ(other.exitCode, 2) << other.out << other.err;
  expectNoSecret("diff's output", same.out + same.err + other.out + other.err);
}

// The destination records as the Redis layer stores and reads them: the
// redacted fields (webhook URLs, routing keys) stay out of its TRACE records.
TEST(RedisSecrets, RedactedFieldsStayOutOfTraceRecords) {
  tarn::testing::RedisServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  tarn::testing::CapturedLog captured(tarn::log::Level::Trace);
  tarn::db::Options options;
  options.Host = server.host();
  options.Port = server.port();
  options.Logger = captured.Logger("db");
  auto [conn, err] = tarn::db::Open(options);
  ASSERT_EQ(err, nullptr) << err->Text();

  using tarn::Url;
  tarn::notifier::Slack slack;
  slack.ID = "slack-1";
  slack.Topic = "ops";
  slack.Channel = "#ops";
  slack.URL = Url::Parse("https://hooks.slack.example/services/T0SANDBOX/B0OPS/sandbox0001").value;
  tarn::notifier::Discord discord;
  discord.ID = "discord-1";
  discord.Topic = "community";
  discord.URL = Url::Parse("https://discord.example/api/webhooks/1201/sandbox-token-b?wait=true").value;
  tarn::notifier::PagerDuty pager;
  pager.ID = "pager-1";
  pager.Topic = "critical";
  pager.RoutingKey = "R0SANDBOXROUTINGKEY0000000000001";
  tarn::notifier::Skyloom skyloom;
  skyloom.ID = "skyloom-1";
  skyloom.Topic = "status";
  skyloom.URL = Url::Parse("https://skyloom.example/hooks/SkyloomTok3n-0042").value;

  const std::string prefix(tarn::notifier::kDestinationsPrefix);
  ASSERT_EQ(conn.SetStructuredValue(prefix, slack), nullptr);
  ASSERT_EQ(conn.SetStructuredValue(prefix, discord), nullptr);
  ASSERT_EQ(conn.SetStructuredValue(prefix, pager), nullptr);
  ASSERT_EQ(conn.SetStructuredValue(prefix, skyloom), nullptr);

  tarn::notifier::Slack slackBack;
  tarn::notifier::Discord discordBack;
  tarn::notifier::PagerDuty pagerBack;
  tarn::notifier::Skyloom skyloomBack;
  ASSERT_EQ(conn.GetStructuredValue(prefix, "slack-1", slackBack), nullptr);
  ASSERT_EQ(conn.GetStructuredValue(prefix, "discord-1", discordBack), nullptr);
  ASSERT_EQ(conn.GetStructuredValue(prefix, "pager-1", pagerBack), nullptr);
  ASSERT_EQ(conn.GetStructuredValue(prefix, "skyloom-1", skyloomBack), nullptr);
  // The values made the round trip...
  ASSERT_TRUE(slackBack.URL && discordBack.URL && skyloomBack.URL);
  EXPECT_EQ(slackBack.URL->String(), slack.URL->String());
  EXPECT_EQ(discordBack.URL->String(), discord.URL->String());
  EXPECT_EQ(pagerBack.RoutingKey, pager.RoutingKey);
  EXPECT_EQ(skyloomBack.URL->String(), skyloom.URL->String());
  conn.Close();

  // ...and the walk was traced, without them.
  const std::string text = captured.Text();
  EXPECT_NE(text.find("REDACTED"), std::string::npos);
  expectNoSecret("the Redis layer's log", text);
}

// The logged form of URLs: the service's own paths stay readable; tokens in
// paths, user information, queries and fragments never show.
TEST(LoggedURL, KeepsPlainPathsAndHidesTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/api/v1/storages", "http://127.0.0.1:8080/api/v1/storages"},
      {"http://127.0.0.1:8080/api/v1/storages/3ada0f5e-5476-4b73-b750-f862d269196c",
       "http://127.0.0.1:8080/api/v1/storages/[REDACTED]"},
      {"https://hooks.slack.example/services/T0SANDBOX/B0OPS/sandbox0001",
       "https://hooks.slack.example/services/[REDACTED]"},
      {"https://discord.example/api/webhooks/1201/sandbox-token-b?wait=true&thread_id=42",
       "https://discord.example/api/webhooks/[REDACTED]"},
      {"https://skyloom.example/hooks/ops?signature=SkyloomTok3n-0042#frag", "https://skyloom.example/hooks/ops"},
      {"https://user:Login-Pa55word-0xC0FFEE@host.example/", "https://host.example/"},
      {"https://host.example", "https://host.example"},
      {"https://host.example/a//b", "https://host.example/a/[REDACTED]"},
      {"mailto:someone@example.org", "mailto:[REDACTED]"},
  };
  for (const auto& [in, want] : cases) {
    auto u = tarn::Url::Parse(in);
    ASSERT_EQ(u.err, nullptr) << in;
    EXPECT_EQ(tarn::http::LoggedURL(u.value), want) << in;
  }
}

// Alerts delivered to webhooks at TRACE, answered, refused and unreachable:
// neither the records nor the errors handed back name the tokens.
TEST(WebhookSecrets, DeliveriesAtTraceKeepTokensOutOfLogsAndErrors) {
  ASSERT_EQ(tarn::notifier::Init(), nullptr);
  tarn::testing::HttpServer hooks;
  hooks.Any("/services/.*",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  hooks.Any("/api/webhooks/.*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"message\":\"broken\"}", "application/json");
  });
  hooks.Any("/hooks/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/services/T0SANDBOX/B0OPS/sandbox0001?token=sandbox0002", 307);
  });
  hooks.Any("/v2/enqueue", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_content(R"({"status":"success","message":"Event processed","dedup_key":"k"})", "application/json");
  });
  hooks.Start();
  setenv("PAGERDUTY_EVENTS_URL", hooks.URL("/v2/enqueue").c_str(), 1);

  auto url = [](const std::string& text) { return tarn::Url::Parse(text).value; };
  tarn::notifier::Slack slack;
  slack.ID = "slack-1";
  slack.URL = url(hooks.URL("/services/T0SANDBOX/B0OPS/sandbox0001"));
  tarn::notifier::Discord discord;
  discord.ID = "discord-1";
  discord.URL = url(hooks.URL("/api/webhooks/1200/sandbox-token-a?wait=true"));
  tarn::notifier::Skyloom skyloom;
  skyloom.ID = "skyloom-1";
  skyloom.URL = url(hooks.URL("/hooks/SkyloomTok3n-0042"));
  tarn::notifier::PagerDuty pager;
  pager.ID = "pager-1";
  pager.RoutingKey = "R0SANDBOXROUTINGKEY0000000000001";
  // Nothing listens on port 1: a transport failure, whose text names the URL.
  tarn::notifier::Slack unreachable;
  unreachable.ID = "slack-2";
  unreachable.URL = url("http://127.0.0.1:1/services/T0SANDBOX/B0BILL/sandbox0002");

  tarn::testing::CapturedLog captured(tarn::log::Level::Trace);
  const auto logger = captured.Logger("notifier");
  tarn::notifier::Params params = {{"cloudClusterId", "test-cluster"}};
  std::string errors;
  for (tarn::notifier::Emitter* e :
       std::vector<tarn::notifier::Emitter*>{&slack, &discord, &skyloom, &pager, &unreachable}) {
    SCOPED_TRACE(e->GetID());
    tarn::Err err = e->EmitMessage("firing", "disk full", &params, nullptr, logger);
    const bool shouldFail = e == &discord || e == &unreachable;
    EXPECT_EQ(err != nullptr, shouldFail) << (err ? err->Text() : "");
    if (err) errors += err->Text() + "\n";
  }
  unsetenv("PAGERDUTY_EVENTS_URL");
  // The deliveries happened, with their tokens, and were logged.
  EXPECT_EQ(hooks.Requests().size(), 5u);
  const std::string text = captured.Text();
  EXPECT_NE(text.find("HTTP POST http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find("/services/[REDACTED]"), std::string::npos) << text;
  EXPECT_NE(text.find("Following WEB Link"), std::string::npos);
  expectNoSecret("the delivery log", text);
  expectNoSecret("the delivery errors", errors);
  EXPECT_NE(errors.find("Post \"http://127.0.0.1:1/services/[REDACTED]\": "), std::string::npos) << errors;
}

TEST_F(FaultTest, ARunningBackupKeepsNoPassphraseInItsEnvironmentAndDumpsNoCore) {
  // While the backup waits for its slow service, what other programs could
  // see of it: its environment (as ps e or /proc show it) and its limits.
  auto service = e2e::StartSandbox(false, e2e::SampleConfig(), R"({"delayMs":2000})");
  const std::string passphrase = "Env-Passphrase-Never-Shown-42";
  auto r = Shell(
      "\"$0\" \"$@\" & pid=$!; "
      "while kill -0 $pid 2>/dev/null && "
      "[ \"$(curl -s --noproxy '*' \"$URL/_sandbox/stats\" | jq .inFlight)\" -lt 1 ]; do sleep 0.05; done; "
      "tr '\\0' '\\n' </proc/$pid/environ; grep 'Max core file size' /proc/$pid/limits; wait $pid",
      Args({{"backup", "--encrypt", "-o", "backup.enc"}, Connection(*service)}),
      {{"URL", service->url()}, {"TARN_BACKUP_PASSPHRASE", passphrase}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find(passphrase), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TARN_BACKUP_PASSPHRASE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("URL="), std::string::npos) << "the environment was not read: " << r.out;
  EXPECT_NE(r.out.find("Max core file size        0"), std::string::npos) << r.out;

  // The passphrase still opens the backup.
  auto restored = Run(Args({{"validate", "-i", "backup.enc"}}), {{"TARN_BACKUP_PASSPHRASE", passphrase}});
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
}

}  // namespace
}  // namespace faults
