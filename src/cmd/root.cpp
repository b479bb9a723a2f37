// The root command: parsing the command line and dispatching to a command.
#include "cmd/root.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "cmd/build_info.h"
#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/settings.h"
#include "cmd/utils.h"
#include "core/text/format.h"
#include "core/types/size.h"

namespace tarn::cmd {

// Constant initialisation keeps these ready for any static initialiser that
// binds them. clang cannot constant-evaluate libstdc++ 12's std::string
// constructor, and nothing writes them before main, so it initialises them
// at start-up instead.
#if defined(__clang__)
#define TARN_CONSTINIT
#else
#define TARN_CONSTINIT constinit
#endif
TARN_CONSTINIT Options CmdOptions;
TARN_CONSTINIT std::string BackupOutput;
TARN_CONSTINIT std::string RestoreInput;
#undef TARN_CONSTINIT

const Command rootCmd{
    "tarn-cli",
    "Quillon Command Line Interface",
    "The Quillon Command Line Interface to operate with a Quillon service\n"
    "\n"
    "Note: most of the options can be stored in a configuration file. The first file found is read:\n"
    "$XDG_CONFIG_HOME/tarn-cli/config (by default ~/.config/tarn-cli/config), then .rimu-cli in that\n"
    "folder, the home folder or the current folder, then .env in the same folders.\n"
    "All but .env use YAML. Example:\n"
    "host: myhost\n"
    "port: 8080\n"
    "user: myadmin\n"
    "debug: true\n",
    nullptr,
};

const Command backupCmd{
    "backup",
    "Backup a Quillon Configuration",
    "Connect to a Quillon service and download its configuration.\n"
    "The configuration is written in JSON, by default to the standard output.\n"
    "\n"
    "Examples:\n"
    "  tarn-cli backup -u admin -w pa55wd -o config.json\n"
    "  tarn-cli backup -u admin -w pa55wd | gzip > config.json.gz\n"
    "\n"
    "  # Long options:\n"
    "  tarn-cli backup --user admin --password pa55wd --output config.json\n",
    backupCmdJob,
};

const Command restoreCmd{
    "restore",
    "Restore a Quillon configuration",
    "Connect to a Quillon service and restore a backup document to it.\n"
    "The document's proxy, destinations, storages, default commander and tenants\n"
    "are added to what the service holds; entries the service already has are\n"
    "replaced only when the document was written with \"overwrite\": true.\n"
    "\n"
    "Examples:\n"
    "  tarn-cli restore -u admin -w pa55wd -i config.json\n"
    "  zcat config.json.gz | tarn-cli restore -u admin -w pa55wd\n"
    "\n"
    "  # Long options:\n"
    "  tarn-cli restore --user admin --password pa55wd --input config.json\n",
    restoreCmdJob,
};

std::string VersionFrom(std::string_view branch, std::string_view stamp, std::string_view commit) {
  std::string lower(branch);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("dev") || lower.starts_with("feature")) {
    return text::Sprintf("%s+%s.%s", VERSION, stamp, commit);
  }
  return std::string(VERSION);
}

std::string Version() {
  return VersionFrom(branch, stamp, commit);
}

