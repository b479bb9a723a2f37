// The persistence layer on a three-master Redis Cluster: records spread over
// every master are found, read, counted and deleted as on one server, keys
// are routed by their hash slot, a slot that moves during a run costs no
// failed operation, and events reach subscribers whichever node they enter.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "db/client.h"
#include "db_fixture.h"
#include "fake_node.h"
#include "support/redis_cluster.h"

namespace tarn::db::testing {

struct Gadget {
  std::string ID;
  std::string Name;
  std::string Owner;
  int64_t Size = 0;
};

}  // namespace tarn::db::testing

namespace tarn::db {
template <>
struct Describe<testing::Gadget> {
  static constexpr std::string_view name = "Gadget";
  static constexpr auto fields =
      std::make_tuple(field("ID", &testing::Gadget::ID, "key"), field("Name", &testing::Gadget::Name, "index", "name"),
                      field("Owner", &testing::Gadget::Owner), field("Size", &testing::Gadget::Size));
};
}  // namespace tarn::db

namespace tarn::db::testing {
namespace {

constexpr const char* kUser = "tarn";
constexpr const char* kSecret = "tarn-cluster-secret";

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new tarn::testing::RedisCluster(3);
    if (!cluster_->ok()) return;
    // The layer logs in as an ACL user; the raw checks use the default user.
    for (size_t i = 0; i < cluster_->size(); ++i) {
      tarn::testing::RedisCli(cluster_->node(i).port(),
                              {"ACL", "SETUSER", kUser, "on", std::string(">") + kSecret, "~*", "&*", "+@all"});
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    for (size_t i = 0; i < cluster_->size(); ++i) {
      raw_.push_back(std::make_unique<RawRedis>("127.0.0.1", cluster_->node(i).port()));
      raw_.back()->Run({"FLUSHALL"});
    }
    conn_ = open(cluster_->seeds());
  }
  void TearDown() override { conn_.Close(); }

  Connection open(const std::string& seeds) {
    Options o;
    o.Cluster = {seeds};
    o.Username = kUser;
    o.Password = kSecret;
    auto [c, err] = Open(o);
    EXPECT_EQ(err, nullptr) << err->Text();
    return c;
  }

  // Keys per node, in node order.
  std::vector<std::vector<std::string>> keysPerNode(const std::string& pattern = "*") {
    std::vector<std::vector<std::string>> out;
    for (auto& r : raw_) out.push_back(r->Keys(pattern));
    return out;
  }

