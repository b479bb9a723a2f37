// The command tree through the real program: help, version, command-line
// errors and exit codes.
#include "cli_fixture.h"

namespace tarn::cmd::e2e {
namespace {

// The expected long help of the root command. The check in HelpTexts compares it character for
// character as a prefix of the output, so any change to the wording must be made here too.
const std::string kRootLong =
    "The Quillon Command Line Interface to operate with a Quillon service\n\nNote: most of the options can be stored "
    "in a configuration file. The first file found is read:\n$XDG_CONFIG_HOME/tarn-cli/config (by default "
    "~/.config/tarn-cli/config), then .rimu-cli in that\nfolder, the home folder or the current folder, then .env in "
    "the same folders.\nAll but .env use YAML. Example:\n\n  host: myhost\n  port: 8080\n  user: myadmin\n  debug: "
    "true\n";
// The long help for backup. It also serves as the marker that OptionFormsThatParse looks for at
// the start of the output.
const std::string kBackupLong =
    "Connect to a Quillon service and download its configuration.\nThe configuration is written in JSON, by default "
    "to the standard output.\n\nExamples:\n  tarn-cli backup -u admin -w pa55wd -o config.json\n  tarn-cli backup -u "
    "admin -w pa55wd | gzip > config.json.gz\n\n  # Compressed, then encrypted (passphrase from "
    "TARN_BACKUP_PASSPHRASE or asked):\n  tarn-cli backup -u admin -w pa55wd --encrypt -o config.json.gz.enc\n\n"
    "  # Long options:\n  tarn-cli backup --user admin --password pa55wd --output config.json\n";
// The long help for restore, compared exactly like the other two.
const std::string kRestoreLong =
    "Connect to a Quillon service and restore a backup document to it.\nThe document's proxy, destinations, storages, "
    "default commander and tenants\nare added to what the service holds; the service's destinations, storages and\n"
    "tenants are deleted first with --overwrite (or, without the option, when the\ndocument says \"overwrite\": "
    "true). --sync touches only what differs, and\n--dry-run prints the requests instead of sending them.\n\n"
    "Examples:\n  tarn-cli restore -u admin "
    "-w pa55wd -i config.json\n  zcat config.json.gz | tarn-cli restore -u admin -w pa55wd\n"
    "  tarn-cli restore -u admin -w pa55wd config.json.gz.enc\n\n  # Long options:\n  "
    "tarn-cli restore --user admin --password pa55wd --input config.json\n";

// Each case must exit 0 with an empty stderr, and stdout must begin with the long text, a blank
// line, then the usage line. No arguments or --debug alone print root help. "-h restore" shows
// that a help flag before the command name still selects that command's help.
TEST_F(CliTest, HelpTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string longText;
    std::string usage;
  };
  const Case cases[] = {
      {{}, kRootLong, "Usage:\n  tarn-cli [command]\n"},
      {{"--debug"}, kRootLong, "Usage:\n  tarn-cli [command]\n"},
      {{"--help"}, kRootLong, "Usage:\n  tarn-cli [command]\n"},
      {{"help"}, kRootLong, "Usage:\n  tarn-cli [command]\n"},
      {{"backup", "--help"}, kBackupLong, "Usage:\n  tarn-cli backup [flags]\n"},
      {{"backup", "-h"}, kBackupLong, "Usage:\n  tarn-cli backup [flags]\n"},
      {{"help", "backup"}, kBackupLong, "Usage:\n  tarn-cli backup [flags]\n"},
      {{"restore", "-h"}, kRestoreLong, "Usage:\n  tarn-cli restore [FILE] [flags]\n"},
      {{"-h", "restore"}, kRestoreLong, "Usage:\n  tarn-cli restore [FILE] [flags]\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    // Only used to label failures, with "(none)" for the bare root.
    const std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.exitCode, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_TRUE(r.out.starts_with(c.longText + "\n" + c.usage)) << what << "\n" << r.out;
  }
  // Help, version and the bare root read no file and create no log.
  work_.Write(".env", "DEBUG=true\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--debug"}, {"--version"}, {"backup", "-h"}}) {
    EXPECT_EQ(run(args).exitCode, 0);
  }
  EXPECT_EQ(workFiles(), std::vector<std::string>{".env"});
}