namespace {

// Long names of the options given on the command line.
std::set<std::string, std::less<>>& givenOptions() {
  static std::set<std::string, std::less<>> given;
  return given;
}

void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A command-line error: what the parser says first (usage or hints), then
// "Error: " and the error's text; exit code 1.
struct UsageError {
  std::string hint;
  std::string text;
};

[[noreturn]] void failUsage(const UsageError& e) {
  writeOut(STDERR_FILENO, e.hint);
  writeOut(STDERR_FILENO, text::Sprintf("Error: %s\n", e.text));
  std::exit(1);
}

size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same =
          std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

UsageError unknownCommand(const cli::Node& node, const std::string& name) {
  std::string lowered(name);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string_view> suggestions;
  for (const cli::Node& c : node.children) {
    if (c.hidden) continue;
    if (distance(c.name, name) <= 2 || (!lowered.empty() && c.name.starts_with(lowered))) {
      suggestions.push_back(c.name);
    }
  }
  std::string hint;
  if (!suggestions.empty()) {
    hint = "Did you mean this?\n";
    for (std::string_view s : suggestions) hint += text::Sprintf("\t%s\n", s);
    hint += "\n";
  }
  hint += text::Sprintf("Run '%s --help' for usage.\n", node.Path());
  return {hint, text::Sprintf("unknown command %q for %q", name, node.Path())};
}

UsageError flagError(const cli::Node& node, std::string text) {
  return {cli::UsageText(node) + "\n", std::move(text)};
}

// What the parser collected for one command.
struct Parsed {
  std::map<std::string, std::string, std::less<>> values;  // options with values
  std::map<std::string, bool, std::less<>> flags;          // boolean options
  std::vector<std::string> positional;
};

// Checks the flags against the command and rewrites the forms the parser
// does not read the usual way: "-p=8443" becomes "--port=8443" and
// "--host=" an explicit empty value. Words after "--" are positional.
Result<std::vector<std::string>> normalise(const cli::Node& node, const std::vector<std::string>& args,
                                           std::vector<std::string>& positional) {
  std::vector<std::string> out;
  bool valueNext = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool last = i + 1 == args.size();
    if (valueNext) {
      out.push_back(a);
      valueNext = false;
      continue;
    }
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? eq : eq - 2);
      const cli::Flag* f = node.FindLong(name);
      if (f == nullptr) return NewPlain(text::Sprintf("unknown flag: --%s", name));
      if (eq == std::string::npos && f->takesValue()) {
        if (last) return NewPlain(text::Sprintf("flag needs an argument: %s", a));
        valueNext = true;
      }
      if (eq == a.size() - 1 && f->takesValue()) {
        out.push_back(text::Sprintf("--%s", name));
        out.emplace_back();
        continue;
      }
      out.push_back(a);
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.push_back(a);
      continue;
    }
    // A cluster of short flags ("-vp 8443", "-vp8443", "-v=false").
    std::string rewritten = "-";
    for (size_t k = 1; k < a.size(); ++k) {
      const cli::Flag* f = node.FindShort(a[k]);
      if (f == nullptr) return NewPlain(text::Sprintf("unknown shorthand flag: '%c' in %s", a[k], a));
      if (k + 1 < a.size() && a[k + 1] == '=') {
        if (rewritten.size() > 1) out.push_back(rewritten);
        rewritten.clear();
        out.push_back(text::Sprintf("--%s=%s", f->name, std::string_view(a).substr(k + 2)));
        break;
      }
      rewritten += a[k];
      if (f->takesValue()) {
        if (k + 1 < a.size()) {
          rewritten += std::string_view(a).substr(k + 1);
        } else if (last) {
          return NewPlain(text::Sprintf("flag needs an argument: '%c' in %s", a[k], a));
        } else {
          valueNext = true;
        }
        break;
      }
    }
    if (!rewritten.empty()) out.push_back(rewritten);
  }
  return out;
}

// Names the first unknown flag among the words the parser left over.
std::string unknownFlag(const cli::Node& node, const std::string& word) {
  if (word.starts_with("--")) {
    const std::string_view name = std::string_view(word).substr(0, word.find('='));
    return text::Sprintf("unknown flag: %s", name);
  }
  for (size_t k = 1; k < word.size() && word[k] != '='; ++k) {
    if (node.FindShort(word[k]) == nullptr) return text::Sprintf("unknown shorthand flag: '%c' in %s", word[k], word);
  }
  return text::Sprintf("unknown shorthand flag: '%c' in %s", word[1], word);
}

Parsed parseFlags(const cli::Node& node, const std::vector<std::string>& args) {
  Parsed parsed;
  std::vector<std::string> afterDashes;
  auto [words, err] = normalise(node, args, afterDashes);
  if (err) failUsage(flagError(node, err->Text()));

  CLI::App app{std::string(node.shortHelp), std::string(node.name)};
  app.allow_extras(true);
  app.set_help_flag();
  app.positionals_at_end(false);
  std::vector<std::pair<const cli::Flag*, CLI::Option*>> options;
  for (const cli::Flag* f : node.AllFlags()) {
    std::string names =
        f->shorthand != 0 ? text::Sprintf("-%c,--%s", f->shorthand, f->name) : text::Sprintf("--%s", f->name);
    CLI::Option* o = nullptr;
    if (f->takesValue()) {
      o = app.add_option(names, parsed.values[std::string(f->name)]);
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    } else {
      o = app.add_flag(names, parsed.flags[std::string(f->name)]);
    }
    options.emplace_back(f, o);
  }

  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    failUsage(flagError(node, e.what()));
  }
  for (const std::string& extra : app.remaining()) {
    if (extra.size() > 1 && extra[0] == '-') failUsage(flagError(node, unknownFlag(node, extra)));
    parsed.positional.push_back(extra);
  }
  parsed.positional.insert(parsed.positional.end(), afterDashes.begin(), afterDashes.end());

  auto& given = givenOptions();
  given.clear();
  for (const auto& [f, o] : options) {
    if (o->count() > 0) given.emplace(f->name);
  }
  for (auto it = parsed.values.begin(); it != parsed.values.end();) {
    it = given.contains(it->first) ? std::next(it) : parsed.values.erase(it);
  }
  return parsed;
}

