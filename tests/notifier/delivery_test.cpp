// Alert delivery to real loopback servers: exact bodies, headers, status
// classes, failures and the log records of each delivery.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>

#include "core/errors/errors.h"
#include "notifier/emitter_discord.h"
#include "notifier/emitter_internal.h"
#include "notifier/emitter_pagerduty.h"
#include "notifier/emitter_skyloom.h"
#include "notifier/emitter_slack.h"
#include "support/captured_log.h"
#include "support/http_server.h"

namespace tarn::notifier {
namespace {

using nlohmann::json;
using tarn::testing::Answer;
using tarn::testing::CapturedLog;
using tarn::testing::HttpServer;

// Parse failures are recorded without stopping the test, and the url Parse returned is handed back
// anyway, so a bad address shows up later as a failed delivery.
Url mustParse(const std::string& text) {
  auto [url, err] = Url::Parse(text);
  EXPECT_EQ(err, nullptr);
  return url;
}

// Every parameter a delivery reads, with characters the JSON writer escapes.
Params fullParams() {
  return {
      {"applicationName", "Quillon"},
      {"applicationIconUrl", "https://icons/app.png"},
      {"applicationVersion", "1.0.16"},
      {"productName", "Quillon Suite"},
      {"componentName", "router"},
      {"componentVersion", "2.1"},
      {"componentIconUrl", "https://icons/c.png"},
      {"id", "42"},
      {"error", "disk <full> & more"},
      {"feature", "upload"},
      {"value", "80"},
      {"max", "100"},
      {"tenant", "acme"},
      {"cloudType", "aws"},
      {"cloudAccountId", "123"},
      {"cloudRegionId", "eu-west-1"},
      {"cloudClusterId", "prod"},
      {"cloudNamespace", "ns"},
      {"hostname", "pod-1"},
      {"cloudPodId", "pod-9"},
  };
}

// Each test gets a fresh CapturedLog and a logger writing into it, so record counts in onlyRecord
// see only that test's deliveries.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override { logger = stream.Logger("notifier-test"); }
  CapturedLog stream;
  log::Logger logger;
};

// The one record with message `msg`, checked for the delivery's topic, scope
// and emitter fields.
json onlyRecord(const CapturedLog& s, const std::string& msg, const std::string& topic, int level,
                const std::string& emitter, const std::string& emitterTopic) {
  // Exactly one record must carry the message. When none does, an empty json is returned so the
  // caller's lookups yield null rather than indexing an empty vector. Level numbers are compared
  // as the emitter writes them.
  auto found = s.WithMessage(msg);
  EXPECT_EQ(found.size(), 1u) << msg;
  if (found.empty()) return json();
  const json& r = found[0];
  EXPECT_EQ(r["topic"], topic);
  EXPECT_EQ(r["scope"], "emitmessage");
  EXPECT_EQ(r["level"], level);
  EXPECT_EQ(r["emitter"], emitter);
  EXPECT_EQ(r["emitter_topic"], emitterTopic);
  return r;
}

// ---- status classes ----

TEST(StatusClasses, Table) {
  struct Case {
    const char* status;
    detail::StatusClass cls;
  };
  using C = detail::StatusClass;
  // The table pins the exact behaviour of Classify. The empty string and the fragments "e" and
  // "uccess" count as success, like "OK", "True", "1" and "on" in any case. "warning" in any case
  // is the only warning. Near words such as "warn", "successful" and "okay" fall to error, as does
  // anything unlisted.
  const Case cases[] = {
      {"OK", C::Success},      {"ok", C::Success},       {"True", C::Success},   {"SUCCESS", C::Success},
      {"success", C::Success}, {"1", C::Success},        {"on", C::Success},     {"On", C::Success},
      {"", C::Success},        {"e", C::Success},        {"uccess", C::Success}, {"warning", C::Warning},
      {"WARNING", C::Warning}, {"Warning", C::Warning},  {"warn", C::Error},     {"failed", C::Error},
      {"error", C::Error},     {"successful", C::Error}, {"0", C::Error},        {"okay", C::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(detail::Classify(c.status), c.cls);
  }
  // emocost gives one emoji, colour and label triple per class. The Slack bodies below take their
  // colour and their "[LABEL] :emoji:" text prefix from it.
  EXPECT_EQ(detail::emocost("ok").emoji, ":smiley_cat:");
  EXPECT_EQ(detail::emocost("ok").color, "good");
  EXPECT_EQ(detail::emocost("ok").label, "SUCCESS");
  EXPECT_EQ(detail::emocost("Warning").emoji, ":smirk_cat:");
  EXPECT_EQ(detail::emocost("Warning").color, "warning");
  EXPECT_EQ(detail::emocost("Warning").label, "WARNING");
  EXPECT_EQ(detail::emocost("failed").emoji, ":scream_cat:");
  EXPECT_EQ(detail::emocost("failed").color, "danger");
  EXPECT_EQ(detail::emocost("failed").label, "ERROR");
  // getEmoji gives one distinct UTF-8 sequence per class. An unknown status such as "boom" gets
  // the error one, and the Skyloom emitter's heading starts with it.
  EXPECT_EQ(detail::getEmoji("ok"), "\xE2\x9C\x85");
  EXPECT_EQ(detail::getEmoji("WARNING"), "\xE2\x9A\xA0\xEF\xB8\x8F");
  EXPECT_EQ(detail::getEmoji("boom"), "\xE2\x9D\x8C");
}

TEST(StatusClasses, PagerDutySeverity) {
  // This table is separate from Classify. "ok", "true" and "" give "error" here even though
  // Classify calls them success. Only "Success" maps to info, and FATAL, failure and Critical all
  // map to critical.
  const std::pair<const char*, const char*> cases[] = {
      {"FATAL", "critical"}, {"failure", "critical"}, {"Critical", "critical"},
      {"Success", "info"},   {"warning", "warning"},  {"ok", "error"},
      {"", "error"},         {"true", "error"},       {"error", "error"},
  };
  for (const auto& [status, severity] : cases) {
    EXPECT_EQ(detail::pagerDutySeverity(status), severity) << status;
  }
}

// ---- Slack ----

TEST_F(Delivery, SlackFullMessage) {
  HttpServer hook;
  // The server answers every POST, whatever the path, with 200 "ok" and keeps each request for
  // inspection.
  hook.Post(".*", Answer(200, "ok")).Start();
  Slack slack;
  slack.ID = "s1";
  slack.Topic = "ops";
  slack.Channel = "#ops";
  // The webhook's query string must reach the server unchanged in the request target.
  slack.URL = mustParse(hook.URL("/services/T1/B2?x=1&y=2"));
  Params params = fullParams();
  // The copy lets the test show that the Slack emitter leaves the caller's map as it was, unlike
  // the Skyloom emitter further down.
  const Params before = params;

  // A null proxy sends the request straight to the webhook.
  ASSERT_EQ(slack.EmitMessage("warning", "Disk almost full", &params, nullptr, logger), nullptr);
  EXPECT_EQ(params, before);

  auto got = hook.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/services/T1/B2?x=1&y=2");
  EXPECT_EQ(got[0].Header("User-Agent"), "NORVANE SLACK Client 1.0.0");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // The expected body is compared as exact text, so member order and escaping are pinned.
  // author_name is componentName + " v" + componentVersion. "value" and "max" are joined as
  // 80/100. The second "Cloud" attachment takes Pod from hostname, so pod-1 appears, not pod-9.
  EXPECT_EQ(got[0].body,
            R"({"channel":"#ops","username":"Quillon","icon_url":"https://icons/app.png",)"
            R"("text":"[WARNING] :smirk_cat: Disk almost full","attachments":[)"
            R"({"fallback":"","author_name":"router v2.1","author_icon":"https://icons/c.png","color":"warning",)"
            R"("title":"Details","fields":[{"title":"Severity","value":"WARNING","short":true},)"
            R"({"title":"id","value":"42","short":true},)"
            R"({"title":"error","value":"disk \u003cfull\u003e \u0026 more","short":true},)"
            R"({"title":"feature","value":"upload","short":true},{"title":"value","value":"80/100","short":true},)"
            R"({"title":"tenant","value":"acme","short":true}]},)"
            R"({"fallback":"","author_name":"","author_icon":"","color":"warning","title":"Cloud","fields":[)"
            R"({"title":"Type","value":"aws","short":true},{"title":"Account","value":"123","short":true},)"
            R"({"title":"Region","value":"eu-west-1","short":true},{"title":"Cluster","value":"prod","short":true},)"
            R"({"title":"Namespace","value":"ns","short":true},{"title":"Pod","value":"pod-1","short":true}]}]})");

  // A delivery writes two records: the success message, and a dump of the detail fields at another
  // level. In the dump, the error text keeps its raw <, > and &.
  onlyRecord(stream, "Successfuly sent message to Slack", "notifier.slack", 30, "s1", "ops");
  auto fields = onlyRecord(stream,
                           "Slack fields: []notifier.slackField{notifier.slackField{Title:\"Severity\", "
                           "Value:\"WARNING\", Short:true}, notifier.slackField{Title:\"id\", Value:\"42\", "
                           "Short:true}, notifier.slackField{Title:\"error\", Value:\"disk <full> & more\", "
                           "Short:true}, notifier.slackField{Title:\"feature\", Value:\"upload\", Short:true}, "
                           "notifier.slackField{Title:\"value\", Value:\"80/100\", Short:true}, "
                           "notifier.slackField{Title:\"tenant\", Value:\"acme\", Short:true}}",
                           "notifier.slack", 20, "s1", "ops");
  EXPECT_FALSE(stream.Records().empty());
}

// Which attachments and fields a Slack body carries for some parameter sets.
TEST_F(Delivery, SlackAttachmentsAndFields) {
  struct Case {
    const char* name;
    std::optional<Params> params;
    std::vector<std::string> detailTitles;
    std::vector<std::string> cloudTitles;  // empty: no second attachment
    std::string value;                     // the "value" field, when there is one
  };
  // Each case records which detail titles and Cloud titles must appear. "max" alone adds no value
  // field, while "value" alone gives "7". An empty cloudNamespace adds no Cloud attachment, yet an
  // empty hostname or cloudType does add one.
  const Case cases[] = {
      {"absent params", std::nullopt, {"Severity"}, {}, ""},
      {"empty namespace only", Params{{"cloudNamespace", ""}}, {"Severity"}, {}, ""},
      {"hostname only", Params{{"hostname", ""}}, {"Severity"}, {"Pod"}, ""},
      {"value and max", Params{{"value", "80"}, {"max", "100"}}, {"Severity", "value"}, {}, "80/100"},
      {"max alone", Params{{"max", "100"}}, {"Severity"}, {}, ""},
      {"value alone", Params{{"value", "7"}}, {"Severity", "value"}, {}, "7"},
      {"empty but present",
       Params{{"id", ""}, {"error", ""}, {"tenant", ""}, {"cloudType", ""}},
       {"Severity", "id", "error", "tenant"},
       {"Type"},
       ""},
  };
  // One server serves every case, so its request list grows by one per delivery.
  HttpServer hook;
  hook.Post(".*", Answer(200, "ok")).Start();
  Slack slack;
  slack.URL = mustParse(hook.URL("/hook"));
  // Running count of deliveries so far: after the third case the server must hold exactly 3
  // requests.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is taken because the case is const while EmitMessage takes a non-const pointer. An
    // absent optional is passed as nullptr.
    std::optional<Params> p = c.params;
    ASSERT_EQ(slack.EmitMessage("ok", "m", p ? &*p : nullptr, nullptr, logger), nullptr);
    auto got = hook.Requests();
    ASSERT_EQ(got.size(), ++n);
    json body = json::parse(got.back().body);
    // These members are always there, empty when not given.
    EXPECT_EQ(body["channel"], "");
    EXPECT_EQ(body["username"], "");
    EXPECT_EQ(body["icon_url"], "");
    EXPECT_EQ(body["text"], "[SUCCESS] :smiley_cat: m");
    const auto& attachments = body["attachments"];
    ASSERT_EQ(attachments.size(), c.cloudTitles.empty() ? 1u : 2u);
    // With no componentName or componentVersion, the author line still joins its parts, giving "
    // v".
    EXPECT_EQ(attachments[0]["author_name"], " v");
    EXPECT_EQ(attachments[0]["title"], "Details");
    EXPECT_EQ(attachments[0]["color"], "good");
    std::vector<std::string> titles;
    for (const auto& f : attachments[0]["fields"]) {
      titles.push_back(f["title"]);
      EXPECT_EQ(f["short"], true);
      if (f["title"] == "value") {
        EXPECT_EQ(f["value"], c.value);
      }
    }
    EXPECT_EQ(titles, c.detailTitles);
    if (!c.cloudTitles.empty()) {
      EXPECT_EQ(attachments[1]["title"], "Cloud");
      EXPECT_EQ(attachments[1]["author_name"], "");
      std::vector<std::string> cloud;
      for (const auto& f : attachments[1]["fields"]) cloud.push_back(f["title"]);
      EXPECT_EQ(cloud, c.cloudTitles);
    }
  }
}

TEST_F(Delivery, SlackThroughTheGivenProxy) {
  // The loopback server plays the proxy: the request names the webhook's
  // absolute URL, and the webhook's host is never looked up.
  HttpServer proxy;
  // The server answers 200, so success proves the request went to the proxy; the .invalid host
  // cannot resolve.
  proxy.Post(".*", Answer(200, "ok")).Start();
  Slack slack;
  slack.URL = mustParse("http://hooks.slack.invalid/services/T1");
  Url proxyURL = mustParse(proxy.URL("/"));
  // The proxy is the fourth argument. The request target is then the webhook's absolute URL rather
  // than just its path.
  ASSERT_EQ(slack.EmitMessage("ok", "via proxy", nullptr, &proxyURL, logger), nullptr);
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://hooks.slack.invalid/services/T1");
}

// Failures are logged with the failure and returned as the request helper
// reports them; nothing is retried for an answer.
TEST_F(Delivery, WebhookFailures) {
  HttpServer broken;
  // The HTML error page with status 500 exercises the server-error class; the 404 server below
  // exercises not-found.
  broken.Post(".*", Answer(500, "<html>down</html>", "text/html")).Start();
  HttpServer missing;
  missing.Post(".*", Answer(404, "no such hook")).Start();
  struct Case {
    std::string name;
    std::function<Err(const log::Logger&)> emit;
    std::string errorID;
    std::string service;
    size_t requests;
    const HttpServer* server;
  };
  // Each builder copies the url into the lambda and makes a fresh emitter per call, with ID "id"
  // and status "error".
  auto slackTo = [](std::optional<Url> url) {
    return [url](const log::Logger& l) {
      Slack s;
      s.ID = "id";
      s.URL = url;
      return s.EmitMessage("error", "x", nullptr, nullptr, l);
    };
  };
  auto discordTo = [](std::optional<Url> url) {
    return [url](const log::Logger& l) {
      Discord d;
      d.ID = "id";
      d.URL = url;
      return d.EmitMessage("error", "x", nullptr, nullptr, l);
    };
  };
  auto skyloomTo = [](std::optional<Url> url) {
    return [url](const log::Logger& l) {
      Skyloom k;
      k.ID = "id";
      k.URL = url;
      return k.EmitMessage("error", "x", nullptr, nullptr, l);
    };
  };
  // Request counts add up on the shared servers. The Slack 500 case leaves one request on the
  // broken server, and the Skyloom case then expects 2: the earlier one plus its own. An absent
  // URL and an empty Url both fail with error.argument.missing before any request.
  const Case cases[] = {
      {"slack 500", slackTo(mustParse(broken.URL("/hook"))), "error.http.server", "Slack", 1, &broken},
      {"discord 404", discordTo(mustParse(missing.URL("/hook"))), "error.http.notfound", "Discord", 1, &missing},
      {"skyloom 500", skyloomTo(mustParse(broken.URL("/hook"))), "error.http.server", "Skyloom", 2, &broken},
      {"slack without URL", slackTo(std::nullopt), "error.argument.missing", "Slack", 0, nullptr},
      {"discord with empty URL", discordTo(Url()), "error.argument.missing", "Discord", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A per-case log keeps each case's failure record count at exactly one.
    CapturedLog s;
    Err err = c.emit(s.Logger("t"));
    ASSERT_NE(err, nullptr);
    // The error must be an Error so its id can be read. If it is not, the assertion prints the
    // error's text.
    auto e = std::dynamic_pointer_cast<const Error>(err);
    ASSERT_NE(e, nullptr) << err->Text();
    EXPECT_EQ(e->id, c.errorID);
    if (c.server) {
      EXPECT_EQ(c.server->Requests().size(), c.requests);
    }
    auto r = s.WithMessage("Failed to send message to " + c.service);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["level"], 50);
    // The logged record carries the same error id under "err", and no success record may appear.
    EXPECT_EQ(r[0]["err"]["id"], c.errorID);
    EXPECT_TRUE(s.WithMessage("Successfuly sent message to " + c.service).empty());
  }
}

// ---- Discord ----

TEST_F(Delivery, DiscordFullMessage) {
  HttpServer hook;
  // The Discord emitter reports success on this 200 answer.
  hook.Post(".*", Answer(200, "ok")).Start();
  Discord discord;
  discord.ID = "d1";
  discord.URL = mustParse(hook.URL("/api/webhooks/1/abc"));
  Params params = fullParams();
  // An unset Topic is logged as an empty emitter_topic, as the final check shows.
  ASSERT_EQ(discord.EmitMessage("error", "Boom", &params, nullptr, logger), nullptr);
  auto got = hook.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("User-Agent"), "NORVANE DISCORD Client 1.0.0");
  // The Discord body is one text block. Each parameter line is indented two spaces, the error
  // value is wrapped in ** **, and Tenant and the Cloud lines get labels. Pod takes hostname
  // (pod-1). avatar_url comes from applicationIconUrl, and embeds is always written as null.
  EXPECT_EQ(got[0].body, R"({"username":"Quillon","content":"[ERROR] :scream_cat: Boom\n  router v2.1\n  id = 42\n)"
                         R"(  error = **disk \u003cfull\u003e \u0026 more**\n  feature = upload\n  value = 80/100\n)"
                         R"(  Tenant = acme\n  Cloud Type = aws\n  Cloud Account = 123\n  Cloud Region = eu-west-1\n)"
                         R"(  Cloud Cluster = prod\n  Namespace = ns\n  Pod = pod-1\n",)"
                         R"("avatar_url":"https://icons/app.png","embeds":null})");
  // The record's empty topic is logged as held.
  onlyRecord(stream, "Successfuly sent message to Discord", "notifier.discord", 30, "d1", "");
}

