// tarn-cli against a service that misbehaves on the wire. Every case must
// end in one of the documented outcomes: the run ends (well before the
// watchdog), the exit code and the message on standard error say what
// happened, and a good backup file is replaced only by a complete document.
#include <sys/stat.h>

#include <filesystem>

#include "faults/support.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using e2e::Args;
using e2e::SampleConfig;
using e2e::StartSandbox;

constexpr const char* kGood = "GOOD OLD BACKUP";

// What a backup run against a faulty service must end in.
struct BackupCase {
  std::string name;
  std::string faults;
  std::string timeout;  // --timeout
  int exitCode;
  // Standard error holds each of these, the first at its start (none:
  // standard error is empty).
  std::vector<std::string> err;
  // The parts missing from the document (JSON keys, comma-separated).
  std::string missing;
};

TEST_F(FaultTest, BackupAgainstAFaultyService) {
  const std::string storages = "Failed to retrieve Storages from Quillon, error: ";
  const std::string tenants = "Failed to retrieve Tenants from Quillon, error: ";
  const std::string login = "Failed to backup 127.0.0.1. Error: ";
  const BackupCase cases[] = {
      // No answer at all: retried, then given up.
      {"connection dropped before the answer, once",
       R"({"rules":[{"method":"GET","path":"/api/v1/storages","drop":true,"times":1}]})",
       "2s",
       0,
       {},
       ""},
      {"connection dropped before the answer, every time",
       R"({"rules":[{"method":"GET","path":"/api/v1/storages","drop":true}]})",
       "2s",
       3,
       {storages + "Giving up after 5 attempts"},
       "storages"},
      // An answer whose body is cut short is not retried.
      {"answer aborted half-way",
       R"({"rules":[{"method":"GET","path":"/api/v1/storages","reset":true}]})",
       "2s",
       3,
       {storages + "Get \"http://127.0.0.1:", "/api/v1/storages\": transfer closed with "},
       "storages"},
      {"answer aborted after its headers",
       R"({"rules":[{"method":"GET","path":"/api/v1/tenants","reset":true,"resetAfterBytes":0}]})",
       "2s",
       3,
       {tenants + "Get \"http://127.0.0.1:", "/api/v1/tenants\": transfer closed with "},
       "tenants"},
      {"answer sent byte by byte within the time-out",
       R"({"rules":[{"method":"GET","path":"/api/v1/storages","chunkDelayMs":1}]})",
       "30s",
       0,
       {},
       ""},
      {"answer sent byte by byte past the time-out",
       R"({"rules":[{"method":"GET","path":"/api/v1/tenants","chunkDelayMs":100,"chunkBytes":8}]})",
       "1s",
       3,
       {tenants + "Get \"http://127.0.0.1:", "/api/v1/tenants\": Operation timed out after "},
       "tenants"},
      {"truncated gzip body",
       R"({"rules":[{"method":"GET","path":"/api/v1/storages","truncateGzip":true}]})",
       "2s",
       3,
       {storages + "JSON failed to unmarshal data"},
       "storages"},
      // A loop ends at the redirect limit, long before the time-out.
      {"redirect loop",
       R"({"rules":[{"path":"/api/v1/storages","redirectLoop":true}]})",
       "1m",
       3,
       {storages + "error.runtime\nCaused by:\n", "/api/v1/storages\": stopped after 100 redirects\n"},
       "storages"},
      {"50 MB answer",
       R"({"rules":[{"method":"GET","path":"/api/v1/tenants","padBytes":52428800}]})",
       "30s",
       0,
       {},
       ""},
      // The login fails: nothing is written, exit code 2.
      {"login dropped every time",
       R"({"rules":[{"method":"POST","path":"/api/v1/auth/login","drop":true}]})",
       "2s",
       2,
       {login + "Giving up after 5 attempts"},
       ""},
      {"login aborted half-way",
       R"({"rules":[{"method":"POST","path":"/api/v1/auth/login","reset":true}]})",
       "2s",
       2,
       {login + "Post \"http://127.0.0.1:", "/api/v1/auth/login\": transfer closed with "},
       ""},
      {"login answered byte by byte past the time-out",
       R"({"rules":[{"method":"POST","path":"/api/v1/auth/login","chunkDelayMs":300}]})",
       "1s",
       2,
       {login + "Post \"http://127.0.0.1:", "/api/v1/auth/login\": Operation timed out after "},
       ""},
      // A write follows no 302: the first one fails the login.
      {"login redirected in a loop",
       R"({"rules":[{"path":"/api/v1/auth/login","redirectLoop":true}]})",
       "1m",
       2,
       {login + "Post \"http://127.0.0.1:", "/api/v1/auth/login\" answered 302 Found, to http://127.0.0.1:",
        "/api/v1/auth/login, not followed: a write succeeds only with a 2xx answer\n"},
       ""},
      // A login answer without a readable token still counts as a login;
      // every part is then refused and each refusal is reported. With
      // nothing read the run fails and the good backup stays.
      {"login with a truncated gzip body",
       R"({"rules":[{"method":"POST","path":"/api/v1/auth/login","truncateGzip":true}]})",
       "2s",
       1,
       {"Failed to retrieve proxy from Quillon, error: Invalid Credentials (401 error.unauthorized)\n",
        "Failed to retrieve Notifier Destinations from Quillon, error: Invalid Credentials",
        storages + "Invalid Credentials", tenants + "Invalid Credentials",
        "Failed to retrieve Default Commander from Quillon, error: Invalid Credentials",
        login + "No part of the configuration could be retrieved\n"},
       ""},
      // Everything but the commander refused: a partial backup, which does
      // not replace the last good one.
      {"every part but the commander refused",
       R"({"rules":[{"method":"GET","path":"/api/v1/proxy","status":500},{"method":"GET","path":"/api/v1/notifier/emitters","status":500},{"method":"GET","path":"/api/v1/storages","status":500},{"method":"GET","path":"/api/v1/tenants","status":500}]})",
       "2s",
       3,
       {"Failed to retrieve proxy from Quillon, error: "},
       "proxy,destinations,storages,tenants"},
  };
  const json sample = json::parse(SampleConfig());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = StartSandbox(false, SampleConfig(), c.faults);
    ASSERT_TRUE(service->ok());
    dir_.Write("backup.json", kGood);
    ::chmod((dir_ / "backup.json").c_str(), 0644);

    auto r = Run(Args({{"backup", "-o", "backup.json", "--timeout", c.timeout}, Connection(*service)}));
    ASSERT_FALSE(r.timedOut) << "the run hung";
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err.front())) << r.err;
      for (const auto& part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << part << " in:\n" << r.err;
    }

    if (c.exitCode == 3) {
      EXPECT_TRUE(r.err.ends_with("; backup.json was kept as it was (--allow-partial replaces it)\n")) << r.err;
    }
    const std::string text = dir_.Read("backup.json");
    if (c.exitCode != 0) {
      EXPECT_EQ(text, kGood);
    } else {
      // Replaced by a whole document, with the mode of the file it replaced,
      // with every part that could be read.
      json doc = json::parse(text, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << text.substr(0, 200);
      struct stat st {};
      ASSERT_EQ(::stat((dir_ / "backup.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      for (const char* part : {"proxy", "destinations", "storages", "tenants", "defaultCommander"}) {
        if (("," + c.missing + ",").find("," + std::string(part) + ",") != std::string::npos) {
          EXPECT_FALSE(doc.contains(part)) << part;
        } else {
          EXPECT_EQ(doc.value(part, json()), sample.at(part)) << part;
        }
      }
    }
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

// A small document: one proxy, two destinations, one storage, the default
// commander and one tenant; six pushes in that order.
json smallDocument() {
  const json sample = json::parse(SampleConfig());
  json doc = json::object();
  doc["proxy"] = sample.at("proxy");
  doc["destinations"] = json::array({sample.at("destinations")[0], sample.at("destinations")[4]});
  doc["storages"] = json::array({sample.at("storages")[0]});
  doc["defaultCommander"] = sample.at("defaultCommander");
  doc["tenants"] = json::array({sample.at("tenants")[2]});
  return doc;
}

struct RestoreCase {
  std::string name;
  std::string faults;
  int exitCode;
  // Standard error holds each of these.
  std::vector<std::string> err;
  // The parts the service holds afterwards, as they were pushed.
  std::vector<std::string> restored;
};

TEST_F(FaultTest, RestoreIntoAFaultyService) {
  const std::string failed = "Failed to restore Quillon Configuration to 127.0.0.1, \n";
  const RestoreCase cases[] = {
      {"service gone after half of the pushes",
       R"({"closeAfterPosts":3})",
       1,
       {failed, "Failed to restore Storages", "Failed to restore Default Commander", "Failed to restore Tenants",
        "Giving up after 5 attempts"},
       {"proxy", "destinations"}},
      {"answer to a push aborted half-way, once",
       R"({"rules":[{"method":"POST","path":"/api/v1/storages","reset":true,"times":1}]})",
       1,
       {failed, "Failed to restore Storages"},
       {"proxy", "destinations", "storages", "defaultCommander", "tenants"}},
      {"answer to a push sent byte by byte",
       R"({"rules":[{"method":"POST","path":"/api/v1/tenants","chunkDelayMs":2}]})",
       0,
       {},
       {"proxy", "destinations", "storages", "defaultCommander", "tenants"}},
      {"truncated gzip answer to a push",
       R"({"rules":[{"method":"POST","path":"/api/v1/storages","truncateGzip":true}]})",
       0,
       {},
       {"proxy", "destinations", "storages", "defaultCommander", "tenants"}},
      {"login aborted half-way",
       R"({"rules":[{"method":"POST","path":"/api/v1/auth/login","reset":true}]})",
       1,
       {failed, "/api/v1/auth/login\": transfer closed with "},
       {}},
  };
  const json doc = smallDocument();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = StartSandbox(false, {}, c.faults);
    ASSERT_TRUE(service->ok());
    auto r = Run(Args({{"restore"}, Connection(*service)}), {}, doc.dump());
    ASSERT_FALSE(r.timedOut) << "the run hung";
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    for (const auto& part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << part << " in:\n" << r.err;

    json state = e2e::State(*service);
    for (const char* part : {"proxy", "destinations", "storages", "defaultCommander", "tenants"}) {
      const bool restored = std::find(c.restored.begin(), c.restored.end(), part) != c.restored.end();
      if (restored) {
        EXPECT_EQ(state.value(part, json()), doc.at(part)) << part;
      } else if (std::string(part) == "proxy") {
        EXPECT_EQ(state.at("proxy"), "") << part;
      } else if (std::string(part) == "defaultCommander") {
        EXPECT_FALSE(state.contains(part));
      } else {
        EXPECT_EQ(state.at(part), json::array()) << part;
      }
    }
  }
}

}  // namespace
}  // namespace faults
