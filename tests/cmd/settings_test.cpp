// The configuration reader: YAML and dotenv parsing, boolean reading, the
// file search, and initConfig feeding the connection settings.
#include "cmd/settings.h"

#include <unistd.h>

#include <list>

#include <gtest/gtest.h>

#include "cmd/cli.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "support/env_guard.h"
#include "support/tempdir.h"

namespace tarn::cmd {
namespace {

using testing::TempDir;

// Keys come back lowercased ("Debug" is found as "debug"). The YAML type sets the kind, and truth
// is judged per kind. A quoted 'true' is Text yet still true. A bare yes is Bool. A number is true
// unless zero. A map or list is Other with no text.
TEST(ParseConfig, YAMLValues) {
  auto [values, err] = ParseConfig(
      "Debug: true\n"
      "verbose: 'true'\n"
      "port: 8080\n"
      "zero: 0\n"
      "ratio: 0.5\n"
      "yes_word: yes\n"
      "host: myhost\n"
      "empty:\n"
      "nested:\n  a: 1\n"
      "list: [1, 2]\n",
      ConfigFormat::YAML);
  ASSERT_FALSE(err) << err->Text();
  struct Case {
    std::string_view key;
    ConfigValue::Kind kind;
    std::string_view text;
    bool isTrue;
  };
  // Columns are the key, the expected kind, the expected text and what ValueIsTrue should say of
  // it.
  const Case cases[] = {
      {"debug", ConfigValue::Kind::Bool, "true", true},   {"verbose", ConfigValue::Kind::Text, "true", true},
      {"port", ConfigValue::Kind::Number, "8080", true},  {"zero", ConfigValue::Kind::Number, "0", false},
      {"ratio", ConfigValue::Kind::Number, "0.5", true},  {"yes_word", ConfigValue::Kind::Bool, "yes", true},
      {"host", ConfigValue::Kind::Text, "myhost", false}, {"empty", ConfigValue::Kind::Text, "", false},
      {"nested", ConfigValue::Kind::Other, "", false},    {"list", ConfigValue::Kind::Other, "", false},
  };
  for (const auto& c : cases) {
    const auto it = values.find(c.key);
    ASSERT_NE(it, values.end()) << c.key;
    EXPECT_EQ(it->second.kind, c.kind) << c.key;
    EXPECT_EQ(it->second.text, c.text) << c.key;
    EXPECT_EQ(ValueIsTrue(it->second), c.isTrue) << c.key;
  }
}

// Dotenv keys are lowercased too. An "export " prefix and the spaces around "=" and at the line
// end are dropped. A trailing "\r" is removed. Double quotes turn \n into a newline and keep "#".
// Single quotes keep the backslash as written. On an unquoted value, " #" starts a comment.
TEST(ParseConfig, Dotenv) {
  auto [values, err] = ParseConfig(
      "# a comment\n"
      "\n"
      "DEBUG=true\n"
      "export LOG_DESTINATION = stderr \n"
      "RIMU_HOST=\"quoted # not a comment\\n\"\n"
      "PASSWORD='pa55 \\n wd'\n"
      "USER=admin # a comment\n"
      "EMPTY=\r\n",
      ConfigFormat::Dotenv);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(values.at("debug").text, "true");
  EXPECT_TRUE(ValueIsTrue(values.at("debug")));
  EXPECT_EQ(values.at("log_destination").text, "stderr");
  EXPECT_EQ(values.at("rimu_host").text, "quoted # not a comment\n");
  EXPECT_EQ(values.at("password").text, "pa55 \\n wd");
  EXPECT_EQ(values.at("user").text, "admin");
  EXPECT_EQ(values.at("empty").text, "");
}

// Only the start of each error is compared; every failure carries the "While parsing config: "
// prefix and, where one is known, the line.
TEST(ParseConfig, Failures) {
  struct Case {
    std::string_view text;
    ConfigFormat format;
    std::string_view want;  // start of the error text
  };
  const Case cases[] = {
      {"debug: true\n  bad: [", ConfigFormat::YAML, "While parsing config: yaml-cpp: error at line 2"},
      {"key: value\n- item\n", ConfigFormat::YAML, "While parsing config: yaml-cpp: error at line 2"},
      {"just a scalar\n", ConfigFormat::YAML, "While parsing config: line 1: the document is not a map"},
      {"OK=1\nnot a pair\n", ConfigFormat::Dotenv, "While parsing config: line 2: expected KEY=VALUE: \"not a pair\""},
      {"A=\"open\n", ConfigFormat::Dotenv, "While parsing config: line 1: unterminated quoted value"},
      {"A='x' y\n", ConfigFormat::Dotenv, "While parsing config: line 1: unexpected text after the quoted value"},
  };
  for (const auto& c : cases) {
    auto [values, err] = ParseConfig(c.text, c.format);
    ASSERT_TRUE(err) << c.text;
    EXPECT_TRUE(err->Text().starts_with(c.want)) << err->Text();
  }
  // An empty file holds no keys.
  EXPECT_TRUE(ParseConfig("", ConfigFormat::YAML).value.empty());
}

// Only these exact spellings count as true. "yes" and "on" are false here, unlike a YAML yes,
// which was parsed as a Bool and read as true.
TEST(ConfigValues, TextIsTrue) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(TextIsTrue(t)) << t;
  for (std::string_view t : {"", "0", "yes", "on", "tRUE", "false", "2"}) EXPECT_FALSE(TextIsTrue(t)) << t;
}

TEST(FindConfigFile, OrderOfFoldersAndExtensions) {
  TempDir dir("tarn-find");
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  EXPECT_EQ(FindConfigFile({a, b}, "config"), "");

  dir.Write("b/config.json", "{}");
  EXPECT_EQ(FindConfigFile({a, b}, "config"), b + "/config.json");
  dir.Write("a/config", "");
  EXPECT_EQ(FindConfigFile({a, b}, "config"), a + "/config") << "earlier folders win";
  dir.Write("a/config.ini", "");
  EXPECT_EQ(FindConfigFile({a, b}, "config"), a + "/config.ini") << "extensions before the bare name";
  dir.Write("a/config.yml", "");
  EXPECT_EQ(FindConfigFile({a, b}, "config"), a + "/config.yml");
  dir.Write("a/config.yaml", "");
  EXPECT_EQ(FindConfigFile({a, b}, "config"), a + "/config.yaml") << "yaml before yml";
  // A folder of that name is not a file.
  std::filesystem::create_directories(dir / "c" / ".env");
  EXPECT_EQ(FindConfigFile({(dir / "c").string()}, ".env"), "");
}

// The error names the operation and the path, followed by the system's message.
TEST(ReadConfigFile, MissingFile) {
  auto [values, err] = ReadConfigFile("/nonexistent/missing.yaml", ConfigFormat::YAML);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "open /nonexistent/missing.yaml: no such file or directory");
}