TEST_F(Delivery, DiscordLines) {
  struct Case {
    const char* name;
    std::optional<Params> params;
    std::string content;
  };
  // The status is "" for every case, which Classify treats as success. With no component given,
  // the second line is "  " + "" + " v" + "", i.e. three spaces and v. An empty error still prints
  // its ** markers, and "max" alone prints nothing.
  const Case cases[] = {
      {"absent params", std::nullopt, "[SUCCESS] :smiley_cat: up\n   v\n"},
      {"value and max", Params{{"value", "80"}, {"max", "100"}}, "[SUCCESS] :smiley_cat: up\n   v\n  value = 80/100\n"},
      {"max alone", Params{{"max", "100"}}, "[SUCCESS] :smiley_cat: up\n   v\n"},
      {"empty error", Params{{"error", ""}}, "[SUCCESS] :smiley_cat: up\n   v\n  error = ****\n"},
      {"component", Params{{"componentName", "c"}, {"hostname", "h"}, {"tenant", "t"}},
       "[SUCCESS] :smiley_cat: up\n  c v\n  Tenant = t\n  Pod = h\n"},
  };
  HttpServer hook;
  hook.Post(".*", Answer(200, "ok")).Start();
  Discord discord;
  discord.URL = mustParse(hook.URL("/hook"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Params> p = c.params;
    // The same server and emitter serve every case; only the newest request is read.
    ASSERT_EQ(discord.EmitMessage("", "up", p ? &*p : nullptr, nullptr, logger), nullptr);
    const std::string body = hook.Requests().back().body;
    json parsed = json::parse(body);
    EXPECT_EQ(parsed["content"], c.content);
    EXPECT_EQ(parsed["username"], "");
    // No icon: no avatar_url member; embeds always, as null.
    EXPECT_FALSE(parsed.contains("avatar_url"));
    EXPECT_TRUE(parsed.contains("embeds"));
    EXPECT_TRUE(parsed["embeds"].is_null());
    // rfind at position 0 is a starts-with test. It pins member order, which json::parse would
    // otherwise hide.
    EXPECT_EQ(body.rfind(R"({"username":"","content":)", 0), 0u) << body;
  }
}

// ---- PagerDuty ----

class PagerDutyDelivery : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    setenv("OUTBOUND_PROBE_ADDRESS", "127.0.0.1", 1);
  }
  // Both variables are removed so later tests do not inherit the probe address or the events
  // endpoint.
  void TearDown() override {
    unsetenv("OUTBOUND_PROBE_ADDRESS");
    unsetenv("PAGERDUTY_EVENTS_URL");
  }
  // The events endpoint is taken from PAGERDUTY_EVENTS_URL, so pointing it at a loopback server
  // captures the event. It is set before the emitter sends.
  void pointAt(const HttpServer& server) { setenv("PAGERDUTY_EVENTS_URL", server.URL("/v2/enqueue").c_str(), 1); }
  // A 202 answer carrying this JSON is the only reply the Failures test leaves unrejected.
  static constexpr const char* kAccepted = R"({"status":"success","message":"Event processed","dedup_key":"d-1"})";
};

