// Saving destinations into a private redis-server: completed identities,
// hash keys, stored fields and index keys.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <map>
#include <memory>
#include <regex>

#include "core/errors/errors.h"
#include "db/connection.h"
#include "notifier/emitter_discord.h"
#include "notifier/emitter_pagerduty.h"
#include "notifier/emitter_skyloom.h"
#include "notifier/emitter_slack.h"
#include "support/redis_server.h"

namespace tarn::notifier {
namespace {

// One redis-server for the suite, emptied before each test.
class Save : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new tarn::testing::RedisServer(); }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(shared->ok()) << shared->error();
    server = shared;
    ASSERT_NO_FATAL_FAILURE(connect());
  }
  void TearDown() override {
    if (conn) conn->Close();
  }

  // For a test that stops the server: a server of its own.
  void useOwnServer() {
    if (conn) conn->Close();
    own = std::make_unique<tarn::testing::RedisServer>();
    ASSERT_TRUE(own->ok()) << own->error();
    server = own.get();
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // Empties the server, then connects to it.
  void connect() {
    raw.reset(redisConnect(server->host().c_str(), server->port()));
    ASSERT_TRUE(raw && !raw->err);
    auto* flushed = static_cast<redisReply*>(redisCommand(raw.get(), "FLUSHALL"));
    ASSERT_TRUE(flushed && flushed->type == REDIS_REPLY_STATUS);
    freeReplyObject(flushed);
    db::Options options;
    options.Host = server->host();
    options.Port = server->port();
    options.MaxRetries = 0;
    auto [c, err] = db::Open(options);
    ASSERT_EQ(err, nullptr) << err->Text();
    conn = std::make_unique<db::Connection>(c);
  }

  // HGETALL through a client of our own, so what is checked is what the
  // server holds.
  std::map<std::string, std::string> hash(const std::string& key) {
    std::map<std::string, std::string> out;
    auto* r = static_cast<redisReply*>(redisCommand(raw.get(), "HGETALL %s", key.c_str()));
    if (!r) return out;
    for (size_t i = 0; i + 1 < r->elements; i += 2) out[r->element[i]->str] = r->element[i + 1]->str;
    freeReplyObject(r);
    return out;
  }
  std::string get(const std::string& key) {
    auto* r = static_cast<redisReply*>(redisCommand(raw.get(), "GET %s", key.c_str()));
    std::string out = r && r->type == REDIS_REPLY_STRING ? r->str : "<none>";
    if (r) freeReplyObject(r);
    return out;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto* r = static_cast<redisReply*>(redisCommand(raw.get(), "KEYS *"));
    for (size_t i = 0; r && i < r->elements; ++i) out.push_back(r->element[i]->str);
    if (r) freeReplyObject(r);
    std::sort(out.begin(), out.end());
    return out;
  }

  struct RedisFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  inline static tarn::testing::RedisServer* shared = nullptr;
  std::unique_ptr<tarn::testing::RedisServer> own;
  // The suite's server, or this test's own.
  tarn::testing::RedisServer* server = nullptr;
  std::unique_ptr<db::Connection> conn;
  std::unique_ptr<redisContext, RedisFree> raw;
};

