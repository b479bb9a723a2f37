// The root command: parsing the command line and dispatching to a command.
#include "cmd/root.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cmd/build_info.h"
#include "cmd/cli.h"
#include "cmd/commands.h"
#include "cmd/named_backups.h"
#include "cmd/settings.h"
#include "cmd/utils.h"
#include "core/http/request.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "core/types/size.h"

namespace tarn::cmd {

// The top of the command tree: its job is null, so it has no work of its own, and its help text is
// what a bare `tarn-cli` prints.
const Command rootCmd{
    "tarn-cli",
    "Quillon Command Line Interface",
    "The Quillon Command Line Interface to operate with a Quillon service\n"
    "\n"
    "Note: most of the options can be stored in a configuration file. The first file found is read:\n"
    "$XDG_CONFIG_HOME/tarn-cli/config (by default ~/.config/tarn-cli/config), then .rimu-cli in that\n"
    "folder, the home folder or the current folder, then .env in the same folders.\n"
    "All but .env use YAML. Example:\n"
    "\n"
    "  host: myhost\n"
    "  port: 8080\n"
    "  user: myadmin\n"
    "  debug: true\n",
    nullptr,
};

// Each command holds its name, a one-line summary, the text of its help and the job that
// runCommand ends in; the job's return value becomes the exit code of the process.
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
    "  # Compressed, then encrypted (passphrase from TARN_BACKUP_PASSPHRASE or asked):\n"
    "  tarn-cli backup -u admin -w pa55wd --encrypt -o config.json.gz.enc\n"
    "\n"
    "  # Long options:\n"
    "  tarn-cli backup --user admin --password pa55wd --output config.json\n",
    backupCmdJob,
};

// The modes this help describes are chosen in restoreMode of restore.cpp: --sync first, then
// --overwrite given either way, then the document's "overwrite".
const Command restoreCmd{
    "restore",
    "Restore a Quillon configuration",
    "Connect to a Quillon service and restore a backup document to it.\n"
    "The document's proxy, destinations, storages, default commander and tenants\n"
    "are added to what the service holds; the service's destinations, storages and\n"
    "tenants are deleted first with --overwrite (or, without the option, when the\n"
    "document says \"overwrite\": true). --sync touches only what differs, and\n"
    "--dry-run prints the requests instead of sending them.\n"
    "\n"
    "Examples:\n"
    "  tarn-cli restore -u admin -w pa55wd -i config.json\n"
    "  zcat config.json.gz | tarn-cli restore -u admin -w pa55wd\n"
    "  tarn-cli restore -u admin -w pa55wd config.json.gz.enc\n"
    "\n"
    "  # Long options:\n"
    "  tarn-cli restore --user admin --password pa55wd --input config.json\n",
    restoreCmdJob,
};

// The exit codes named here come from diffCmdJob; runCommand passes its value on unchanged.
const Command diffCmd{
    "diff",
    "Compare a backup with a Quillon service",
    "Compare a backup document with the configuration of a Quillon service.\n"
    "Lists, per part, what only the document has (+), what only the service has (-)\n"
    "and what differs (~, with the names of the fields that differ, never their values).\n"
    "A Braelgate 2.x server can be compared too.\n"
    "\n"
    "Exit codes: 0 no difference, 2 differences, 1 error.\n"
    "\n"
    "Examples:\n"
    "  tarn-cli diff -u admin -w pa55wd -i config.json\n"
    "  tarn-cli diff -u admin -w pa55wd -i config.json --output-format json\n",
    diffCmdJob,
};

const Command validateCmd{
    "validate",
    "Check a backup document without connecting",
    "Check a backup document offline: duplicate identifiers, more than one default\n"
    "storage, unknown destination types, invalid URLs and UUIDs, an empty document.\n"
    "Each problem is listed with its JSON path; the counts per part follow.\n"
    "\n"
    "Exit codes: 0 valid, 1 problems found or the document cannot be read.\n"
    "\n"
    "Examples:\n"
    "  tarn-cli validate -i config.json\n"
    "  zcat config.json.gz | tarn-cli validate\n",
    validateCmdJob,
};

const Command backupsCmd{
    "backups",
    "List the backups in a location",
    "List the backups that backup -o LOCATION/ wrote to a folder or a bucket\n"
    "prefix, newest first: name, date, size, and whether each is encrypted and\n"
    "partial. Other files of the location are not listed.\n"
    "\n"
    "Examples:\n"
    "  tarn-cli backups /var/backups/quillon/\n"
    "  tarn-cli backups s3://acme-backups/quillon/ --output-format json\n",
    backupsCmdJob,
};

// The branch is compared in lower case, so "Feature/x" or "develop" gives VERSION + "+" + stamp +
// "." + commit (stamp "s", commit "abc1" gives "VERSION+s.abc1"), and any other branch, "main"
// say, gives VERSION alone.
std::string VersionFrom(std::string_view branch, std::string_view stamp, std::string_view commit) {
  const std::string lower = ascii::ToLower(branch);
  if (lower.starts_with("dev") || lower.starts_with("feature")) {
    return text::Sprintf("%s+%s.%s", VERSION, stamp, commit);
  }
  return std::string(VERSION);
}

// The build's own branch, stamp and commit, as printed by --version.
std::string Version() {
  return VersionFrom(branch, stamp, commit);
}