// The timestamp is the one part that changes between runs: check its form,
// then take it out.
std::string withoutTimestamp(const std::string& body) {
  // The pattern takes the trailing comma along with the timestamp, so the rest of the body still
  // compares as exact JSON text. Both a Z suffix and a numeric offset are accepted.
  static const std::regex ts(R"re("timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))",)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(body, m, ts)) << body;
  return std::regex_replace(body, ts, "");
}

TEST_F(PagerDutyDelivery, FullEvent) {
  HttpServer api;
  // 202 with a JSON body is the accepted reply.
  api.Post(".*", Answer(202, kAccepted, "application/json")).Start();
  pointAt(api);
  PagerDuty pd;
  pd.ID = "p1";
  pd.Topic = "alerts";
  pd.RoutingKey = "R0UTINGKEY";
  Params params = fullParams();
  Url proxy = mustParse("http://127.0.0.1:1/");  // not used by PagerDuty
  // FATAL maps to critical.
  ASSERT_EQ(pd.EmitMessage("FATAL", "Down", &params, &proxy, logger), nullptr);

  auto got = api.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v2/enqueue");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // The source is cloudClusterId (prod), the summary is "[severity] message" and the group is
  // applicationName. The error text moves to additionalInfo. cloudPodId in the details is filled
  // from hostname, so it reads pod-1 even though the cloudPodId parameter is pod-9.
  EXPECT_EQ(withoutTimestamp(got[0].body),
            R"({"routing_key":"R0UTINGKEY","event_action":"trigger","payload":{"summary":"[critical] Down",)"
            R"("source":"prod","severity":"critical","component":"router v2.1","group":"Quillon",)"
            R"("custom_details":{"productName":"Quillon Suite","id":"42","severity":"critical",)"
            R"("component":"router v2.1","application":"Quillon","feature":"upload","value":"80/100",)"
            R"("additionalInfo":"disk \u003cfull\u003e \u0026 more","tenant":"acme","cloudType":"aws",)"
            R"("cloudAccountId":"123","cloudRegionId":"eu-west-1","cloudClusterId":"prod","cloudNamespace":"ns",)"
            R"("cloudPodId":"pod-1"}}})");

  // The logged event never carries the routing key.
  auto sending = onlyRecord(stream, "Sending PagerDuty Event", "notifier.pagerduty", 20, "p1", "alerts");
  EXPECT_FALSE(sending["event"].contains("routing_key"));
  EXPECT_EQ(sending["event"]["payload"]["summary"], "[critical] Down");
  for (const auto& line : stream.Records()) EXPECT_EQ(line.dump().find("R0UTINGKEY"), std::string::npos);
  auto notified = onlyRecord(stream, "PagerDuty notified", "notifier.pagerduty", 20, "p1", "alerts");
  // The server's JSON reply is logged parsed, so its members can be read directly.
  EXPECT_EQ(notified["response"]["status"], "success");
  EXPECT_EQ(notified["response"]["dedup_key"], "d-1");
}

