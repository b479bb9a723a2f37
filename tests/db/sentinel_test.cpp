// The persistence layer behind Sentinel: a master and a replica watched by a
// sentinel. Writes go on through a failover when the master stops in the
// middle of a stream of writes, every acknowledged write is read back
// afterwards, a subscription follows the master, and a client that meets
// its old master again as a replica (READONLY) moves to the new one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db_fixture.h"
#include "support/redis_cluster.h"

namespace tarn::db::testing {
namespace {

using tarn::testing::RedisCli;
using tarn::testing::RedisSentinelSet;
using tarn::testing::RedisServer;

constexpr const char* kUser = "tarn";
constexpr const char* kSecret = "tarn-sentinel-secret";

class SentinelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = new RedisSentinelSet();
    if (!set_->ok()) return;
    // ACL users are not replicated: each data server gets its own.
    for (RedisServer* s : {&set_->master(), &set_->replica()}) {
      RedisCli(s->port(), {"ACL", "SETUSER", kUser, "on", std::string(">") + kSecret, "~*", "&*", "+@all"});
    }
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(set_->ok()) << set_->error();
    Options o;
    o.Sentinels = {set_->sentinel().address()};
    o.MasterName = RedisSentinelSet::kMasterName;
    o.Username = kUser;
    o.Password = kSecret;
    o.Logger = logs_.Logger("sentinel-test");
    auto [c, err] = Open(o);
    ASSERT_EQ(err, nullptr) << err->Text();
    conn_ = c;
  }
  void TearDown() override { conn_.Close(); }

  // The data server on `port`.
  RedisServer& server(int port) { return set_->master().port() == port ? set_->master() : set_->replica(); }
  // The data server that is not on `port`.
  RedisServer& other(int port) { return set_->master().port() == port ? set_->replica() : set_->master(); }

  // Writes "KEY:i" = i from a thread of its own until told to stop, then
  // returns which writes were acknowledged; `during` runs meanwhile, once a
  // few writes went through.
  std::vector<int> streamOfWrites(const std::string& key, const std::function<void()>& during) {
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::vector<int> acknowledged;
    std::vector<std::string> failures;
    std::thread writer([&] {
      for (int i = 0; !stop.load(); ++i) {
        if (Err e = conn_.SetIntValue(key + ":" + std::to_string(i), i)) {
          failures.push_back(e->Text());
        } else {
          acknowledged.push_back(i);
        }
        done.store(i + 1);
      }
    });
    while (done.load() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    during();
    // Well after the failover, the writes still go through.
    const int after = done.load();
    while (done.load() < after + 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    writer.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed writes, first: " << failures.front();
    return acknowledged;
  }

  void expectAllReadBack(const std::string& key, const std::vector<int>& acknowledged) {
    ASSERT_GT(acknowledged.size(), 250u);
    for (int i : acknowledged) {
      auto [v, err] = conn_.GetIntValue(key + ":" + std::to_string(i));
      ASSERT_EQ(err, nullptr) << "write " << i << " lost: " << err->Text();
      EXPECT_EQ(v, i);
    }
  }

  static RedisSentinelSet* set_;
  tarn::testing::CapturedLog logs_;
  Connection conn_;
};

RedisSentinelSet* SentinelTest::set_ = nullptr;

// The master is stopped in the middle of the writes: its connections break
// and the sentinel promotes the replica a second or two later. A client that
// slept through all of it meets its old master again, back as a replica that
// answers writes with READONLY, and moves on to the new master.
TEST_F(SentinelTest, WritesGoOnWhenTheMasterStopsAndNoAcknowledgedWriteIsLost) {
  const int oldMaster = set_->ReportedMasterPort();
  ASSERT_NE(oldMaster, 0);
  RedisServer& survivor = other(oldMaster);
  // The replica must be in sync before its master goes away.
  for (int i = 0; i < 300; ++i) {
    if (RedisCli(survivor.port(), {"INFO", "replication"}).find("master_link_status:up") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Options so;
  so.Sentinels = {"127.0.0.1:1", set_->sentinel().address()};  // the first sentinel is gone
  so.MasterName = RedisSentinelSet::kMasterName;
  so.Username = kUser;
  so.Password = kSecret;
  so.MaxRetries = 0;
  so.Logger = logs_.Logger("sentinel-test");
  auto [listener, lerr] = Open(so);
  ASSERT_EQ(lerr, nullptr) << lerr->Text();
  auto queue = listener.Subscribe({"events"});
  tarn::testing::CapturedLog sleeperLogs;
  so.Logger = sleeperLogs.Logger("sleeper");
  auto [sleeper, serr] = Open(so);
  ASSERT_EQ(serr, nullptr) << serr->Text();
  ASSERT_EQ(sleeper.SetStringValue("sleeper", "before"), nullptr);

  auto acknowledged = streamOfWrites("stopped", [&] {
    server(oldMaster).Stop();
    ASSERT_TRUE(set_->WaitMaster(survivor.port()));
  });
  expectAllReadBack("stopped", acknowledged);

  // The subscription reconnects to the new master; events published there
  // reach it (those sent while it was away are gone, as with any PUBLISH).
  bool delivered = false;
  for (int i = 0; i < 100 && !delivered; ++i) {
    ASSERT_EQ(conn_.Publish("events", "after-failover", Payload(std::string("x"))), nullptr);
    auto m = queue->PopFor(std::chrono::milliseconds(200));
    delivered = m && m->Payload.find("after-failover") != std::string::npos;
  }
  EXPECT_TRUE(delivered);
  listener.Close();

  // The old master comes back; the sentinel turns it into a replica of the
  // new one. (ACL users live in memory: it needs ours again.)
  ASSERT_TRUE(server(oldMaster).Start());
  RedisCli(oldMaster, {"ACL", "SETUSER", kUser, "on", std::string(">") + kSecret, "~*", "&*", "+@all"});
  bool demoted = false;
  for (int i = 0; i < 300 && !demoted; ++i) {
    demoted = RedisCli(oldMaster, {"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
    if (!demoted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(demoted);
  ASSERT_EQ(sleeper.SetStringValue("sleeper", "after"), nullptr);
  RawRedis onNewMaster("127.0.0.1", survivor.port());
  EXPECT_EQ(onNewMaster.Get("sleeper"), "\"after\"");
  EXPECT_NE(sleeperLogs.Plain().find("READONLY"), std::string::npos) << sleeperLogs.Plain();
  sleeper.Close();
}

TEST_F(SentinelTest, OptionsThatCannotWorkAreRefused) {
  struct Case {
    std::vector<std::string> sentinels;
    std::string master;
    std::vector<std::string> cluster;
    std::string id;
  };
  const Case cases[] = {
      {{set_->sentinel().address()}, "", {}, "error.argument.missing"},
      {{"127.0.0.1:notaport"}, "m", {}, "error.argument.invalid"},
      {{set_->sentinel().address()}, "m", {"127.0.0.1:7000"}, "error.argument.invalid"},
      {{set_->sentinel().address()}, "nosuchmaster", {}, ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.Sentinels = c.sentinels;
    o.MasterName = c.master;
    o.Cluster = c.cluster;
    auto [bad, err] = Open(o);
    ASSERT_NE(err, nullptr) << c.master;
    EXPECT_EQ(IdOf(err), c.id) << err->Text();
  }
}

}  // namespace
}  // namespace tarn::db::testing
