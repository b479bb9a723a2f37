// Publish/subscribe and concurrent use of one connection from many threads,
// against a real redis-server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "db/connection.h"
#include "db_fixture.h"

namespace tarn::db::testing {
namespace {

using PubSubTest = DbTest;

// A payload type with its own JSON methods; a missing or non-integer "x" or "y" comes back as the
// error converted from the thrown exception.
struct Point {
  int x = 0;
  int y = 0;
  Result<std::string> MarshalJSON() const {
    return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
  }
  Err UnmarshalJSON(std::string_view s) {
    try {
      auto j = nlohmann::json::parse(s);
      x = j.at("x").get<int>();
      y = j.at("y").get<int>();
      return nullptr;
    } catch (const std::exception& e) {
      return FromException(e);
    }
  }
};

// Its encoding always fails, so the test can check the id PubSubEvent::MarshalJSON gives to an
// encoding error.
struct Broken {
  Result<std::string> MarshalJSON() const { return NewPlain("cannot encode"); }
};

// Bounds each wait at 10 seconds so a lost message fails the test instead of hanging it; nothing
// on timeout.
std::optional<Message> waitFor(MessageQueue& q) {
  return q.PopFor(std::chrono::seconds(10));
}

TEST(PubSubEventTest, EncodingAndDecoding) {
  struct Case {
    Payload payload;
    std::string want;
  } cases[] = {
      {Payload(), R"({"event":"e","data":"null"})"},
      // The payload's own escapes are escaped again by the outer string.
      {Payload("a<b"), R"({"event":"e","data":"\"a\\u003cb\""})"},
      {Payload(42), R"({"event":"e","data":"42"})"},
      {Payload(true), R"({"event":"e","data":"true"})"},
      {Payload(Point{1, 2}), R"({"event":"e","data":"{\"x\":1,\"y\":2}"})"},
      {Payload(nlohmann::json{{"b", 1}, {"a", "&"}}), R"({"event":"e","data":"{\"a\":\"\\u0026\",\"b\":1}"})"},
  };
  for (const auto& c : cases) {
    PubSubEvent ev{"e", c.payload};
    auto [text, err] = ev.MarshalJSON();
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(text, c.want);
  }

  PubSubEvent bad{"e", Payload(Broken{})};
  auto failed = bad.MarshalJSON();
  EXPECT_EQ(IdOf(failed.err), "error.json.marshal");

  PubSubEvent decoded;
  ASSERT_EQ(decoded.UnmarshalJSON(R"({"event":"moved","data":"{\"x\":3,\"y\":4}"})"), nullptr);
  EXPECT_EQ(decoded.EventName, "moved");
  Point p;
  ASSERT_EQ(decoded.UnmarshalPayload(p), nullptr);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 4);

  PubSubEvent noData;
  // The key "EVENT" is matched case-insensitively; with no "data" the payload is empty text, which
  // does not decode as JSON.
  ASSERT_EQ(noData.UnmarshalJSON(R"({"EVENT":"x"})"), nullptr);
  EXPECT_EQ(noData.EventName, "x");
  EXPECT_TRUE(noData.Payload.IsText());
  EXPECT_EQ(noData.Payload.Text(), "");
  nlohmann::json j;
  EXPECT_NE(noData.UnmarshalPayload(j), nullptr);

  EXPECT_EQ(IdOf(PubSubEvent().UnmarshalJSON("{not json")), "error.json.unmarshal");

  // A payload built here round-trips through UnmarshalPayload too.
  PubSubEvent local{"l", Payload(Point{5, 6})};
  Point q;
  ASSERT_EQ(local.UnmarshalPayload(q), nullptr);
  EXPECT_EQ(q.x, 5);
}

TEST_F(PubSubTest, SubscribeReceivesPublishedEvents) {
  auto queue = conn_.Subscribe({"alerts", "other"});
  ASSERT_TRUE(queue);
  // Both channels feed the one queue, and the test expects the messages in publish order.
  ASSERT_EQ(conn_.Publish("alerts", "created", Point{1, 2}), nullptr);
  ASSERT_EQ(conn_.Publish("other", "deleted", "x"), nullptr);

  auto m1 = waitFor(*queue);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->Channel, "alerts");
  PubSubEvent ev;
  ASSERT_EQ(ev.UnmarshalJSON(m1->Payload), nullptr);
  EXPECT_EQ(ev.EventName, "created");
  Point p;
  ASSERT_EQ(ev.UnmarshalPayload(p), nullptr);
  EXPECT_EQ(p.y, 2);