// Each line is searched for verbatim, including the padding that aligns the descriptions, so
// renaming an option or changing its default breaks the match. Among the defaults are port 443, a
// 10s timeout, 1GiB for answers and 8 parallel jobs.
TEST_F(CliTest, HelpListsOptionsWithDefaults) {
  const auto root = run({"--help"}).out;
  for (const char* line : {
           "  -c, --config string           config file (default is $HOME/.config/tarn-cli/config)\n",
           "      --host string             the hostname or IP address of the Quillon host (default \"localhost\")\n",
           "  -p, --port int                the port of the Quillon host to connect to (default 443)\n",
           "      --timeout duration        the timeout for the connection to the Quillon host (default 10s)\n",
           "  -u, --user string             the username to connect with (default \"admin\")\n",
           "  -w, --password string         the password to connect with\n",
           "      --overwrite               overwrite existing storages and tenants\n",
           "      --log string              where logs are written if given (by default, no log is generated)\n",
           "      --debug                   forces logging at DEBUG level\n",
           "  -v, --verbose                 runs verbosely if set\n",
           "      --version                 version for tarn-cli\n",
           "  -h, --help                    help for tarn-cli\n",
           "      --max-answer-size size    largest answer or backup accepted after decompression (units: KiB, MiB, "
           "GiB) (default 1GiB)\n",
           "      --tls                     connect with HTTPS whatever the port (port 443 always does)\n",
           "      --ca-cert string          PEM file of the certificate authorities to trust (default: system store)\n",
           "      --client-cert string      PEM client certificate, for services that require one\n",
           "      --client-key string       PEM private key of the client certificate\n",
           "      --jobs int                requests sent in parallel (1: one after another) (default 8)\n",
           "  -q, --quiet                   show no progress line, and no summary line on a terminal\n",
           "  backup      Backup a Quillon Configuration\n",
           "  restore     Restore a Quillon configuration\n",
       }) {
    EXPECT_NE(root.find(line), std::string::npos) << line;
  }
  // The toggle option is left out of the help, yet both "-t" and "--toggle=false" are accepted by
  // the root command and exit 0.
  EXPECT_EQ(root.find("toggle"), std::string::npos) << "accepted, but not shown";
  EXPECT_EQ(run({"-t"}).exitCode, 0);
  EXPECT_EQ(run({"--toggle=false"}).exitCode, 0);
  const auto backup = run({"backup", "--help"}).out;
  EXPECT_NE(backup.find("  -o, --output string            where the backup will be written (default \"stdout\")\n"),
            std::string::npos);
  // Subcommand help shows the root's options in a separate "Global Flags" section, and the hidden
  // toggle stays out of it too.
  EXPECT_NE(backup.find("\nGlobal Flags:\n"), std::string::npos);
  EXPECT_EQ(backup.find("--toggle"), std::string::npos);
  const auto restore = run({"restore", "--help"}).out;
  EXPECT_NE(restore.find("  -i, --input string             where the backup is read from (default \"stdin\")\n"),
            std::string::npos);

  // With XDG_CONFIG_HOME set, the default configuration path shown in the help follows it instead
  // of the home folder.
  const auto xdg = run({"--help"}, {{"XDG_CONFIG_HOME", "/cfg"}}).out;
  EXPECT_NE(xdg.find("config file (default is /cfg/tarn-cli/config)\n"), std::string::npos) << xdg;
}

// The normal program prints the bare version. The program built with the feature option adds a
// suffix after "+".
TEST_F(CliTest, Version) {
  auto r = run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tarn-cli version 1.0.16\n");
  EXPECT_EQ(r.err, "");

  r = run({"--version"}, {}, kFeatureProgram);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tarn-cli version 1.0.16+20221031083538.91f0029\n");
}