namespace {

// Writes until all of `text` is out, retrying a write that a signal interrupted; any other
// failure, or a write of zero bytes, ends it without a report, so the output can stop short.
void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A command-line error: "Error: " and the error's text first, then a
// suggestion when there is one, then where to find the usage; exit code 1.
int failUsage(const cli::Node& node, std::string_view text, std::string_view suggestion = {}) {
  // `suggestion` is pasted in as it stands and must end in a newline, as similarCommands' lines
  // and "Did you mean --x?\n" do.
  writeOut(STDERR_FILENO, text::Sprintf("Error: %s\n%sRun '%s --help' for usage.\n", text, suggestion, node.Path()));
  return 1;
}

// Commands of `node` close to `name`, as "Did you mean this?" lines.
std::string similarCommands(const cli::Node& node, std::string_view name) {
  // Hidden commands are never offered as suggestions.
  std::vector<std::string_view> names;
  for (const cli::Node& c : node.children) {
    if (!c.hidden) names.push_back(c.name);
  }
  const auto similar = cli::Similar(name, names);
  // No close name gives an empty string, so failUsage adds no suggestion line.
  if (similar.empty()) return {};
  std::string out = "Did you mean this?\n";
  for (std::string_view s : similar) out += text::Sprintf("\t%s\n", s);
  return out;
}

int unknownCommand(const cli::Node& node, const std::string& name) {
  return failUsage(node, text::Sprintf("unknown command %q for %q", name, node.Path()), similarCommands(node, name));
}

// Walks the tree from the root, one word a level; an empty topic prints the root's help.
int printHelpTopic(const std::vector<std::string>& topic) {
  const cli::Node* n = &cli::Tree();
  for (const std::string& word : topic) {
    const cli::Node* c = n->Child(word);
    // A hidden node is treated as unknown, and the error names the last node reached, so its own
    // children are the suggestions.
    if (c == nullptr || c->hidden) {
      return failUsage(*n, text::Sprintf("unknown help topic %q", word), similarCommands(*n, word));
    }
    n = c;
  }
  writeOut(STDOUT_FILENO, cli::HelpText(*n));
  return 0;
}

// Resolves the settings of a runnable command and runs it.
int runCommand(const cli::Node& node, Options& options, const std::vector<std::string>& positional) {
  // Options that contradict each other end the run before any file is
  // read or anything is sent.
  if (const cli::Problem p = cli::CheckCombinations(node, options); !p.error.empty()) {
    // Checked before messages, settings files or the network are touched, so a contradiction costs
    // nothing.
    return failUsage(node, p.error, p.suggestion);
  }
  ConfigureMessages({.verbose = options.Verbose, .quiet = options.Quiet});
  http::SetAnswerLimit(options.MaxAnswerSize);
  // A settings failure goes straight to standard error with code 1, as the log may not be usable
  // yet.
  if (Err err = initConfig(options, node)) {
    writeOut(STDERR_FILENO, text::Sprintf("Error: %s\n", err->Text()));
    return 1;
  }
  // Set after initConfig, which receives the options to change, whereas the answer limit above is
  // taken from them before it.
  http::SetRetryBudget(options.RetryBudget);
  // A command that reads a document from a location reads the backup
  // --latest chooses there.
  if (node.FindLong("latest") != nullptr) {
    OrExit<std::string> chosen = ChooseBackup(options);
    if (!chosen) {
      // The log is flushed on this early return too, so messages written while choosing are not
      // lost.
      Log.Flush();
      return chosen.Code();
    }
    options.Input = *chosen;
  }
  // Whatever the job returns, the log is flushed before the code goes back to Execute.
  const int code = node.command->Run(*node.command, options, positional);
  Log.Flush();
  return code;
}

}  // namespace

// "--name" when the option was given on the command line, else the origin recorded in Origins,
// else an empty string.
std::string Options::Origin(std::string_view name) const {
  if (Given(name)) return "--" + std::string(name);
  const auto it = Origins.find(name);
  return it == Origins.end() ? std::string() : it->second;
}

// argv[0], the program's name, is left out of the words parsed.
int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Execute(args);
}

int Execute(const std::vector<std::string>& args) {
  // Shell completion asks before anything else is set up.
  if (!args.empty() && args.front() == "__complete") {
    writeOut(STDOUT_FILENO, cli::Complete(std::vector<std::string>(args.begin() + 1, args.end())));
    return 0;
  }

  Options options;
  const cli::Parsed parsed = cli::Parse(args, options);
  const cli::Node& node = *parsed.node;
  if (!parsed.error.empty()) {
    // A flag close to an unknown one is suggested in place of the parser's own suggestion.
    const std::string_view close =
        parsed.unknownFlag.empty() ? std::string_view() : cli::ClosestFlag(node, parsed.unknownFlag);
    return failUsage(node, parsed.error,
                     close.empty() ? parsed.suggestion : text::Sprintf("Did you mean --%s?\n", close));
  }

  // --help on any node prints its help instead of running it.
  if (options.Given("help")) {
    writeOut(STDOUT_FILENO, cli::HelpText(node));
    return 0;
  }
  if (node.command != nullptr) return runCommand(node, options, parsed.positional);
  if (node.name == "help") return printHelpTopic(parsed.positional);
  if (node.name == "__environment") {
    writeOut(STDOUT_FILENO, cli::EnvironmentManual());
    return 0;
  }
  // A child of "completion" prints the script its own name chooses.
  if (node.parent != nullptr && node.parent->name == "completion") {
    writeOut(STDOUT_FILENO, cli::CompletionScript(node.name));
    return 0;
  }
  // The root and "completion" only hold other commands.
  if (!parsed.positional.empty()) return unknownCommand(node, parsed.positional.front());
  // --version counts only on the root, the one node with no parent.
  if (node.parent == nullptr && options.Given("version")) {
    writeOut(STDOUT_FILENO, text::Sprintf("tarn-cli version %s\n", Version()));
    return 0;
  }
  // Anything else, such as "tarn-cli completion" alone, prints the node's help and succeeds.
  writeOut(STDOUT_FILENO, cli::HelpText(node));
  return 0;
}

}  // namespace tarn::cmd