  static tarn::testing::RedisCluster* cluster_;
  std::vector<std::unique_ptr<RawRedis>> raw_;
  Connection conn_;
};

tarn::testing::RedisCluster* ClusterTest::cluster_ = nullptr;

TEST_F(ClusterTest, SlotOfEveryKeyMatchesTheServer) {
  // Hash tags: only the first {...} with something inside counts.
  for (std::string key : {"foo", "123456789", "{user1000}.following", "{user1000}.followers", "foo{}{bar}",
                          "foo{{bar}}zap", "foo{bar}{zap}", "{}", "{", "}{x}", "", "config:storages:Ünïcode",
                          "index:config:storages:name:media:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    auto a = raw_[0]->Run({"CLUSTER", "KEYSLOT", key});
    EXPECT_EQ(KeySlot(key), a.integer) << key;
  }
}

TEST_F(ClusterTest, RecordsSpreadOverAllMastersAreFoundReadCountedAndDeleted) {
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) {
    Gadget g{"g-" + std::to_string(i), "Name " + std::to_string(i), "owner", i};
    ASSERT_EQ(conn_.SetStructuredValue("config", g), nullptr) << i;
    ASSERT_EQ(conn_.SetIntValue("counter:" + std::to_string(i), i), nullptr);
  }
  // Every master holds some of them: the test means something.
  for (const auto& keys : keysPerNode("config:gadgets:*")) EXPECT_FALSE(keys.empty());

  auto [keys, err] = conn_.FindAllKeys("config:gadgets:*");
  ASSERT_EQ(err, nullptr) << err->Text();
  std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(keys.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(unique.size(), static_cast<size_t>(kRecords));

  auto [values, verr] = conn_.FindAllKeysAndValues("counter:*");
  ASSERT_EQ(verr, nullptr);
  EXPECT_EQ(values.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(values["counter:42"], "42");

  // By key, by index (index keys live in other slots than their records),
  // by value, and the fallback scan of every record of the type.
  for (int i : {0, 17, 59}) {
    Gadget out;
    ASSERT_EQ(conn_.GetStructuredValue("config", "g-" + std::to_string(i), out), nullptr);
    EXPECT_EQ(out.Name, "Name " + std::to_string(i));
    EXPECT_EQ(out.Size, i);
    Gadget byName;
    ASSERT_EQ(conn_.GetStructuredValueBy("config", "name", std::string("Name ") + std::to_string(i), byName), nullptr);
    EXPECT_EQ(byName.ID, "g-" + std::to_string(i));
  }
  // The searched value keeps "*" as its wildcard and the other glob
  // characters as themselves, whichever master holds the index key.
  Gadget wild;
  ASSERT_EQ(conn_.GetStructuredValueBy("config", "name", std::string("Name 59*"), wild), nullptr);
  EXPECT_EQ(wild.ID, "g-59");
  for (const char* literal : {"Name 5?", "Name [5]9"}) {
    Gadget none;
    EXPECT_EQ(IdOf(conn_.GetStructuredValueBy("config", "name", std::string(literal), none)), "error.notfound")
        << literal;
  }
  auto [byValue, bverr] = conn_.FindKeyByValue("counter:*", "33", false);
  ASSERT_EQ(bverr, nullptr);
  EXPECT_EQ(byValue, "counter:33");
  ASSERT_EQ(conn_.DeleteAllKeys("index:config:gadgets:name:name 5:*"), nullptr);
  Gadget fallback;
  ASSERT_EQ(conn_.GetStructuredValueBy("config", "owner", std::string("owner"), fallback), nullptr);
  EXPECT_EQ(fallback.Owner, "owner");

  // One DEL per slot: no CROSSSLOT, and the count adds up over the slots.
  ASSERT_EQ(conn_.DeleteAllKeys("config:gadgets:*"), nullptr);
  ASSERT_EQ(conn_.DeleteAllKeys("index:*"), nullptr);
  ASSERT_EQ(conn_.DeleteAllKeys("counter:*"), nullptr);
  for (const auto& left : keysPerNode()) EXPECT_TRUE(left.empty()) << left.front();
  auto [none, nerr] = conn_.FindAllKeys("config:gadgets:*");
  ASSERT_EQ(nerr, nullptr);
  EXPECT_TRUE(none.empty());
}

TEST_F(ClusterTest, OneSeedIsEnoughAndWrongCredentialsAreRefused) {
  Connection viaOne = open(cluster_->node(2).address());
  ASSERT_EQ(viaOne.SetStringValue("seeded", "yes"), nullptr);
  auto [v, err] = conn_.GetStringValue("seeded");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(v, "yes");
  viaOne.Close();

  struct Case {
    const char* user;
    const char* password;
  };
  for (const Case& c : {Case{kUser, "wrong"}, Case{"nobody", kSecret}}) {
    Options o;
    o.Cluster = {cluster_->seeds()};
    o.Username = c.user;
    o.Password = c.password;
    o.MaxRetries = 0;
    auto [bad, berr] = Open(o);
    ASSERT_NE(berr, nullptr) << c.user;
    EXPECT_NE(berr->Text().find("WRONGPASS"), std::string::npos) << berr->Text();
  }
  Options withDb;
  withDb.Cluster = {cluster_->seeds()};
  withDb.DBID = 2;
  auto [bad, berr] = Open(withDb);
  ASSERT_NE(berr, nullptr);
  EXPECT_EQ(IdOf(berr), "error.argument.invalid");
}

// A slot changes owner while a writer keeps saving and reading records in
// it: the writer sees ASK during the move and MOVED after it, and no
// operation fails.
TEST_F(ClusterTest, SlotMovedDuringARunCostsNoFailedOperation) {
  const std::string tag = "{moving}";
  const int slot = KeySlot(tag);
  const int from = cluster_->OwnerOf(slot);
  ASSERT_NE(from, 0);
  int to = 0;
  for (size_t i = 0; i < cluster_->size(); ++i) {
    if (cluster_->node(i).port() != from) to = cluster_->node(i).port();
  }
  // Some keys exist before the move, so that MIGRATE has work to do.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(conn_.SetStringValue(tag + "pre:" + std::to_string(i), "v"), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::string> failures;
  std::thread writer([&] {
    for (int i = 0; !stop.load() || i < 50; ++i) {
      Gadget g{tag + std::to_string(i), "moving " + std::to_string(i), "w", i};
      if (Err e = conn_.SetStructuredValue("config", g)) failures.push_back("save: " + e->Text());
      Gadget back;
      if (Err e = conn_.GetStructuredValue("config", g.ID, back)) failures.push_back("read: " + e->Text());
      if (Err e = conn_.SetStringValue(tag + "pre:" + std::to_string(i % 200), "w")) {
        failures.push_back("set: " + e->Text());
      }
      written.store(i + 1);
    }
  });
  // Whatever the assertions below do, the writer is stopped and joined.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, writer};

  while (written.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RawRedis source("127.0.0.1", from);
  ASSERT_EQ(source.Run({"CONFIG", "RESETSTAT"}).str, "OK");
  // A pause after each batch lets the writer run into the half-moved slot.
  ASSERT_EQ(cluster_->MoveSlot(slot, to, std::chrono::milliseconds(20)), "");
  const int before = written.load();
  while (written.load() < before + 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  writer.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  // The writer met both redirections on the source: ASK while the slot was
  // half moved, MOVED after.
  const std::string errors = source.Run({"INFO", "errorstats"}).str;
  EXPECT_NE(errors.find("errorstat_ASK:"), std::string::npos) << errors;
  EXPECT_NE(errors.find("errorstat_MOVED:"), std::string::npos) << errors;
  ASSERT_TRUE(cluster_->WaitHealthy());
  EXPECT_EQ(cluster_->OwnerOf(slot), to);
  // Everything written is there, on the new owner.
  for (int i = 0; i < written.load(); i += 7) {
    Gadget back;
    ASSERT_EQ(conn_.GetStructuredValue("config", tag + std::to_string(i), back), nullptr) << i;
    EXPECT_EQ(back.Size, i);
  }
  RawRedis newOwner("127.0.0.1", to);
  EXPECT_EQ(newOwner.Keys(tag + "pre:*").size(), 200u);
}

// A search visits the masters the slot map names, and nothing else: a
// target outside the map gets no connection, so no credentials.
TEST_F(ClusterTest, KeySearchesVisitOnlyTheNodesOfTheMap) {
  FakeNode foreign([](const std::vector<std::string>&) { return std::string("+OK\r\n"); }, "127.0.0.2");
  ASSERT_TRUE(foreign.ok());
  const auto [targets, err] = conn_.Client->ScanTargets();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(targets.size(), cluster_->size());
  const std::string_view ping[] = {"PING"};
  for (const auto& t : targets) EXPECT_EQ(conn_.Client->CommandOn(t, ping).err, nullptr) << t;
  auto [reply, ferr] = conn_.Client->CommandOn(foreign.address(), ping);
  ASSERT_NE(ferr, nullptr);
  EXPECT_EQ(ferr->Text(), "redis: " + foreign.address() + " is not a server of this deployment");
  EXPECT_EQ(foreign.Connections(), 0);
}

TEST_F(ClusterTest, EventsReachASubscriberWhicheverNodeTheyEnter) {
  Connection sub = open(cluster_->seeds());
  auto queue = sub.Subscribe({"updates"});
  // The subscription is made before Subscribe returns; a publish through
  // the layer and one entering each node are all delivered.
  ASSERT_EQ(conn_.Publish("updates", "saved", Payload(std::string("via layer"))), nullptr);
  for (size_t i = 0; i < raw_.size(); ++i) raw_[i]->Run({"PUBLISH", "updates", "node " + std::to_string(i)});
  std::set<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto m = queue->PopFor(std::chrono::seconds(10));
    ASSERT_TRUE(m.has_value()) << "only " << got.size() << " messages";
    got.insert(m->Payload);
  }
  EXPECT_EQ(got.count("node 0") + got.count("node 1") + got.count("node 2"), 3u);
  sub.Close();
}

}  // namespace
}  // namespace tarn::db::testing