  auto m2 = waitFor(*queue);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->Channel, "other");

  // Close ends the receiver and the queue.
  conn_.Close();
  // Close also clears the connection's Subscriber.
  EXPECT_EQ(conn_.Subscriber, nullptr);
  EXPECT_FALSE(queue->Pop().has_value());
  EXPECT_TRUE(queue->Closed());
}

TEST_F(PubSubTest, SubscriptionSurvivesAServerRestart) {
  // This test stops its server, so it moves to one of its own first.
  ASSERT_NO_FATAL_FAILURE(UseOwnServer());
  auto queue = conn_.Subscribe({"ch"});
  ASSERT_EQ(conn_.Publish("ch", "before", nullptr), nullptr);
  ASSERT_TRUE(waitFor(*queue));

  server_->Stop();
  EXPECT_NE(conn_.Publish("ch", "lost", nullptr), nullptr);
  ASSERT_TRUE(server_->Start()) << server_->error();

  // The receiver subscribes again on its own; publish until it has.
  std::optional<Message> m;
  // Messages published before the receiver has subscribed again are lost, so it keeps publishing:
  // at most 200 tries of 100 ms each.
  for (int i = 0; i < 200 && !m; ++i) {
    ASSERT_EQ(conn_.Publish("ch", "after", nullptr), nullptr);
    m = queue->PopFor(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(m);
  PubSubEvent ev;
  ASSERT_EQ(ev.UnmarshalJSON(m->Payload), nullptr);
  EXPECT_EQ(ev.EventName, "after");
}

TEST_F(PubSubTest, ReplacedSubscriptionEndsItsQueue) {
  auto first = conn_.Subscribe({"a"});
  auto second = conn_.Subscribe({"b"});
  // The earlier subscription had no other owner: it is released, not
  // leaked, and its queue says so.
  EXPECT_FALSE(first->Pop().has_value());
  ASSERT_EQ(conn_.Publish("b", "e", nullptr), nullptr);
  EXPECT_TRUE(waitFor(*second));
}

TEST_F(PubSubTest, OneConnectionManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kOps = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own copy of the connection and writes keys no other thread uses
    // ("t3:17"), so 8 × 200 = 1600 keys must exist afterwards.
    threads.emplace_back([&, t, copy = conn_] {
      for (int i = 0; i < kOps; ++i) {
        const std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
        if (copy.SetIntValue(key, i)) ++failures;
        auto [v, err] = copy.GetIntValue(key);
        if (err || v != i) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(raw_->Keys("t*").size(), static_cast<size_t>(kThreads * kOps));
}

TEST_F(PubSubTest, ManyThreadsThroughARestart) {
  ASSERT_NO_FATAL_FAILURE(UseOwnServer());
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Errors are ignored here on purpose, since every write during the outage fails.
      for (int i = 0; !stop; ++i) (void)conn_.SetIntValue("r" + std::to_string(t), i);
    });
  }
  server_->Stop();
  ASSERT_TRUE(server_->Start()) << server_->error();
  // Every thread gets through again without any help.
  for (int t = 0; t < kThreads; ++t) {
    bool ok = false;
    // Each thread's key is polled up to 100 times, 50 ms apart, about 5 seconds, while the writers
    // keep running.
    for (int i = 0; i < 100 && !ok; ++i) {
      ok = conn_.GetIntValue("r" + std::to_string(t)).err == nullptr;
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ok) << t;
  }
  stop = true;
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tarn::db::testing
