// Replies larger than the reply limits are refused before anything of their
// announced size is allocated: a hostile node on loopback answers with
// huge arrays and strings, and each command fails at once with the limit's
// error, on a connection that is then dropped. A real server's replies read
// as before within the limits, and lower limits refuse its larger replies.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "db/client.h"
#include "db_fixture.h"
#include "fake_node.h"

namespace tarn::db::testing {
namespace {

long maxRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ReplyLimits, HostileAnnouncementsAreRefusedBeforeTheyAreAllocated) {
  struct Case {
    const char* what;
    std::string answer;
    int64_t maxElements;  // 0: the default
    int64_t maxBulk;
    std::string error;
  };
  const std::string kDefaultBulk = "exceeds the limit of 536870912";
  const Case cases[] = {
      {"array of INT_MAX", "*2147483647\r\n", 0, 0,
       "redis: reply of 2147483647 elements exceeds the limit of 16777216"},
      {"array of 256 Mi", "*268435456\r\n", 0, 0, "redis: reply of 268435456 elements exceeds the limit of 16777216"},
      {"nested array", "*2\r\n:1\r\n*2147483647\r\n", 0, 0,
       "redis: reply of 2147483649 elements exceeds the limit of 16777216"},
      // Each array within the limit, together over it.
      {"arrays adding up", "*2\r\n*16777215\r\n", 0, 0,
       "redis: reply of 16777217 elements exceeds the limit of 16777216"},
      {"bulk of INT_MAX", "$2147483647\r\n", 0, 0, "redis: reply of 2147483647 bytes " + kDefaultBulk},
      {"bulk in an array", "*3\r\n$2\r\nok\r\n:7\r\n$2147483647\r\nxy", 0, 0,
       "redis: reply of 2147483647 bytes " + kDefaultBulk},
      // hiredis's own checks come first past INT_MAX and past 64 bits.
      {"array past INT_MAX", "*2147483648\r\n", 0, 0, "Multi-bulk length out of range"},
      {"bulk length past 64 bits", "$99999999999999999999\r\n", 0, 0, "Bad bulk string length"},
      {"configured elements", "*5\r\n", 4, 0, "redis: reply of 5 elements exceeds the limit of 4"},
      {"configured bulk", "$5\r\nhello\r\n", 0, 4, "redis: reply of 5 bytes exceeds the limit of 4"},
      {"line without end", "+" + std::string(200, 'a'), 0, 16, "bytes exceeds the limit of 16"},
  };
  const long before = maxRssKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNode node([&](const std::vector<std::string>& command) -> std::string {
      return command.front() == "PING" ? "+PONG\r\n" : c.answer;
    });
    ASSERT_TRUE(node.ok());
    Options o;
    o.Host = node.host();
    o.Port = node.port();
    o.MaxRetries = 0;
    o.MaxReplyElements = c.maxElements;
    o.MaxReplyBulkLength = c.maxBulk;
    auto [conn, err] = Open(o);
    ASSERT_EQ(err, nullptr) << err->Text();
    auto [value, gerr] = conn.GetStringValue("k");
    ASSERT_NE(gerr, nullptr) << value;
    EXPECT_NE(gerr->Text().find(c.error), std::string::npos) << gerr->Text();
    // The rest of the reply was never read: its connection is not used
    // again, the next command dials anew.
    EXPECT_NE(conn.GetStringValue("k").err, nullptr);
    EXPECT_EQ(node.Connections(), 2);
    EXPECT_EQ(node.Count("GET"), 2);
    conn.Close();
  }
  // Not one of the announced sizes was allocated (ASan's own shadow
  // memory stays far below this).
  EXPECT_LT(maxRssKiB() - before, 256 * 1024);
}

TEST(ReplyLimits, NegativeLimitsAreRefused) {
  for (auto [elements, bulk] : {std::pair<int64_t, int64_t>{-1, 0}, {0, -1}}) {
    Options o;
    o.Port = 1;
    o.MaxReplyElements = elements;
    o.MaxReplyBulkLength = bulk;
    auto [conn, err] = Open(o);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(IdOf(err), "error.argument.invalid") << err->Text();
  }
}

using ReplyLimitsDbTest = DbTest;

// A real server's replies: the default limits change nothing (the whole
// suite runs under them), and lower ones refuse exactly what is over them.
TEST_F(ReplyLimitsDbTest, ARealServersRepliesReadWithinTheLimitsAndAreRefusedOverThem) {
  for (int i = 0; i < 4; ++i) raw_->Run({"SET", "k:" + std::to_string(i), "\"v\""});
  raw_->Run({"SET", "fits", std::string(100, 'x')});
  raw_->Run({"SET", "over", std::string(101, 'x')});
  Options o;
  o.Host = server_->host();
  o.Port = server_->port();
  // A SCAN answer holds 2 elements and its keys.
  o.MaxReplyElements = 6;
  o.MaxReplyBulkLength = 100;
  auto [small, err] = Open(o);
  ASSERT_EQ(err, nullptr) << err->Text();

  auto [keys, kerr] = small.FindAllKeys("k:*");
  ASSERT_EQ(kerr, nullptr) << kerr->Text();
  EXPECT_EQ(keys.size(), 4u);
  auto [fits, ferr] = small.GetStringValue("fits");
  ASSERT_EQ(ferr, nullptr) << ferr->Text();
  EXPECT_EQ(fits, std::string(100, 'x'));

  raw_->Run({"SET", "k:4", "\"v\""});
  auto [more, merr] = small.FindAllKeys("k:*");
  ASSERT_NE(merr, nullptr);
  EXPECT_NE(merr->Text().find("redis: reply of 7 elements exceeds the limit of 6"), std::string::npos) << merr->Text();
  auto [over, oerr] = small.GetStringValue("over");
  ASSERT_NE(oerr, nullptr);
  EXPECT_NE(oerr->Text().find("redis: reply of 101 bytes exceeds the limit of 100"), std::string::npos) << oerr->Text();

  // The refused replies cost their connections only.
  auto [again, aerr] = small.GetStringValue("fits");
  EXPECT_EQ(aerr, nullptr);
  auto [all, allErr] = conn_.FindAllKeys("k:*");
  ASSERT_EQ(allErr, nullptr);
  EXPECT_EQ(all.size(), 5u);
  small.Close();
}

}  // namespace
}  // namespace tarn::db::testing