TEST_F(PagerDutyDelivery, SeveritySourceAndDetails) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<Params> params;
    std::string severity;
    std::string source;
    json details;
  };
  // Cluster absent or empty makes the source fall back to the outbound IP. custom_details holds
  // only severity, component and the keys that were given. "value" without "max" stays as "5",
  // "max" alone adds nothing, and hostname lands under cloudPodId.
  const Case cases[] = {
      {"absent params", "ok", std::nullopt, "error", "127.0.0.1", {{"severity", "error"}, {"component", " v"}}},
      {"empty cluster",
       "Success",
       Params{{"cloudClusterId", ""}},
       "info",
       "127.0.0.1",
       {{"severity", "info"}, {"component", " v"}}},
      {"cluster",
       "warning",
       Params{{"cloudClusterId", "c9"}},
       "warning",
       "c9",
       {{"severity", "warning"}, {"component", " v"}, {"cloudClusterId", "c9"}}},
      {"max alone",
       "failure",
       Params{{"max", "100"}},
       "critical",
       "127.0.0.1",
       {{"severity", "critical"}, {"component", " v"}}},
      {"value alone",
       "critical",
       Params{{"value", "5"}, {"hostname", "h"}},
       "critical",
       "127.0.0.1",
       {{"severity", "critical"}, {"component", " v"}, {"value", "5"}, {"cloudPodId", "h"}}},
  };
  HttpServer api;
  api.Post(".*", Answer(202, kAccepted, "application/json")).Start();
  pointAt(api);
  PagerDuty pd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Params> p = c.params;
    ASSERT_EQ(pd.EmitMessage(c.status, "msg", p ? &*p : nullptr, nullptr, logger), nullptr);
    json event = json::parse(api.Requests().back().body);
    // With no RoutingKey set, an empty routing_key is still sent. Group, class and dedup_key are
    // omitted when not given.
    EXPECT_EQ(event["routing_key"], "");
    EXPECT_EQ(event["payload"]["severity"], c.severity);
    EXPECT_EQ(event["payload"]["summary"], "[" + c.severity + "] msg");
    EXPECT_EQ(event["payload"]["source"], c.source);
    EXPECT_EQ(event["payload"]["component"], " v");
    EXPECT_FALSE(event["payload"].contains("group"));
    EXPECT_FALSE(event["payload"].contains("class"));
    EXPECT_FALSE(event.contains("dedup_key"));
    EXPECT_EQ(event["payload"]["custom_details"], c.details);
  }
}