// initConfig in this process: a temporary home and working folder, an
// environment without the settings, and no option given.
class InitConfigTest : public ::testing::Test {
 protected:
  // The working folder is saved so TearDown can return to it. The process then moves into work_,
  // so files written there are found as the working folder's. HOME points at home_. The options
  // hold the values initConfig starts from.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    // Each of these variables is removed for the test, so the caller's environment cannot feed the
    // settings.
    for (const char* name : {"XDG_CONFIG_HOME", "DEBUG", "VERBOSE", "LOG_DESTINATION", "RIMU_HOST", "RIMU_PORT",
                             "RIMU_USER", "RIMU_PASSWORD", "LOG_LEVEL"}) {
      env_.emplace_back(name, nullptr);
    }
    env_.emplace_back("HOME", home_.path().c_str());
    options_.APIHost = "localhost";
    options_.APIPort = 443;
    options_.Timeout = Duration(std::chrono::seconds(10));
    options_.Username = "admin";
  }
  // Destroying the guards puts every variable back. The logging set up by initConfig is cleared
  // and Log replaced, so later tests do not write to this test's log destination.
  void TearDown() override {
    env_.clear();
    log::Configure(std::nullopt);
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    Log = log::Logger();
  }

  // Resolves the settings of `backup` into options_.
  void initConfig() { ASSERT_EQ(cmd::initConfig(options_, *cli::Tree().Child("backup")), nullptr); }

  Options options_;
  TempDir home_{"tarn-home"};
  TempDir work_{"tarn-work"};
  std::string cwd_;
  // Each variable as it was before the test, put back after it.
  std::list<testing::EnvGuard> env_;
};