// Fills CmdOptions and the per-command settings from the parsed options.
void applyOptions(const cli::Node& node, const Parsed& parsed) {
  CmdOptions = Options{};
  CmdOptions.APIHost = "localhost";
  CmdOptions.APIPort = 443;
  CmdOptions.Timeout = Duration(std::chrono::seconds(10));
  CmdOptions.Username = "admin";
  CmdOptions.MaxAnswerSize = kDefaultMaxAnswerSize;
  BackupOutput = std::string(defaultOutput);
  RestoreInput = std::string(defaultInput);

  auto value = [&](std::string_view name) -> const std::string* {
    const auto it = parsed.values.find(name);
    return it == parsed.values.end() ? nullptr : &it->second;
  };
  auto flag = [&](std::string_view name) {
    const auto it = parsed.flags.find(name);
    return it != parsed.flags.end() && OptionGiven(name) && it->second;
  };
  auto invalid = [&](std::string_view name, char shorthand, const std::string& v, std::string_view why) {
    const std::string flagName =
        shorthand != 0 ? text::Sprintf("-%c, --%s", shorthand, name) : text::Sprintf("--%s", name);
    failUsage(flagError(node, text::Sprintf("invalid argument %q for %q flag: %s", v, flagName, why)));
  };

  if (const auto* v = value("host")) CmdOptions.APIHost = *v;
  if (const auto* v = value("port")) {
    std::string_view t = *v;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int64_t port = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
      invalid("port", 'p', *v, ec == std::errc::result_out_of_range ? "value out of range" : "not a decimal integer");
    }
    CmdOptions.APIPort = port;
  }
  if (const auto* v = value("timeout")) {
    auto [timeout, err] = ParseDuration(*v);
    if (err) invalid("timeout", 0, *v, err->Text());
    CmdOptions.Timeout = timeout;
  }
  if (const auto* v = value("user")) CmdOptions.Username = *v;
  if (const auto* v = value("password")) CmdOptions.Password = *v;
  if (const auto* v = value("config")) CmdOptions.ConfigFile = *v;
  if (const auto* v = value("log")) CmdOptions.LogDestination = *v;
  if (const auto* v = value("output")) BackupOutput = *v;
  if (const auto* v = value("input")) RestoreInput = *v;
  if (const auto* v = value("max-answer-size")) {
    auto [size, err] = ParseSize(*v);
    if (err) invalid("max-answer-size", 0, *v, err->Text());
    CmdOptions.MaxAnswerSize = size;
  }
  if (const auto* v = value("passphrase-file")) CmdOptions.PassphraseFile = *v;
  if (const auto* v = value("key-file")) CmdOptions.KeyFile = *v;
  CmdOptions.Encrypt = flag("encrypt");
  CmdOptions.Gzip = flag("gzip");
  CmdOptions.Overwrite = flag("overwrite");
  CmdOptions.Verbose = flag("verbose");
  CmdOptions.Debug = flag("debug");
}

void printHelpTopic(const std::vector<std::string>& topic) {
  const cli::Node* n = &cli::Tree();
  for (const std::string& word : topic) {
    const cli::Node* c = n->Child(word);
    if (c == nullptr || c->hidden) {
      std::string list;
      for (const std::string& w : topic) list += (list.empty() ? "`" : " `") + w + "`";
      writeOut(STDOUT_FILENO, text::Sprintf("Unknown help topic [%s]\n", list));
      writeOut(STDOUT_FILENO, cli::UsageText(cli::Tree()));
      return;
    }
    n = c;
  }
  writeOut(STDOUT_FILENO, cli::HelpText(*n));
}

}  // namespace

bool OptionGiven(std::string_view name) {
  return givenOptions().contains(name);
}

void Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Execute(args);
}

void Execute(const std::vector<std::string>& args) {
  // Shell completion asks before anything else is set up.
  if (!args.empty() && args.front() == "__complete") {
    writeOut(STDOUT_FILENO, cli::Complete(std::vector<std::string>(args.begin() + 1, args.end())));
    return;
  }

  const cli::Selection selection = cli::Select(args);
  const cli::Node& node = *selection.node;
  const Parsed parsed = parseFlags(node, selection.rest);
  applyOptions(node, parsed);

  if (OptionGiven("help")) {
    writeOut(STDOUT_FILENO, cli::HelpText(node));
    return;
  }
  if (node.command != nullptr) {
    initConfig();
    node.command->Run(*node.command, parsed.positional);
    Log.Flush();
    return;
  }
  if (node.name == "help") {
    printHelpTopic(parsed.positional);
    return;
  }
  if (node.parent != nullptr && node.parent->name == "completion") {
    writeOut(STDOUT_FILENO, cli::CompletionScript(node.name));
    return;
  }
  // The root and "completion" only hold other commands.
  if (!parsed.positional.empty()) failUsage(unknownCommand(node, parsed.positional.front()));
  if (node.parent == nullptr && OptionGiven("version")) {
    writeOut(STDOUT_FILENO, text::Sprintf("tarn-cli version %s\n", Version()));
    return;
  }
  writeOut(STDOUT_FILENO, cli::HelpText(node));
}

}  // namespace tarn::cmd