TEST_F(PagerDutyDelivery, Failures) {
  HttpServer rejected;
  rejected
      .Post(".*", Answer(400, R"({"status":"invalid event","message":"Event object is invalid"})", "application/json"))
      .Start();
  HttpServer plainOK;
  plainOK.Post(".*", Answer(200, kAccepted, "application/json")).Start();
  HttpServer notJSON;
  notJSON.Post(".*", Answer(202, "accepted", "text/plain")).Start();
  HttpServer unavailable;
  unavailable.Post(".*", Answer(503, "busy")).Start();
  struct Case {
    const HttpServer* server;
    std::string id;  // ID of the returned error
  };
  // Each reply other than 202 with JSON fails differently. 400 gives the request error, and even
  // 200 with a valid success body gives error.runtime. 202 with plain text fails to unmarshal, and
  // 503 gives unavailable.
  const Case cases[] = {
      {&rejected, "error.http.request"},
      {&plainOK, "error.runtime"},
      {&notJSON, "error.json.unmarshal"},
      {&unavailable, "error.http.unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case re-points the endpoint and then builds a new emitter.
    pointAt(*c.server);
    CapturedLog s;
    PagerDuty pd;
    pd.ID = "p";
    Err err = pd.EmitMessage("error", "x", nullptr, nullptr, s.Logger("t"));
    ASSERT_NE(err, nullptr);
    // The error is checked with Is against an Error carrying the expected id.
    EXPECT_TRUE(Is(err, Error(0, c.id, ""))) << err->Text();
    // One call, never retried.
    EXPECT_EQ(c.server->Requests().size(), 1u);
    auto r = onlyRecord(s, "Failed to notify PagerDuty", "notifier.pagerduty", 50, "p", "");
    EXPECT_TRUE(r.contains("err"));
    // On failure the record has an "err" member and a null response, and no "PagerDuty notified"
    // record is written.
    EXPECT_TRUE(r["response"].is_null());
    EXPECT_TRUE(s.WithMessage("PagerDuty notified").empty());
  }

  // Nobody listening: the transport failure, after one attempt.
  auto gone = std::make_unique<HttpServer>();
  gone->Post(".*", Answer(200, "ok")).Start();
  const std::string url = gone->URL("/v2/enqueue");
  gone.reset();
  setenv("PAGERDUTY_EVENTS_URL", url.c_str(), 1);
  PagerDuty pd;
  Err err = pd.EmitMessage("error", "x", nullptr, nullptr, logger);
  ASSERT_NE(err, nullptr);
  // The transport failure goes to the fixture's stream, since this emitter uses the fixture
  // logger.
  EXPECT_EQ(stream.WithMessage("Failed to notify PagerDuty").size(), 1u);
}

TEST_F(PagerDutyDelivery, OutboundIP) {
  EXPECT_EQ(PagerDuty::GetOutboundIP(), "127.0.0.1");
  setenv("OUTBOUND_PROBE_ADDRESS", "127.0.0.2", 1);
  EXPECT_EQ(PagerDuty::GetOutboundIP(), "127.0.0.1");
  // Names are never looked up; anything that is not an address gives the
  // fallback text.
  setenv("OUTBOUND_PROBE_ADDRESS", "localhost", 1);
  // Host names are not resolved, so "localhost" gets the same fallback text as garbage.
  EXPECT_EQ(PagerDuty::GetOutboundIP(), "unknown source");
  setenv("OUTBOUND_PROBE_ADDRESS", "not an address", 1);
  EXPECT_EQ(PagerDuty::GetOutboundIP(), "unknown source");
}

// ---- Skyloom ----

TEST_F(Delivery, SkyloomFullMessage) {
  HttpServer hook;
  // The Skyloom emitter reports success on this 200 answer.
  hook.Post(".*", Answer(200, "ok")).Start();
  Skyloom sky;
  sky.ID = "k1";
  sky.Topic = "default";
  sky.URL = mustParse(hook.URL("/skyloom"));
  Params params = fullParams();
  // The status is passed on raw as Severity, and its class picks the heading's emoji.
  ASSERT_EQ(sky.EmitMessage("success", "All good", &params, nullptr, logger), nullptr);
  auto got = hook.Requests();
  ASSERT_EQ(got.size(), 1u);
  // The User-Agent differs from the Slack and Discord emitters' form and is compared exactly.
  EXPECT_EQ(got[0].Header("User-Agent"), "NORVANE Notiications client");
  // The message is Markdown. Its heading is emoji, applicationName, " v" + applicationVersion,
  // then the message. The Cloud Pod here takes cloudPodId (pod-9). Metadata is a fixed first word,
  // then Topic, status, componentName and cloudClusterId, joined by spaces.
  EXPECT_EQ(got[0].body,
            "{\"message\":\"## \xE2\x9C\x85 Quillon v1.0.16 All good\\n"
            "- **Component**: router v2.1\\n"
            "- **Feature**: upload\\n"
            "- **Severity**: success\\n"
            "- **Value**: 80/100\\n"
            "- **Tenant**: acme\\n"
            "- **Error**: disk \\u003cfull\\u003e \\u0026 more\\n"
            "\\n"
            "## Cloud\\n"
            "- **Type**: aws\\n"
            "- **Account**: 123\\n"
            "- **Region**: eu-west-1\\n"
            "- **Cluster**: prod\\n"
            "- **Namespace**: ns\\n"
            "- **Pod**: pod-9\","
            "\"metadata\":\"quillon default success router prod\"}");
  // The caller's map keeps what the delivery added.
  EXPECT_EQ(params["status"], "success");
  EXPECT_EQ(params["message"], "All good");
  EXPECT_EQ(params["emoji"], "\xE2\x9C\x85");
  onlyRecord(stream, "Successfuly sent message to Skyloom", "notifier.skyloom", 30, "k1", "default");
}

TEST_F(Delivery, SkyloomLines) {
  // Every case ends with the Cloud section. Missing keys print as "<no value>" rather than being
  // left out.
  const std::string cloudUnknown =
      "\n\n## Cloud\n- **Type**: <no value>\n- **Account**: <no value>\n- **Region**: <no value>\n"
      "- **Cluster**: <no value>\n- **Namespace**: <no value>\n- **Pod**: <no value>";
  struct Case {
    const char* name;
    std::string status;
    std::optional<Params> params;
    std::string message;
    std::string metadata;
  };
  // Value lines appear only for a non-empty value, so an empty value is dropped even when max is
  // 100. Empty tenant and feature are dropped too. With no component or cluster, the metadata ends
  // in two spaces, such as "… error" + " " + "" + " " + "".
  const Case cases[] = {
      {"absent params", "error", std::nullopt,
       "## \xE2\x9D\x8C <no value> v<no value> Down\n- **Component**: <no value> v<no value>\n- **Severity**: error" +
           cloudUnknown,
       "quillon default error  "},
      {"value without max", "warning", Params{{"value", "80"}},
       "## \xE2\x9A\xA0\xEF\xB8\x8F <no value> v<no value> Down\n- **Component**: <no value> v<no value>\n"
       "- **Severity**: warning\n- **Value**: 80" +
           cloudUnknown,
       "quillon default warning  "},
      {"empty value", "ok", Params{{"value", ""}, {"max", "100"}, {"tenant", ""}, {"feature", ""}},
       "## \xE2\x9C\x85 <no value> v<no value> Down\n- **Component**: <no value> v<no value>\n- **Severity**: ok" +
           cloudUnknown,
       "quillon default ok  "},
      {"value and max", "ok", Params{{"value", "80"}, {"max", "100"}, {"componentName", "c"}},
       "## \xE2\x9C\x85 <no value> v<no value> Down\n- **Component**: c v<no value>\n- **Severity**: ok\n"
       "- **Value**: 80/100" +
           cloudUnknown,
       "quillon default ok c "},
  };
  HttpServer hook;
  hook.Post(".*", Answer(200, "ok")).Start();
  Skyloom sky;
  sky.Topic = "default";
  sky.URL = mustParse(hook.URL("/hook"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Params> p = c.params;
    // Missing heading and component parts print "<no value>", so "v<no value>" appears when no
    // version is given.
    ASSERT_EQ(sky.EmitMessage(c.status, "Down", p ? &*p : nullptr, nullptr, logger), nullptr);
    const std::string body = hook.Requests().back().body;
    json parsed = json::parse(body);
    EXPECT_EQ(parsed["message"], c.message);
    EXPECT_EQ(parsed["metadata"], c.metadata);
    // A starts-with test pins "message" as the first member of the body.
    EXPECT_EQ(body.rfind(R"({"message":)", 0), 0u);
  }
}

}  // namespace
}  // namespace tarn::notifier