// The file in the home folder is YAML. Its messaging key fills the host, and 1m30s becomes 90
// seconds.
TEST_F(InitConfigTest, ConnectionSettingsFromFileThenEnvironment) {
  home_.Write(".rimu-cli",
              "messaging: filehost\n"
              "port: 8080\n"
              "timeout: 1m30s\n"
              "username: fileuser\n"
              "password: filepass\n"
              "verbose: true\n");
  initConfig();
  EXPECT_EQ(options_.APIHost, "filehost");
  EXPECT_EQ(options_.APIPort, 8080);
  EXPECT_EQ(options_.Timeout, Duration(std::chrono::seconds(90)));
  EXPECT_EQ(options_.Username, "fileuser");
  EXPECT_EQ(options_.Password, "filepass");
  // A verbose setting in the file leaves Verbose unset.
  EXPECT_FALSE(options_.Verbose) << "the echo follows the option alone";
  ASSERT_NE(log::Configured(), nullptr);
  EXPECT_FALSE(log::Configured()->debug);
  EXPECT_EQ(log::Configured()->destination, "");

  ::setenv("RIMU_HOST", "envhost", 1);
  ::setenv("RIMU_PORT", "9443", 1);
  ::setenv("RIMU_USER", "envuser", 1);
  ::setenv("RIMU_PASSWORD", "envpass", 1);
  ::setenv("TIMEOUT", "5s", 1);  // too generic a name: not read
  // Run again on the same options_: each RIMU_ variable now outranks the file. The timeout stays
  // at the file's 90s because TIMEOUT is ignored.
  initConfig();
  ::unsetenv("TIMEOUT");
  EXPECT_EQ(options_.APIHost, "envhost");
  EXPECT_EQ(options_.APIPort, 9443);
  EXPECT_EQ(options_.Timeout, Duration(std::chrono::seconds(90)));
  EXPECT_EQ(options_.Username, "envuser");
  EXPECT_EQ(options_.Password, "envpass");
}

// With both names present, host beats messaging and user beats UserName. DEBUG in capitals still
// sets debug logging, which writes tarn-cli.log into the working folder.
TEST_F(InitConfigTest, HostAndUserWinOverTheirOtherNames) {
  work_.Write(".rimu-cli", "host: a\nmessaging: b\nuser: c\nUserName: d\nDEBUG: 1\n");
  initConfig();
  EXPECT_EQ(options_.APIHost, "a");
  EXPECT_EQ(options_.Username, "c");
  ASSERT_NE(log::Configured(), nullptr);
  EXPECT_TRUE(log::Configured()->debug);
  Log = log::Logger();
  EXPECT_TRUE(work_.Exists("tarn-cli.log"));
}

// A .env file in the working folder is read as dotenv. Without DEBUG, the logger streams to the
// named file with an INFO filter.
TEST_F(InitConfigTest, LogDestinationFromFile) {
  work_.Write(".env", "LOG_DESTINATION=run.log\n");
  initConfig();
  ASSERT_NE(log::Configured(), nullptr);
  EXPECT_EQ(log::Configured()->destination, "run.log");
  EXPECT_EQ(Log.String(), "Logger(Stream to run.log, Filter: INFO)");
}

}  // namespace
}  // namespace tarn::cmd
