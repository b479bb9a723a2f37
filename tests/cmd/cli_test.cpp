// The version rule, the command selection and the completion engine.
#include <gtest/gtest.h>

#include "cmd/cli.h"
#include "cmd/root.h"

namespace tarn::cmd {
namespace {

// The cases pin the rule. The branch name is compared without regard to case, and "Feature/x"
// takes the suffix while "my-feature" and "main" do not. The suffix is "+" stamp "." commit even
// when both are empty, which gives "1.0.16+.".
TEST(Version, BranchRule) {
  struct Case {
    std::string_view branch, stamp, commit, want;
  };
  const Case cases[] = {
      {"", "", "", "1.0.16"},
      {"Feature/x", "20221031083538", "91f0029", "1.0.16+20221031083538.91f0029"},
      {"dev", "1", "abc", "1.0.16+1.abc"},
      {"DEVELOP", "1", "abc", "1.0.16+1.abc"},
      {"feature", "", "", "1.0.16+."},
      {"main", "1", "abc", "1.0.16"},
      {"my-feature", "1", "abc", "1.0.16"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionFrom(c.branch, c.stamp, c.commit), c.want) << c.branch;
  // Version() uses the build's own branch settings, so this holds only for a test binary built
  // with no branch set.
  EXPECT_EQ(Version(), "1.0.16") << "an ordinary build sets no branch";
}

TEST(Select, FindsTheCommandAmongFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> rest;
  };
  // The first word that is not a flag or a flag's value selects the command. In {"--host",
  // "backup", "restore"}, "backup" is taken as --host's value, so restore is chosen. In {"-t",
  // "backup"}, -t takes no value, so backup is chosen. An unknown word ("frob") stops the
  // selection at the root, "help" keeps the following name as rest, and nothing after "--" is
  // selected.
  const Case cases[] = {
      {{}, "tarn-cli", {}},
      {{"backup"}, "tarn-cli backup", {}},
      {{"--debug", "backup", "-o", "out"}, "tarn-cli backup", {"--debug", "-o", "out"}},
      {{"-p", "8443", "restore"}, "tarn-cli restore", {"-p", "8443"}},
      {{"--host=x", "backup"}, "tarn-cli backup", {"--host=x"}},
      {{"--host", "backup", "restore"}, "tarn-cli restore", {"--host", "backup"}},
      {{"-t", "backup"}, "tarn-cli backup", {"-t"}},
      {{"frob", "backup"}, "tarn-cli", {"frob", "backup"}},
      {{"completion", "bash"}, "tarn-cli completion bash", {}},
      {{"help", "backup"}, "tarn-cli help", {"backup"}},
      {{"backup", "--", "restore"}, "tarn-cli backup", {"--", "restore"}},
  };
  for (const auto& c : cases) {
    const auto s = cli::Select(c.args);
    // Path() joins the names from the root down with single spaces.
    EXPECT_EQ(s.node->Path(), c.path);
    EXPECT_EQ(s.rest, c.rest) << c.path;
  }
}

TEST(Parse, FillsTheOptionsFromOneCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
    bool verbose;
    std::string output;
    std::vector<std::string> positional;
  };
  // The first case shows the defaults. The others pin the parsing: short switches combine
  // ("-vp8443"), "=" works with short flags and takes a sign ("-p=+80" gives 80), later
  // occurrences win ("-p 1 --port 2" gives 2), a value may begin with "-" ("-o -x"), words after
  // "--" are positional, and "::1" is accepted as a host.
  const Case cases[] = {
      {{"backup"}, "localhost", 443, false, "stdout", {}},
      {{"backup", "--host=h", "-p", "8443", "-v", "-o", "x.json"}, "h", 8443, true, "x.json", {}},
      {{"-vp8443", "backup", "pos"}, "localhost", 8443, true, "stdout", {"pos"}},
      {{"backup", "--output=", "-p=+80", "-v=false"}, "localhost", 80, false, "", {}},
      {{"backup", "-p", "1", "--port", "2", "--verbose=true", "--verbose=0"}, "localhost", 2, false, "stdout", {}},
      {{"backup", "-o", "-x", "--", "-v", "--port"}, "localhost", 443, false, "-x", {"-v", "--port"}},
      {{"backup", "--host", "::1"}, "::1", 443, false, "stdout", {}},
  };
  for (const auto& c : cases) {
    Options o;
    const cli::Parsed p = cli::Parse(c.args, o);
    // This labels each failure with the first word after "backup", or with "backup" itself when
    // nothing follows it.
    const std::string what = c.args.size() > 1 ? c.args[1] : c.args[0];
    EXPECT_EQ(p.error, "") << what;
    EXPECT_EQ(p.node->Path(), "tarn-cli backup") << what;
    EXPECT_EQ(o.APIHost, c.host) << what;
    EXPECT_EQ(o.APIPort, c.port) << what;
    EXPECT_EQ(o.Verbose, c.verbose) << what;
    EXPECT_EQ(o.Timeout, Duration(std::chrono::seconds(10))) << what;
    EXPECT_EQ(o.Output, c.output) << what;
    EXPECT_EQ(p.positional, c.positional) << what;
    // Every case that names a port names one other than 443, so port != 443 marks exactly the
    // cases where the port is given.
    EXPECT_EQ(o.Given("port"), c.port != 443) << what;
  }
  // A switch without a target counts as given only when true.
  Options o;
  // The comma operator runs Parse, discards its result, and then asks the same Options whether
  // help was given.
  EXPECT_TRUE((cli::Parse({"--help"}, o), o.Given("help")));
  EXPECT_FALSE((cli::Parse({"--help=false"}, o), o.Given("help")));
  // A boolean flag accepts only values that read as true or false, and the message quotes both the
  // value and the flag.
  EXPECT_EQ(cli::Parse({"backup", "--debug=maybe"}, o).error,
            "invalid argument \"maybe\" for \"--debug\" flag: not a boolean (true or false)");
  // A host value is a host name or an address, nothing else.
  EXPECT_EQ(cli::Parse({"backup", "--host="}, o).error,
            "invalid argument \"\" for \"--host\" flag: empty host name; give a host name or an IP address");
  EXPECT_EQ(cli::Parse({"backup", "--host", "-x"}, o).error,
            "invalid argument \"-x\" for \"--host\" flag: label starting or ending with \"-\" in host name \"-x\"; "
            "give a host name or an IP address");
}

// Completion output has one candidate per line, with an optional tab and description after it. A
// line starting with ":" carries the directive; only its text after the colon is kept, and a later
// one overwrites an earlier one.
std::vector<std::string> candidates(const std::string& out, std::string* directive = nullptr) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl - start);
    // When there is no final newline, substr with npos - start still takes the rest of the text,
    // and start jumps to the end so the loop stops.
    start = nl == std::string::npos ? out.size() : nl + 1;
    if (line.starts_with(":")) {
      if (directive) *directive = line.substr(1);
      continue;
    }
    names.push_back(line.substr(0, line.find('\t')));
  }
  return names;
}

