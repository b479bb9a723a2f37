// Credentials go only where the configuration points: a cluster node that
// redirects (MOVED, ASK) to an address the slot map does not name makes the
// client read the map again, and the redirect is refused when the address
// is still unknown; the address never sees a connection, let alone AUTH.
// A redirect to a node the fresh map names is followed as before.
#include <gtest/gtest.h>

#include "core/text/format.h"
#include "db/client.h"
#include "db_fixture.h"
#include "fake_node.h"

namespace tarn::db::testing {
namespace {

constexpr const char* kUser = "tarn";
constexpr const char* kSecret = "tarn-redirect-secret";

TEST(ClusterRedirects, OnlyNodesTheSlotMapNamesAreFollowed) {
  struct Case {
    const char* redirect;  // MOVED or ASK
    bool toForeign;        // to 127.0.0.2, which no map names; else to a node the fresh map names
  };
  for (const Case& c : {Case{"MOVED", true}, Case{"ASK", true}, Case{"MOVED", false}, Case{"ASK", false}}) {
    SCOPED_TRACE(std::string(c.redirect) + (c.toForeign ? " to a foreign address" : " to a node of the map"));
    auto ok = [](const std::vector<std::string>& command) -> std::string {
      return command.front() == "GET" ? Bulk("\"found\"") : "+OK\r\n";
    };
    FakeNode foreign(ok, "127.0.0.2");
    FakeNode other(ok);
    ASSERT_TRUE(foreign.ok() && other.ok());
    const std::string target = c.toForeign ? foreign.address() : other.address();
    // The seed serves every slot; from its second map on (a refresh), the
    // other node is listed as its replica. Its keys are elsewhere.
    std::string seedAddress;
    int maps = 0;
    FakeNode seed([&](const std::vector<std::string>& command) -> std::string {
      if (command.front() == "CLUSTER") {
        return ++maps == 1 ? AllSlotsTo({seedAddress}) : AllSlotsTo({seedAddress, other.address()});
      }
      if (command.front() == "GET") return "-" + std::string(c.redirect) + " 1234 " + target + "\r\n";
      return "+OK\r\n";
    });
    ASSERT_TRUE(seed.ok());
    seedAddress = seed.address();

    Options o;
    o.Cluster = {seed.address()};
    o.Username = kUser;
    o.Password = kSecret;
    o.MaxRetries = 0;
    auto [conn, err] = Open(o);
    ASSERT_EQ(err, nullptr) << err->Text();
    auto [value, gerr] = conn.GetStringValue("k");
    // Either way the map was read again before the redirect was judged.
    EXPECT_EQ(seed.Count("CLUSTER"), 2);
    if (c.toForeign) {
      ASSERT_NE(gerr, nullptr) << value;
      const std::string want = text::Sprintf("redis: %s to %s refused: the cluster's slot map does not name it",
                                             c.redirect, foreign.address());
      EXPECT_NE(gerr->Text().find(want), std::string::npos) << gerr->Text();
      EXPECT_EQ(foreign.Connections(), 0);
      EXPECT_EQ(foreign.Count("AUTH"), 0);
    } else {
      ASSERT_EQ(gerr, nullptr) << gerr->Text();
      EXPECT_EQ(value, "found");
      const auto commands = other.Commands();
      ASSERT_FALSE(commands.empty());
      EXPECT_EQ(commands.front(), (std::vector<std::string>{"AUTH", kUser, kSecret}));
    }
    conn.Close();
  }
}

// A refused reply is not a broken connection to retry until the cluster
// settles: the command fails at once, after one attempt.
TEST(ClusterRedirects, AnOversizedReplyIsNotRetried) {
  std::string seedAddress;
  FakeNode seed([&](const std::vector<std::string>& command) -> std::string {
    if (command.front() == "CLUSTER") return AllSlotsTo({seedAddress});
    if (command.front() == "GET") return "*2147483647\r\n";
    return "+OK\r\n";
  });
  ASSERT_TRUE(seed.ok());
  seedAddress = seed.address();
  Options o;
  o.Cluster = {seed.address()};
  auto [conn, err] = Open(o);
  ASSERT_EQ(err, nullptr) << err->Text();
  auto [value, gerr] = conn.GetStringValue("k");
  ASSERT_NE(gerr, nullptr);
  EXPECT_NE(gerr->Text().find("redis: reply of 2147483647 elements exceeds the limit of 16777216"), std::string::npos)
      << gerr->Text();
  EXPECT_EQ(seed.Count("GET"), 1);
  conn.Close();
}

}  // namespace
}  // namespace tarn::db::testing
