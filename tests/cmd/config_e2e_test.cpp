// Configuration sources through the real program: the file search, the
// precedence of option, environment and file, and the failures.
#include <sys/stat.h>

#include "cli_fixture.h"

namespace tarn::cmd::e2e {
namespace {

// No configuration file, no DEBUG and no log option means no log file and no output. r.err may
// still carry the failed backup's text, so the check looks only for a "{", which would start a
// JSON record.
TEST_F(CliTest, NothingGivenLogsNothing) {
  const auto r = runBackup({});
  EXPECT_EQ(workFiles(), std::vector<std::string>{});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("{"), std::string::npos) << "no record on the error stream:\n" << r.err;
}

TEST_F(CliTest, DebugCreatesTheLogFile) {
  runBackup({"--debug"});
  ASSERT_EQ(workFiles(), std::vector<std::string>{"tarn-cli.log"});
  const auto records = parseLines(work_.Read("tarn-cli.log"));
  // No file was found, so the configuration path is "". --debug alone logs to tarn-cli.log in the
  // working folder, unbuffered, at DEBUG, with verbose off.
  expectStartup(records, "", "Logger(Unbuffered Stream to tarn-cli.log, Filter: DEBUG)", false);
  // The command's first record follows, from its own topic and scope.
  ASSERT_GE(records.size(), 6u);
  // Index 5 is the first record after the five start-up ones.
  EXPECT_EQ(records[5]["msg"], "Backing up Quillon configuration to stdout");
  EXPECT_EQ(records[5]["topic"], "command");
  EXPECT_EQ(records[5]["scope"], "backup");
}

TEST_F(CliTest, DebugFromEnvironmentAndOptionPrecedence) {
  struct Case {
    std::vector<std::string> args;
    testing::Environment env;
    bool log;
  };
  // DEBUG counts only "1" and "true" as on; "yes" and "" are off. The command-line option wins
  // over the environment in both directions.
  const Case cases[] = {
      {{}, {{"DEBUG", "1"}}, true},
      {{}, {{"DEBUG", "true"}}, true},
      {{"--debug=false"}, {{"DEBUG", "1"}}, false},
      {{}, {{"DEBUG", "yes"}}, false},  // not a true text
      {{}, {{"DEBUG", ""}}, false},
      {{"--debug"}, {{"DEBUG", "false"}}, true},
  };
  for (const auto& c : cases) {
    // Deleting the previous case's log lets each case be judged alone. std::filesystem::remove
    // returns false rather than failing when the file is missing.
    std::filesystem::remove(work_ / "tarn-cli.log");
    runBackup(c.args, c.env);
    EXPECT_EQ(work_.Exists("tarn-cli.log"), c.log)
        << (c.args.empty() ? "" : c.args[0]) << " DEBUG=" << c.env.begin()->second;
  }
}

TEST_F(CliTest, ConfigurationFileSearch) {
  const std::string home = home_.path().string();
  struct Case {
    std::vector<std::pair<std::string, std::string>> homeFiles;  // relative to HOME
    std::vector<std::pair<std::string, std::string>> workFiles;  // relative to the working folder
    testing::Environment env;
    std::string configFile;  // the start-up record's path ("" when no log)
  };
  // The logged path is absolute for files under HOME and relative for files in the working folder.
  // The two "first file found" cases show that a file under .config/tarn-cli wins over ~/.rimu-cli
  // and ./.env, and that ~/.rimu-cli wins over ./.env. In both, the winning file keeps debug off,
  // so no log appears.
  const Case cases[] = {
      {{{".config/tarn-cli/config.yml", "debug: true\n"}}, {}, {}, home + "/.config/tarn-cli/config.yml"},
      {{{"xdg/tarn-cli/config", "debug: true\n"}},
       {},
       {{"XDG_CONFIG_HOME", home + "/xdg"}},
       home + "/xdg/tarn-cli/config"},
      {{{".rimu-cli", "debug: true\n"}}, {}, {}, home + "/.rimu-cli"},
      {{}, {{".rimu-cli.yaml", "debug: true\n"}}, {}, ".rimu-cli.yaml"},
      {{}, {{".env", "DEBUG=true\n"}}, {}, ".env"},
      {{{".env", "DEBUG=true\n"}}, {}, {}, home + "/.env"},
      // The first file found is the only one read.
      {{{".config/tarn-cli/config.json", "debug: false\n"}, {".rimu-cli", "debug: true\n"}},
       {{".env", "DEBUG=true\n"}},
       {},
       ""},
      {{{".rimu-cli", "verbose: true\n"}}, {{".env", "DEBUG=true\n"}}, {}, ""},
      // A YAML "config" file of any extension is read as YAML.
      {{{".config/tarn-cli/config.ini", "debug: on\n"}}, {}, {}, home + "/.config/tarn-cli/config.ini"},
  };
  for (const auto& c : cases) {
    for (const auto& [p, t] : c.homeFiles) home_.Write(p, t);
    for (const auto& [p, t] : c.workFiles) work_.Write(p, t);
    runBackup({}, c.env);
    // Every case writes at least one file, so index 0 exists in one of the two lists.
    const std::string what = !c.homeFiles.empty() ? c.homeFiles[0].first : c.workFiles[0].first;
    if (c.configFile.empty()) {
      EXPECT_FALSE(work_.Exists("tarn-cli.log")) << what;
    } else {
      const auto records = parseLines(work_.Read("tarn-cli.log"));
      expectStartup(records, c.configFile, "Logger(Unbuffered Stream to tarn-cli.log, Filter: DEBUG)", false);
    }
    // Both folders are wiped and recreated at the same paths, so no file from one case reaches the
    // next.
    std::filesystem::remove_all(home_.path());
    std::filesystem::remove_all(work_.path());
    std::filesystem::create_directories(home_.path());
    std::filesystem::create_directories(work_.path());
  }
}

TEST_F(CliTest, ExplicitConfigurationFile) {
  work_.Write(".env", "DEBUG=true\n");
  // A named file that is missing ends the run with exit 1 before the search. The ./.env with
  // DEBUG=true is never read, which the missing log shows.
  auto r = runBackup({"--config", "missing.yaml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: open missing.yaml: no such file or directory\n");
  EXPECT_FALSE(work_.Exists("tarn-cli.log")) << "nothing else was looked at";

  // A relative log_destination lands in the working folder, and "1" counts as true for verbose.
  // With debug off, the logger is a buffered "Stream" filtered at INFO.
  work_.Write("my.conf", "log_destination: run.log\nverbose: 1\n");
  runBackup({"-c", "my.conf"});
  expectStartup(parseLines(work_.Read("run.log")), "my.conf", "Logger(Stream to run.log, Filter: INFO)", true);
}

TEST_F(CliTest, UnreadableConfigurationFiles) {
  struct Case {
    std::string file, text, error;
  };
  // Each message is matched by its start only, because the parser's text continues after it.
  const Case cases[] = {
      {".rimu-cli", "debug: true\n  oops: [\n", "Error: While parsing config: yaml-cpp: error at line 2"},
      {".rimu-cli", "- a\n- b\n", "Error: While parsing config: line 1: the document is not a map"},
      {".env", "DEBUG=true\nthis is not a setting\n",
       "Error: While parsing config: line 2: expected KEY=VALUE: \"this is not a setting\""},
  };
  for (const auto& c : cases) {
    work_.Write(c.file, c.text);
    const auto r = runBackup({});
    EXPECT_EQ(r.exitCode, 1) << c.text;
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    // The only newline must be the last character, so each error is a single line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(work_.Exists("tarn-cli.log"));
    // The first two cases both use .rimu-cli, so each file is removed before the next case writes
    // its own.
    std::filesystem::remove(work_ / c.file);
  }
  // A file that exists but cannot be read is an error, not "no file".
  if (::geteuid() != 0) {
    work_.Write(".env", "DEBUG=true\n");
    std::filesystem::permissions(work_ / ".env", std::filesystem::perms::none);
    const auto r = runBackup({});
    EXPECT_EQ(r.err, "Error: open .env: permission denied\n");
  }
}

TEST_F(CliTest, ConnectionSettingsPrecedence) {
  struct Case {
    std::vector<std::string> args;
    testing::Environment env;
    std::string file;   // ~/.rimu-cli
    std::string error;  // "" when accepted
  };
  // The cases pin the precedence option over environment over file. A bad value in a lower source
  // does no harm when a higher one gives the setting, so RIMU_PORT=abc is ignored under -p 8443. A
  // unitless "10" is rejected in the file but gives no "Error: invalid" from TIMEOUT.
  const Case cases[] = {
      {{}, {{"RIMU_PORT", "abc"}}, "", "Error: invalid port \"abc\" in RIMU_PORT: not a decimal integer"},
      {{"-p", "8443"}, {{"RIMU_PORT", "abc"}}, "", ""},
      {{},
       {},
       "port: 80x\n",
       "Error: invalid port \"80x\" in " + (home_ / ".rimu-cli").string() + ": not a decimal integer"},
      {{}, {{"RIMU_PORT", "8443"}}, "port: 80x\n", ""},
      {{},
       {},
       "timeout: 10\n",
       "Error: invalid timeout \"10\" in " + (home_ / ".rimu-cli").string() +
           ": time: missing unit in duration \"10\""},
      {{"--timeout", "5s"}, {}, "timeout: 10\n", ""},
      {{}, {{"TIMEOUT", "10"}}, "", ""},
  };
  for (const auto& c : cases) {
    // Writing the file in every case keeps ~/.rimu-cli the file found; a case with no text gets a
    // neutral "verbose: false".
    home_.Write(".rimu-cli", c.file.empty() ? "verbose: false\n" : c.file);
    // The connection itself is pointed nowhere by the option, so drop the
    // port option of runBackup when the case sets its own.
    std::vector<std::string> args = {"backup", "--host", "127.0.0.1"};
    // "-p 1" is added only when no option, environment variable or file sets a port, so a case's
    // own port source is not overridden.
    if (std::find(c.args.begin(), c.args.end(), "-p") == c.args.end() && c.env.count("RIMU_PORT") == 0 &&
        c.file.find("port") == std::string::npos) {
      args.insert(args.end(), {"-p", "1"});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args, c.env);
    if (c.error.empty()) {
      EXPECT_EQ(r.err.find("Error: invalid"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1);
      // The error is the last line of r.err, after whatever the run printed before it.
      EXPECT_EQ(lastLine(r.err), c.error);
    }
  }
}

TEST_F(CliTest, VerboseNamesWhereTheSettingsCameFrom) {
  const std::string home = home_.path().string();
  struct Case {
    std::string homeRimu;  // ~/.rimu-cli
    std::string workEnv;   // ./.env
    testing::Environment env;
    std::string report;  // the two lines -v prints first
  };
  // In the second case, RIMU_HOST is left out of the report because --host is given on the command
  // line, so only DEBUG and RIMU_USER are named. In the third, names read and names ignored are
  // each listed in alphabetical order.
  const Case cases[] = {
      {"", "", {}, "Configuration file: none\nSettings from the environment: none\n"},
      {"port: 1\n",
       "",
       {{"RIMU_USER", "admin"}, {"DEBUG", "false"}, {"RIMU_HOST", "not used: --host wins"}},
       "Configuration file: " + home + "/.rimu-cli\nSettings from the environment: DEBUG, RIMU_USER\n"},
      // A .env of another program: only this tool's names are read.
      {"",
       "PORT=3000\nDATABASE_URL=postgres://x\nRIMU_PORT=1\nDEBUG=false\n",
       {},
       "Configuration file: .env (settings read: DEBUG, RIMU_PORT; other names ignored: DATABASE_URL, PORT)\n"
       "Settings from the environment: none\n"},
  };
  for (const auto& c : cases) {
    if (!c.homeRimu.empty()) home_.Write(".rimu-cli", c.homeRimu);
    if (!c.workEnv.empty()) work_.Write(".env", c.workEnv);
    const auto r = run({"backup", "--host", "127.0.0.1", "--timeout", "2s", "-v"}, c.env);
    EXPECT_TRUE(r.err.starts_with(c.report)) << r.err;
    // The port of the file, never one of another program's .env.
    if (!c.homeRimu.empty() || !c.workEnv.empty()) {
      // ":1/" shows that the port from ~/.rimu-cli or from .env's RIMU_PORT reached the
      // connection, and "3000" must never appear.
      EXPECT_NE(r.err.find("127.0.0.1:1/"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("3000"), std::string::npos) << r.err;
    std::filesystem::remove(home_ / ".rimu-cli");
    std::filesystem::remove(work_ / ".env");
  }
}

TEST_F(CliTest, UnknownKeysInConfigurationFilesAreReported) {
  const std::string rimu = (home_ / ".rimu-cli").string();
  struct Case {
    std::string file, text, warnings;
  };
  // Warnings come in sorted key order ("foo" before "prot"), and only a key close to a known one
  // gets a suggestion. "Host", "username" and "messaging" give no warning, so they are accepted.
  // In a .env, a near name like RIMU_PROT is warned about, while PORT passes without a word.
  const Case cases[] = {
      {".rimu-cli", "prot: 1\nfoo: 1\nHost: 127.0.0.1\nport: 1\n",
       "Warning: unknown key \"foo\" in " + rimu + " is ignored\nWarning: unknown key \"prot\" in " + rimu +
           " is ignored; did you mean \"port\"?\n"},
      {".rimu-cli", "port: 1\nusername: admin\nmessaging: 127.0.0.1\n", ""},
      // A .env: names close to a setting are reported, other names are
      // another program's and pass in silence.
      {".env", "RIMU_PROT=8443\nPORT=3000\nRIMU_PORT=1\nLOG_DESTINATON=x.log\n",
       "Warning: LOG_DESTINATON in " + (home_ / ".env").string() +
           " is not a setting of tarn-cli and is ignored; did you mean LOG_DESTINATION?\nWarning: RIMU_PROT in " +
           (home_ / ".env").string() + " is not a setting of tarn-cli and is ignored; did you mean RIMU_PORT?\n"},
  };
  for (const auto& c : cases) {
    home_.Write(c.file, c.text);
    const auto r = run({"backup", "--timeout", "2s", "--host", "127.0.0.1"});
    // The warnings come before anything else on the error stream, ahead of the failure message.
    EXPECT_TRUE(r.err.starts_with(c.warnings + "Failed to backup 127.0.0.1")) << r.err;
    EXPECT_NE(r.err.find("127.0.0.1:1/"), std::string::npos) << "the known keys still apply:\n" << r.err;
    std::filesystem::remove(home_ / c.file);
  }
}

// A configuration file that someone else could have written is passed over
// with a warning (a planted .env could send the password elsewhere); the
// search goes on, and -v names the files passed over.
TEST_F(CliTest, UntrustedConfigurationFilesAreIgnored) {
  const std::string rimu = (home_ / ".rimu-cli").string();
  struct Case {
    std::string name;
    std::string file;  // in the working folder, or ~/.rimu-cli
    mode_t mode;
    uid_t owner;  // 0: the user's own
    std::string warning, report;
  };
  // Each mode pins one reason: 0666 is writable by anyone, 0620 by the group, and an owner other
  // than the user or root gives the third. In the fourth case, ~/.rimu-cli at 0664 is passed over
  // and ./.env is read instead.
  const Case cases[] = {
      {"writable by anyone", ".env", 0666, 0, "Warning: .env is ignored: anyone may write it\n",
       "Configuration file: none; ignored: .env\n"},
      {"writable by the group", ".env", 0620, 0, "Warning: .env is ignored: its group may write it\n",
       "Configuration file: none; ignored: .env\n"},
      {"another user's", ".env", 0644, 4242,
       "Warning: .env is ignored: it belongs to user 4242, neither you nor root\n",
       "Configuration file: none; ignored: .env\n"},
      // The search goes on to the next file.
      {"passed over for the next", rimu, 0664, 0, "Warning: " + rimu + " is ignored: its group may write it\n",
       "Configuration file: .env (settings read: RIMU_PORT; other names ignored: none); ignored: " + rimu + "\n"},
      {"trusted", ".env", 0600, 0, "",
       "Configuration file: .env (settings read: RIMU_PORT; other names ignored: none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handing a file to another user needs root, so that case is skipped otherwise.
    if (c.owner != 0 && ::geteuid() != 0) continue;  // giving a file away needs root
    work_.Write(".env", "RIMU_PORT=1\n");
    if (c.file == rimu) home_.Write(".rimu-cli", "port: 18002\n");
    const std::string path = c.file == rimu ? rimu : (work_ / c.file).string();
    // chmod sets the exact mode bits, so the umask of the earlier write does not matter.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    }
    const auto r = run({"backup", "--host", "127.0.0.1", "-p", "1", "--timeout", "2s", "-v"});
    EXPECT_TRUE(r.err.starts_with(c.warning + c.report)) << r.err;
    // 18002 appears only in the passed-over ~/.rimu-cli, so finding it would mean that file was
    // read.
    EXPECT_EQ(r.err.find("18002"), std::string::npos) << r.err;
    std::filesystem::remove(work_ / ".env");
    std::filesystem::remove(home_ / ".rimu-cli");
  }

  // A file named on the command line is not passed over: the run stops.
  work_.Write("my.conf", "port: 1\n");
  ::chmod((work_ / "my.conf").c_str(), 0666);
  // Unlike a file found by the search, a named file that anyone may write stops the run with exit
  // 1 instead of being passed over with a warning.
  const auto named = runBackup({"-c", "my.conf"});
  EXPECT_EQ(named.exitCode, 1);
  EXPECT_EQ(named.err, "Error: my.conf is not used: anyone may write it\n");
}

// A password in a file that others can read is worth a warning; the file
// is still read.
TEST_F(CliTest, PasswordInAFileOthersCanReadIsReported) {
  const std::string rimu = (home_ / ".rimu-cli").string();
  const std::string warning =
      "Warning: " + rimu + " holds a password that anyone on this system can read (chmod 600 " + rimu + ")\n";
  struct Case {
    std::string text;
    mode_t mode;
    bool warned;
  };
  // Only 0644, which others can read, draws the warning, and only when the file holds a password;
  // 0640 and 0600 stay silent.
  const Case cases[] = {
      {"password: s3cret\nport: 1\n", 0644, true},
      {"password: s3cret\nport: 1\n", 0640, false},
      {"password: s3cret\nport: 1\n", 0600, false},
      {"port: 1\n", 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.mode));
    home_.Write(".rimu-cli", c.text);
    ASSERT_EQ(::chmod(rimu.c_str(), c.mode), 0);
    const auto r = run({"backup", "--host", "127.0.0.1", "--timeout", "2s", "-v"});
    EXPECT_EQ(r.err.starts_with(warning), c.warned) << r.err;
    EXPECT_TRUE(r.err.find("Configuration file: " + rimu + "\n") != std::string::npos) << r.err;
    // ":1/" shows the file's port was used even when the warning was given.
    EXPECT_NE(r.err.find("127.0.0.1:1/"), std::string::npos) << "the file is read:\n" << r.err;
  }
}

// VERBOSE=true from the environment shows as true in the start-up record of run.log, yet the
// command's "Backing up" message does not reach the error stream.
TEST_F(CliTest, VerboseFromEnvironmentIsLoggedNotEchoed) {
  auto r = runBackup({"--log", "run.log"}, {{"VERBOSE", "true"}});
  expectStartup(parseLines(work_.Read("run.log")), "", "Logger(Stream to run.log, Filter: INFO)", true);
  EXPECT_EQ(r.err.find("Backing up"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarn::cmd::e2e
