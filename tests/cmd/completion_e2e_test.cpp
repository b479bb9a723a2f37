// The completion scripts: bash completes in a real bash; the other shells'
// scripts are checked for syntax when the shell is installed.
#include <unistd.h>

#include <filesystem>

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
      {{""}, {"backup", "backups", "completion", "diff", "help", "restore", "validate"}},
      {{"ba"}, {"backup", "backups"}},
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
      // The document of restore, diff and validate, unless it is named.
      {{"restore", ""}, {"config.json", "notes.txt", "tarn-cli.bash"}},
      {{"diff", "--host", "h", "no"}, {"notes.txt"}},
      {{"validate", "con"}, {"config.json"}},
      {{"backups", "con"}, {"config.json"}},
      {{"backups", "x/", ""}, {}},
      {{"restore", "config.json", ""}, {}},
      {{"restore", "-i", "config.json", ""}, {}},
      // Every option that names a file.
      {{"restore", "--snapshot", "con"}, {"config.json"}},
      {{"backup", "--key-file", "con"}, {"config.json"}},
      {{"diff", "--passphrase-file", "con"}, {"config.json"}},
      {{"backup", "--client-cert", "con"}, {"config.json"}},
      {{"backup", "--client-key", "no"}, {"notes.txt"}},
      {{"validate", "-c", "no"}, {"notes.txt"}},
      // Part lists, item by item, without the parts already named.
      {{"restore", "--parts", ""}, {"commander", "destinations", "proxy", "storages", "tenants"}},
      {{"restore", "--parts", "tenants,"},
       {"tenants,commander", "tenants,destinations", "tenants,proxy", "tenants,storages"}},
      {{"backup", "--skip", "=", "proxy,st"}, {"proxy,storages"}},
      {{"diff", "--parts", "proxy,tenants,d"}, {"proxy,tenants,destinations"}},
      {{"diff", "--output-format", ""}, {"json", "text"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(c.words), c.want) << c.words.size() << " words, last '" << c.words.back() << "'";
  }
}

// A shell with the program's completion script in the working folder and
// the program on its PATH, as the script calls it by name.
class ShellScript : public CliTest {
 protected:
  // The shell's path after writing its script to `file`; empty when the
  // shell is not installed.
  std::string prepare(const std::string& shell, const std::string& file) {
    const std::string path = shellPath(shell);
    if (path.empty()) return {};
    const auto script = run({"completion", shell});
    EXPECT_EQ(script.exitCode, 0);
    work_.Write(file, script.out);
    work_.Write("config.json", "{}");
    return path;
  }

  testing::RunResult runShell(const std::string& shell, std::vector<std::string> args) {
    testing::RunOptions o;
    o.args = std::move(args);
    o.env = env_;
    o.env["PATH"] = std::filesystem::path(kProgram).parent_path().string() + ":" + env_["PATH"];
    o.env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
    o.env["XDG_DATA_HOME"] = (home_ / ".local/share").string();
    o.cwd = work_.path();
    return testing::Run(shell, o);
  }
};

// fish completes a command line given to `complete -C` with the script
// loaded, as it would at the prompt.
TEST_F(ShellScript, FishCompletesThroughTheProgram) {
  const std::string fish = prepare("fish", "tarn-cli.fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tarn-cli restore --parts tenants,st", {"tenants,storages"}},
      {"tarn-cli restore --parts=tenants,st", {"--parts=tenants,storages"}},
      {"tarn-cli diff --output-format j", {"json"}},
      {"tarn-cli restore con", {"config.json"}},
      {"tarn-cli backup --key-file=con", {"--key-file=config.json"}},
      {"tarn-cli res", {"restore"}},
  };
  for (const auto& c : cases) {
    const auto r = runShell(fish, {"--no-config", "-c", "source ./tarn-cli.fish; complete -C '" + c.line + "'"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> got;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) got.push_back(l.substr(0, l.find('\t')));
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// zsh completes only inside its line editor; here the completion system's
// functions the script calls (_describe, _files, compset) are stood in for
// by ones that print what they are given, so what the script makes of the
// program's answers shows.
TEST_F(ShellScript, ZshPassesTheProgramsCandidates) {
  const std::string zsh = prepare("zsh", "_tarn-cli");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{"restore", "--parts", "tenants,st"}, "tenants,storages\n"},
      {{"restore", "--parts=tenants,st"}, "--parts=tenants,storages\n"},
      {{"diff", "--output-format", "j"}, "json\n"},
      {{"restore", "con"}, "files con\n"},
      {{"backup", "--key-file=con"}, "files con\n"},
  };
  for (const auto& c : cases) {
    std::string words = "tarn-cli";
    for (const auto& w : c.words) words += " '" + w + "'";
    const std::string body =
        "compdef() { :; }\n"
        "_describe() { local -a c=(\"${(@P)${@[-1]}}\"); local x; for x in \"${c[@]}\"; do "
        "[[ ${x%%:*} == \"$PREFIX\"* ]] && print -r -- \"${x%%:*}\"; done; }\n"
        "_files() { print -r -- \"files $PREFIX\"; }\n"
        "compset() { [[ $1 == -P ]] && PREFIX=${PREFIX#*=}; }\n"
        "source ./_tarn-cli\n"
        "words=(" +
        words +
        ")\n"
        "CURRENT=${#words}\n"
        "PREFIX=${words[-1]}\n"
        "_tarn-cli\n";
    const auto r = runShell(zsh, {"-f", "-c", body});
    EXPECT_EQ(r.err, "") << c.words.back();
    EXPECT_EQ(r.out, c.want) << c.words.back();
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