TEST_F(CliTest, CommandLineErrors) {
  // The error comes first, then a suggestion when one is close, then one
  // line that says where the usage is; never the whole usage.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line
    std::string after;  // the rest
  };
  // Most errors point at the subcommand's help; errors found at the root point at the root's help.
  const std::string backupUsage = "Run 'tarn-cli backup --help' for usage.\n";
  const std::string rootUsage = "Run 'tarn-cli --help' for usage.\n";
  // Version is a root-only option: "--version backup" still fails, and the usage line names backup
  // because options are parsed against the chosen command. The hidden -t and restore's -i are
  // likewise unknown under backup. A suggestion appears only for a close name, never for the
  // hidden toggle. A duration needs a unit and must be above 0 and at most 24h. Jobs run from 1 to
  // 64 and a port from 1 to 65535.
  const Case cases[] = {
      {{"backup", "-t"}, "Error: unknown shorthand flag: 't' in -t", backupUsage},
      {{"backup", "--version"}, "Error: unknown flag: --version", backupUsage},
      {{"--version", "backup"}, "Error: unknown flag: --version", backupUsage},
      {{"restore", "-vx"}, "Error: unknown shorthand flag: 'x' in -vx", "Run 'tarn-cli restore --help' for usage.\n"},
      {{"-t", "backup"}, "Error: unknown shorthand flag: 't' in -t", backupUsage},
      {{"backup", "-i", "x"}, "Error: unknown shorthand flag: 'i' in -i", backupUsage},
      {{"--frob=1"}, "Error: unknown flag: --frob", rootUsage},
      {{"backup", "--hots", "h"}, "Error: unknown flag: --hots", "Did you mean --host?\n" + backupUsage},
      {{"backup", "--prot=1"}, "Error: unknown flag: --prot", "Did you mean --port?\n" + backupUsage},
      {{"restore", "--ouput", "x"},
       "Error: unknown flag: --ouput",
       "Did you mean --input?\nRun 'tarn-cli restore --help' for usage.\n"},
      {{"backup", "--ver"}, "Error: unknown flag: --ver", "Did you mean --verbose?\n" + backupUsage},
      {{"backup", "--toggel"}, "Error: unknown flag: --toggel", backupUsage},
      {{"backup", "--timeout", "10"},
       "Error: invalid argument \"10\" for \"--timeout\" flag: time: missing unit in duration \"10\"",
       backupUsage},
      // A time-out must end some time and not run for days.
      {{"backup", "--timeout", "-5s"},
       "Error: invalid argument \"-5s\" for \"--timeout\" flag: must be above 0 and at most 24h",
       backupUsage},
      {{"restore", "--timeout=0s"},
       "Error: invalid argument \"0s\" for \"--timeout\" flag: must be above 0 and at most 24h",
       "Run 'tarn-cli restore --help' for usage.\n"},
      {{"backup", "--timeout", "999999h"},
       "Error: invalid argument \"999999h\" for \"--timeout\" flag: must be above 0 and at most 24h",
       backupUsage},
      {{"backup", "--jobs", "0"},
       "Error: invalid argument \"0\" for \"--jobs\" flag: a number of jobs is from 1 to 64",
       backupUsage},
      {{"backup", "-p", "abc"},
       "Error: invalid argument \"abc\" for \"-p, --port\" flag: not a decimal integer",
       backupUsage},
      {{"backup", "-p", "99999"},
       "Error: invalid argument \"99999\" for \"-p, --port\" flag: a port number is from 1 to 65535",
       backupUsage},
      {{"backup", "--port=0"},
       "Error: invalid argument \"0\" for \"-p, --port\" flag: a port number is from 1 to 65535",
       backupUsage},
      {{"backup", "--port"}, "Error: flag needs an argument: --port", backupUsage},
      {{"backup", "-vp"}, "Error: flag needs an argument: 'p' in -vp", backupUsage},
      {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"tarn-cli\"", rootUsage},
      {{"bakup"},
       "Error: unknown command \"bakup\" for \"tarn-cli\"",
       "Did you mean this?\n\tbackup\n\tbackups\n" + rootUsage},
      {{"help", "nosuch"}, "Error: unknown help topic \"nosuch\"", rootUsage},
      {{"help", "restor"}, "Error: unknown help topic \"restor\"", "Did you mean this?\n\trestore\n" + rootUsage},
      {{"completion", "tcsh"},
       "Error: unknown command \"tcsh\" for \"tarn-cli completion\"",
       "Did you mean this?\n\tbash\n\tfish\n\tzsh\nRun 'tarn-cli completion --help' for usage.\n"},
      {{"completion", "frob"},
       "Error: unknown command \"frob\" for \"tarn-cli completion\"",
       "Run 'tarn-cli completion --help' for usage.\n"},
  };
  // Every command-line error exits 1 with nothing on stdout, and stderr must be exactly the error
  // line followed by the rest.
  for (const auto& c : cases) {
    const auto r = run(c.args);
    const std::string what = c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.err, c.error + "\n" + c.after) << what;
    EXPECT_EQ(r.out, "") << what;
  }
}

