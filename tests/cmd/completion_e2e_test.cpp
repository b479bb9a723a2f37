// The completion scripts: bash completes in a real bash; the other shells'
// scripts are checked for syntax when the shell is installed.
#include <unistd.h>

#include "cli_fixture.h"

namespace tarn::cmd::e2e {
namespace {

std::string shellPath(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Sets up COMP_WORDS as bash does for `line` (split at blanks and at "="),
// runs the completion function and gives COMPREPLY, one per line.
class BashCompletion : public CliTest {
 protected:
  void SetUp() override {
    bash_ = shellPath("bash");
    if (bash_.empty()) GTEST_SKIP() << "bash is not installed";
    const auto r = run({"completion", "bash"});
    ASSERT_EQ(r.exitCode, 0);
    work_.Write("tarn-cli.bash", r.out);
  }

  std::vector<std::string> complete(const std::vector<std::string>& words) {
    std::string array = "'" + kProgram + "'";
    for (const auto& w : words) array += " '" + w + "'";
    const std::string script =
        "source ./tarn-cli.bash\n"
        "COMP_WORDS=(" +
        array +
        ")\n"
        "COMP_CWORD=" +
        std::to_string(words.size()) +
        "\n"
        "_tarn_cli\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    testing::RunOptions o;
    o.args = {"--norc", "--noprofile", "-c", script};
    o.env = env_;
    o.cwd = work_.path();
    const auto r = testing::Run(bash_, o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }

  std::string bash_;
};

TEST_F(BashCompletion, CommandsFlagsAndValues) {
  work_.Write("config.json", "{}");
  work_.Write("notes.txt", "");
  using V = std::vector<std::string>;
  struct Case {
    V words;
    V want;
  };
  const Case cases[] = {
      {{""}, {"backup", "completion", "diff", "help", "restore", "validate"}},
      {{"ba"}, {"backup"}},
      {{"--debug", "re"}, {"restore"}},
      {{"completion", ""}, {"bash", "fish", "powershell", "zsh"}},
      {{"help", "com"}, {"completion"}},
      {{"backup", "--ou"}, {"--output"}},
      {{"restore", "--in"}, {"--input"}},
      {{"backup", "--c"}, {"--ca-cert", "--client-cert", "--client-key", "--config"}},
      {{"backup", "--co"}, {"--config"}},
      {{"restore", "--ca-cert", "con"}, {"config.json"}},
      {{"backup", "-o", "con"}, {"config.json"}},
      {{"restore", "--input", ""}, {"config.json", "notes.txt", "tarn-cli.bash"}},
      {{"backup", "--log", "=", "stdo"}, {"stdout"}},
      {{"backup", "--log", "st"}, {"stackdriver", "stderr", "stdout"}},
      {{"backup", "--port", ""}, {}},
      {{"frob", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(c.words), c.want) << c.words.size() << " words, last '" << c.words.back() << "'";
  }
}

TEST_F(CliTest, OtherShellScriptsParse) {
  struct Shell {
    std::string name, check;
  };
  for (const Shell& s : {Shell{"zsh", "-n"}, Shell{"fish", "--no-execute"}, Shell{"pwsh", ""}}) {
    const std::string shell = s.name == "pwsh" ? "powershell" : s.name;
    const auto r = run({"completion", shell});
    EXPECT_EQ(r.exitCode, 0) << shell;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
    const std::string path = shellPath(s.name);
    if (path.empty() || s.check.empty()) continue;
    work_.Write("script", r.out);
    testing::RunOptions o;
    o.args = {s.check, (work_ / "script").string()};
    o.env = env_;
    const auto check = testing::Run(path, o);
    EXPECT_EQ(check.exitCode, 0) << shell << ": " << check.err;
  }
}

}  // namespace
}  // namespace tarn::cmd::e2e