TEST(Complete, Candidates) {
  using V = std::vector<std::string>;
  struct Case {
    V words;  // the last one is being completed
    V want;
    std::string directive;
  };
  // The cases pin which positions get directive "1": the values of -i, --config (also as -vc) and
  // --log. Flag names, commands, --port values and words after an unknown command get "0". Writing
  // "=" as its own word mirrors the way bash splits at "=".
  const Case cases[] = {
      {{""}, {"backup", "backups", "completion", "diff", "help", "restore", "validate"}, "0"},
      {{"re"}, {"restore"}, "0"},
      {{"completion", ""}, {"bash", "fish", "powershell", "zsh"}, "0"},
      {{"help", "b"}, {"backup", "backups"}, "0"},
      {{"help", "completion", "z"}, {"zsh"}, "0"},
      {{"backup", "--o"}, {"--output", "--overwrite"}, "0"},
      {{"backup", "--ver"}, {"--verbose"}, "0"},
      {{"restore", "--s"}, {"--s3-endpoint", "--s3-region", "--skip", "--snapshot", "--sync"}, "0"},
      {{"diff", "--output-"}, {"--output-format"}, "0"},
      {{"validate", "--p"}, {"--parts", "--passphrase-file", "--password", "--port"}, "0"},
      {{"--ver"}, {"--verbose", "--version"}, "0"},
      {{"restore", "-i", ""}, {}, "1"},
      {{"backup", "--config", ""}, {}, "1"},
      {{"backup", "-vc", ""}, {}, "1"},
      {{"backup", "--port", ""}, {}, "0"},
      {{"backup", "--log", "st"}, {"stdout", "stderr", "stackdriver"}, "1"},
      {{"backup", "--log", "=", "st"}, {"stdout", "stderr", "stackdriver"}, "1"},
      {{"backup", "x", ""}, {}, "0"},
      {{"frob", ""}, {}, "0"},
      {{"backup", "\"\""}, {}, "0"},
  };
  for (const auto& c : cases) {
    std::string directive;
    auto got = candidates(cli::Complete(c.words), &directive);
    // Candidates come unfiltered for values; the shell filters by prefix.
    if (c.words.back() != "" && c.words.back() != "\"\"") {
      std::erase_if(got, [&](const std::string& s) { return !s.starts_with(c.words.back()); });
    }
    EXPECT_EQ(got, c.want) << c.words.size() << " words, last \"" << c.words.back() << "\"";
    EXPECT_EQ(directive, c.directive) << c.words.back();
  }
  // Short forms are offered after a single dash, with descriptions.
  const std::string dash = cli::Complete({"restore", "-"});
  // A description follows the tab. -o is absent because restore has no such short form.
  EXPECT_NE(dash.find("-i\twhere the backup is read from\n"), std::string::npos) << dash;
  EXPECT_EQ(dash.find("-o\t"), std::string::npos) << dash;
  EXPECT_EQ(dash.find("--toggle"), std::string::npos) << "root-only flags are not inherited";
  EXPECT_EQ(cli::Complete({"-"}).find("toggle"), std::string::npos) << "hidden flags are not offered";
}

// Each script must call back into the program through __complete and name tarn-cli; a shell the
// program does not know gives an empty script.
TEST(Scripts, EveryShellAsksTheProgram) {
  for (std::string_view shell : {"bash", "zsh", "fish", "powershell"}) {
    const std::string script = cli::CompletionScript(shell);
    EXPECT_NE(script.find("__complete"), std::string::npos) << shell;
    EXPECT_NE(script.find("tarn-cli"), std::string::npos) << shell;
  }
  EXPECT_EQ(cli::CompletionScript("tcsh"), "");
}

}  // namespace
}  // namespace tarn::cmd