// Options that cannot mean anything together are usage errors, found
// before any file is read: the configuration file below would fail the run
// if it were read, and the document does not exist.
TEST_F(CliTest, OptionsThatCannotMeanAnything) {
  // This file is not valid YAML. Had it been read, the run would have failed with a parse error
  // instead of the usage error each case expects.
  home_.Write(".rimu-cli", "host: [unclosed\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;       // the first line, after "Error: "
    std::string suggestion;  // the line before the usage line, or empty
  };
  // The part names in the order the error messages list them. In the checks below, --skip given in
  // another order still counts as covering every part.
  const std::string parts = "proxy, destinations, storages, commander, tenants";
  // Value versus presence: "--prune --sync=false" fails, and "--sync --overwrite=false" fails as
  // well, so --overwrite counts once given while --sync counts by its final value. Empty lists are
  // refused. A misspelt part gets a suggestion, while "yaml" is too far from any format to get
  // one. The key-file and passphrase-file pair is refused only with backup --encrypt.
  const Case cases[] = {
      {{"restore", "--parts", "tenants", "--skip", "tenants"},
       "--parts tenants and --skip tenants leave no part to work on",
       ""},
      {{"backup", "--skip", "proxy,destinations,storages,tenants,commander"},
       "--skip proxy,destinations,storages,tenants,commander leaves no part to work on",
       ""},
      {{"diff", "--parts", ""},
       "invalid argument \"\" for \"--parts\" flag: no value in the list; give one or more of " + parts +
           ", separated by commas",
       ""},
      {{"validate", "--parts", ", ,"},
       "invalid argument \", ,\" for \"--parts\" flag: no value in the list; give one or more of " + parts +
           ", separated by commas",
       ""},
      {{"restore", "--parts", "storages,tenant"},
       "invalid argument \"storages,tenant\" for \"--parts\" flag: \"tenant\" is not one of " + parts,
       "Did you mean tenants?"},
      {{"backup", "--skip=comander"},
       "invalid argument \"comander\" for \"--skip\" flag: \"comander\" is not one of " + parts,
       "Did you mean commander?"},
      {{"diff", "--output-format", "jsno"},
       "invalid argument \"jsno\" for \"--output-format\" flag: \"jsno\" is not one of text, json",
       "Did you mean json?"},
      {{"diff", "--output-format", "yaml"},
       "invalid argument \"yaml\" for \"--output-format\" flag: \"yaml\" is not one of text, json",
       ""},
      {{"restore", "--prune"}, "--prune needs --sync", ""},
      {{"restore", "--prune", "--sync=false"}, "--prune needs --sync", ""},
      {{"restore", "--sync", "--overwrite"}, "--sync and --overwrite cannot be used together", ""},
      {{"restore", "--sync", "--overwrite=false"}, "--sync and --overwrite cannot be used together", ""},
      {{"restore", "--exit-code"}, "--exit-code needs --dry-run", ""},
      {{"restore", "--sync", "--exit-code"}, "--exit-code needs --dry-run", ""},
      {{"restore", "--no-snapshot", "--snapshot", "s.json"},
       "--no-snapshot and --snapshot cannot be used together",
       ""},
      {{"backup", "--encrypt", "--key-file", "k", "--passphrase-file", "p"},
       "--key-file and --passphrase-file cannot be used together",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Backup has no -i, so only the other commands get an input path, and that file does not
    // exist.
    if (args.front() != "backup") args.insert(args.end(), {"-i", "missing.json"});
    args.insert(args.end(), kNowhere.begin(), kNowhere.end());
    const auto r = run(args);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(r.exitCode, 1);
    const std::string command = c.args.front();
    // The suggestion line is present only when the case has one, and the usage line names the
    // command that was run.
    EXPECT_EQ(r.err, "Error: " + c.error + "\n" + (c.suggestion.empty() ? "" : c.suggestion + "\n") + "Run 'tarn-cli " +
                         command + " --help' for usage.\n");
    EXPECT_EQ(r.out, "");
  }

  // What may be given together gets past the command line: to the
  // configuration file, which is read next.
  const std::vector<std::vector<std::string>> accepted = {
      {"restore", "--prune=false"},
      {"restore", "--sync", "--prune"},
      {"restore", "--sync", "--overwrite", "--sync=false"},
      {"restore", "--dry-run", "--exit-code"},
      {"restore", "--no-snapshot=false", "--snapshot", "s.json"},
      {"restore", "--parts", "tenants, storages", "--skip", "storages"},
      {"backup", "--parts", "proxy,,commander"},
      {"diff", "--output-format", "json"},
      {"restore", "--key-file", "k", "--passphrase-file", "p"},
  };
  // These still exit 1, but the error comes from the broken configuration file. That shows the
  // option checks let them through, including a list with spaces after the commas and one with an
  // empty item between two names.
  for (const auto& args : accepted) {
    std::vector<std::string> all = args;
    all.insert(all.end(), kNowhere.begin(), kNowhere.end());
    const auto r = run(all);
    EXPECT_EQ(r.exitCode, 1) << args[1];
    EXPECT_TRUE(r.err.starts_with("Error: While parsing config")) << args[1] << ": " << r.err;
  }
}

TEST_F(CliTest, OptionFormsThatParse) {
  // --help ends the run after the options are read: exit 0 means they all
  // parsed.
  const std::vector<std::vector<std::string>> accepted = {
      {"backup", "-p", "8443", "-u", "u", "-w", "w", "-c", "c.yaml", "-o", "out.json", "-v", "--help"},
      {"restore", "-i", "in.json", "--overwrite", "--debug=false", "--log", "stderr", "--help"},
      {"backup", "--timeout", "1m", "--help"},
      {"backup", "--timeout=1m30s", "--port=8443", "--output=", "-p=80", "-v=false", "--help"},
      {"backup", "-vp8443", "positional", "arguments", "--help"},
      {"--debug", "backup", "-o", "-x", "--help"},
  };
  // Exit 0 with the backup long text shows every form was accepted. The forms include shorthand
  // flags joined with a value ("-vp8443"), "-p=80", an empty "--output=", positional words, and
  // "-x" taken as the value of -o.
  for (const auto& args : accepted) {
    const auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << args[1] << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with("Connect to a Quillon")) << args[1];
  }
}

// HOME is removed from a copy of the fixture's environment, and the program is run directly with
// that copy. The run must exit 1 with exactly this one-line message.
TEST_F(CliTest, NoHomeDirectory) {
  auto env = env_;
  env.erase("HOME");
  testing::RunOptions o;
  o.args = {"backup"};
  o.env = env;
  o.cwd = work_.path();
  const auto r = testing::Run(kProgram, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: HOMEDRIVE, HOMEPATH, or USERPROFILE are blank\n");
}

// Both commands must exit with a non-zero code and write nothing to stdout, so a failed connection
// never produces something that looks like a backup.
TEST_F(CliTest, BackupAndRestoreAreNotFaked) {
  for (const char* command : {"backup", "restore"}) {
    std::vector<std::string> args = {command};
    args.insert(args.end(), kNowhere.begin(), kNowhere.end());
    const auto r = run(args);
    EXPECT_NE(r.exitCode, 0) << command;
    EXPECT_EQ(r.out, "") << "nothing pretends to be a backup";
  }
}

}  // namespace
}  // namespace tarn::cmd::e2e