TEST_F(Save, NewIdentityIsAFreshUUIDAndStaysOnTheNextSave) {
  Slack slack;
  slack.Channel = "#ops";
  slack.URL = Url::Parse("https://hooks.example/T1?a=1&b=2").value;
  ASSERT_EQ(slack.Save(conn.get()), nullptr);
  EXPECT_TRUE(
      std::regex_match(slack.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << slack.ID;
  EXPECT_EQ(slack.Topic, "default");

  const std::string key = "config:notifier:destinations:slacks:" + slack.ID;
  const std::string index = "index:config:notifier:destinations:slacks:topic:default:" + slack.ID;
  EXPECT_EQ(keys(), (std::vector<std::string>{key, index}));
  EXPECT_EQ(hash(key), (std::map<std::string, std::string>{{"id", "\"" + slack.ID + "\""},
                                                           {"topic", "\"default\""},
                                                           {"url", "https://hooks.example/T1?a=1&b=2"},
                                                           {"channel", "\"#ops\""}}));
  EXPECT_EQ(get(index), "\"" + slack.ID + "\"");

  const std::string first = slack.ID;
  slack.Channel = "#other";
  ASSERT_EQ(slack.Save(conn.get()), nullptr);
  EXPECT_EQ(slack.ID, first);
  EXPECT_EQ(keys(), (std::vector<std::string>{key, index}));
  EXPECT_EQ(hash(key)["channel"], "\"#other\"");

  // Two saves never share a new identifier.
  Slack other;
  ASSERT_EQ(other.Save(conn.get()), nullptr);
  EXPECT_NE(other.ID, first);
}

TEST_F(Save, IdentifierFromOptions) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<SaveOptions> options;
    std::string want;
  };
  const Case cases[] = {
      {"upper-case key", "", {{{"ID", "abc"}}}, "abc"},
      {"replaces the held one", "old", {{{"id", "new"}, {"other", "x"}}}, "new"},
      {"the last map wins", "", {{{"id", "first"}}, {{"Id", "second"}}, {{"name", "n"}}}, "second"},
      {"no id option keeps it", "kept", {{{"identifier", "x"}}}, "kept"},
      {"an empty option value gets a new one", "old", {{{"iD", ""}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Discord d;
    d.ID = c.id;
    ASSERT_EQ(d.Save(conn.get(), c.options), nullptr);
    if (c.want.empty()) {
      EXPECT_EQ(d.ID.size(), 36u);
    } else {
      EXPECT_EQ(d.ID, c.want);
    }
    EXPECT_EQ(hash("config:notifier:destinations:discords:" + d.ID)["id"], "\"" + d.ID + "\"");
  }
}

TEST_F(Save, EveryTypeUnderItsKey) {
  Discord discord;
  discord.ID = "Dis-1";
  discord.Topic = "Ops";
  Skyloom skyloom;
  skyloom.ID = "SKY";
  skyloom.URL = Url::Parse("http://127.0.0.1:9/sky").value;
  PagerDuty pagerduty;
  pagerduty.ID = "PD";
  pagerduty.RoutingKey = "R0UTING";
  Slack slack;
  slack.ID = "Sl";
  for (Emitter* e : std::initializer_list<Emitter*>{&discord, &skyloom, &pagerduty, &slack}) {
    ASSERT_EQ(e->Save(conn.get()), nullptr) << e->GetType();
  }
  // Identifiers keep their case in the records and the hashes; keys do not.
  EXPECT_EQ(discord.ID, "Dis-1");
  EXPECT_EQ(discord.Topic, "Ops");
  EXPECT_EQ(hash("config:notifier:destinations:discords:dis-1"),
            (std::map<std::string, std::string>{{"id", "\"Dis-1\""}, {"topic", "\"Ops\""}, {"url", "nil"}}));
  EXPECT_EQ(get("index:config:notifier:destinations:discords:topic:ops:dis-1"), "\"dis-1\"");
  EXPECT_EQ(hash("config:notifier:destinations:skylooms:sky"),
            (std::map<std::string, std::string>{
                {"id", "\"SKY\""}, {"topic", "\"default\""}, {"url", "http://127.0.0.1:9/sky"}}));
  EXPECT_EQ(
      hash("config:notifier:destinations:pagerdutys:pd"),
      (std::map<std::string, std::string>{{"id", "\"PD\""}, {"topic", "\"default\""}, {"routingkey", "\"R0UTING\""}}));
  EXPECT_EQ(hash("config:notifier:destinations:slacks:sl"),
            (std::map<std::string, std::string>{
                {"id", "\"Sl\""}, {"topic", "\"default\""}, {"url", "nil"}, {"channel", "\"\""}}));
  EXPECT_EQ(keys().size(), 8u);
}

TEST_F(Save, WithoutConnectionNothingChanges) {
  PagerDuty pd;
  Err err = pd.Save(nullptr, {{{"id", "x"}}});
  ASSERT_NE(err, nullptr);
  auto e = std::dynamic_pointer_cast<const Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "error.argument.missing");
  EXPECT_EQ(e->what, "db");
  EXPECT_EQ(err->Text(), "Argument db is missing");
  EXPECT_EQ(pd.ID, "");
  EXPECT_EQ(pd.Topic, "");
  EXPECT_TRUE(keys().empty());
}

TEST_F(Save, StoreFailureIsReturnedAndTheIdentityStaysCompleted) {
  ASSERT_NO_FATAL_FAILURE(useOwnServer());
  server->Stop();
  Skyloom sky;
  Err err = sky.Save(conn.get());
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(sky.ID.size(), 36u);
  EXPECT_EQ(sky.Topic, "default");
}

}  // namespace
}  // namespace tarn::notifier
