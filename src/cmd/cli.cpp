// The command tree, its help texts and the selection of a command.
#include "cmd/cli.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <set>
#include <type_traits>

#include "cmd/named_backups.h"
#include "cmd/parts.h"
#include "cmd/settings.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "core/types/size.h"
#include "core/types/url.h"

namespace tarn::cmd::cli {

namespace {

// Long help of the help node; HelpText prefers it to the short help and trims trailing newlines
// and spaces.
constexpr std::string_view kHelpLong =
    "Help provides help for any command in the application.\n"
    "Simply type tarn-cli help [path to command] for full details.";

constexpr std::string_view kCompletionLong =
    "Generate the autocompletion script for tarn-cli for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n";

// These shell texts become the long help of the completion subcommands built in makeTree.
constexpr std::string_view kBashLong =
    "Generate the autocompletion script for the bash shell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(tarn-cli completion bash)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "\ttarn-cli completion bash > ~/.local/share/bash-completion/completions/tarn-cli\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr std::string_view kZshLong =
    "Generate the autocompletion script for the zsh shell.\n"
    "\n"
    "If shell completion is not already enabled in your environment you will need\n"
    "to enable it. You can execute the following once:\n"
    "\n"
    "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(tarn-cli completion zsh)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "\ttarn-cli completion zsh > \"${fpath[1]}/_tarn-cli\"\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr std::string_view kFishLong =
    "Generate the autocompletion script for the fish shell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\ttarn-cli completion fish | source\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "\ttarn-cli completion fish > ~/.config/fish/completions/tarn-cli.fish\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

constexpr std::string_view kPowershellLong =
    "Generate the autocompletion script for powershell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\ttarn-cli completion powershell | Out-String | Invoke-Expression\n"
    "\n"
    "To load completions for every new session, add the output of the above command\n"
    "to your powershell profile.\n";

// Fills the fields every flag has; the &&-qualified modifiers below then refine the returned
// temporary in a chain. The default stays text until Parse stores it through store.
Flag declare(std::string_view name, char shorthand, Kind kind, Target target, std::string_view def, std::string usage) {
  Flag f;
  f.name = name;
  f.shorthand = shorthand;
  f.kind = kind;
  f.target = target;
  f.defValue = def;
  f.usage = std::move(usage);
  return f;
}

Node node(std::string_view name, std::string_view use, std::string_view shortHelp, std::string_view longHelp) {
  Node n;
  n.name = name;
  n.use = use;
  n.shortHelp = shortHelp;
  n.longHelp = longHelp;
  // Each node gets its own -h/--help switch with no target field, so set only records it as given.
  n.help = Switch("help", 'h', nullptr, text::Sprintf("help for %s", name));
  return n;
}

// A runnable command; its own flags go in `local`.
Node commandNode(const Command& command) {
  // Name and use both come from Command::Use; makeTree replaces `use` afterwards for commands that
  // take a FILE or LOCATION argument.
  Node n = node(command.Use, command.Use, command.Short, command.Long);
  n.command = &command;
  n.runnable = true;
  return n;
}

// --host takes a host name or an address, nothing that would change the
// URL around it (a path, a query, user information, a port).
std::string hostCheck(std::string_view value) {
  // An empty result tells store the host is acceptable; otherwise CheckHost's reason is returned
  // with a hint.
  Err e = CheckHost(value);
  return e ? e->Text() + "; give a host name or an IP address" : std::string();
}

std::vector<Flag> makePersistentFlags() {
  // Read when the persistent flags are first built; PersistentFlags keeps them, so the usage
  // reflects XDG_CONFIG_HOME as it was at that moment.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string configUsage = xdg != nullptr && *xdg != '\0'
                                ? text::Sprintf("config file (default is %s/tarn-cli/config)", xdg)
                                : std::string("config file (default is $HOME/.config/tarn-cli/config)");
  using O = Options;
  // Setting names a flag's environment variable and configuration-file keys; an empty variable
  // name, as for timeout, gives file keys only, and EnvironmentManual lists only flags with a
  // variable. Duration ranges are in nanoseconds, so a minimum of 1 rejects 0s.
  return {
      Option("host", 0, &O::APIHost, "localhost", "the hostname or IP address of the Quillon host")
          .Check(hostCheck)
          .Setting("RIMU_HOST", {"host", "messaging"}),
      Option("port", 'p', &O::APIPort, "443", "the port of the Quillon host to connect to")
          .Range(1, 65535, "a port number")
          .Setting("RIMU_PORT", {"port"}),
      Option("timeout", 0, &O::Timeout, "10s", "the timeout for the connection to the Quillon host")
          .Range(1, kMaxTimeout.Nanoseconds(), "must be above 0 and at most 24h")
          .Setting("", {"timeout"}),
      Option("user", 'u', &O::Username, "admin", "the username to connect with")
          .Setting("RIMU_USER", {"user", "username"}),
      Option("password", 'w', &O::Password, "", "the password to connect with").Setting("RIMU_PASSWORD", {"password"}),
      Switch("overwrite", 0, &O::Overwrite, "overwrite existing storages and tenants"),
      Option("config", 'c', &O::ConfigFile, "", std::move(configUsage)).Files(),
      Option("log", 0, &O::LogDestination, "", "where logs are written if given (by default, no log is generated)")
          .Files()
          .Suggest({"stdout", "stderr", "nil", "gcp", "stackdriver"}),
      Switch("debug", 0, &O::Debug, "forces logging at DEBUG level"),
      Switch("verbose", 'v', &O::Verbose, "runs verbosely if set"),
      Option("max-answer-size", 0, &O::MaxAnswerSize, "1GiB",
             "largest answer or backup accepted after decompression (units: KiB, MiB, GiB)")
          .Setting("RIMU_MAX_ANSWER_SIZE", {"max_answer_size"}),
      Switch("tls", 0, &O::UseSSL, "connect with HTTPS whatever the port (port 443 always does)")
          .Setting("RIMU_TLS", {"tls"}),
      Option("ca-cert", 0, &O::CACert, "", "PEM file of the certificate authorities to trust (default: system store)")
          .Files()
          .Setting("RIMU_CA_CERT", {"ca_cert"}),
      Option("client-cert", 0, &O::ClientCert, "", "PEM client certificate, for services that require one")
          .Files()
          .Setting("RIMU_CLIENT_CERT", {"client_cert"}),
      Option("client-key", 0, &O::ClientKey, "", "PEM private key of the client certificate")
          .Files()
          .Setting("RIMU_CLIENT_KEY", {"client_key"}),
      Option("jobs", 0, &O::Jobs, "8", "requests sent in parallel (1: one after another)")
          .Range(1, kMaxJobs, "a number of jobs")
          .Setting("RIMU_JOBS", {"jobs"}),
      Option("retry-budget", 0, &O::RetryBudget, "5m",
             "longest total wait between attempts of a run; then the entries left are not attempted (0: no bound)")
          .Range(0, kMaxTimeout.Nanoseconds(), "must be at least 0 and at most 24h")
          .Setting("RIMU_RETRY_BUDGET", {"retry_budget"}),
      Switch("quiet", 'q', &O::Quiet, "show no progress line, and no summary line on a terminal"),
      Option("s3-endpoint", 0, &O::S3Endpoint, "",
             "URL of the S3-compatible store of s3:// documents (default: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, "
             "else AWS itself)")
          .Setting("", {"s3_endpoint"}),
      Option("s3-region", 0, &O::S3Region, "", "region of s3:// documents (default: AWS_REGION, else us-east-1)")
          .Setting("", {"s3_region"}),
  };
}

// The part names, in restore order.
std::vector<std::string_view> partNames() {
  std::vector<std::string_view> names;
  // Order follows kAllParts, so the choices in errors and suggestions appear in restore order.
  for (Part p : kAllParts) names.push_back(PartName(p));
  return names;
}

// --parts and --skip, shared by the commands that work part by part.
Flag partsFlag() {
  // ListOf checks each comma-separated item against the part names; the empty default passes
  // because Parse stores defaults without the choice check.
  return Option("parts", 0, &Options::Parts, "",
                "comma-separated parts to work on: proxy, destinations, storages, tenants, commander (default: all)")
      .ListOf(partNames());
}
Flag skipFlag() {
  return Option("skip", 0, &Options::Skip, "", "comma-separated parts to leave out").ListOf(partNames());
}

// The flags of the commands that read a backup document.
Flag inputFlag() {
  // defaultInput applies when neither --input nor the positional FILE is given.
  return Option("input", 'i', &Options::Input, defaultInput, "where the backup is read from").Files();
}
Flag latestFlag() {
  return Switch("latest", 0, &Options::Latest,
                "read the newest complete backup of the host in the location the input names (a folder ending in /)");
}
Flag fromHostFlag() {
  // Needs makes CheckCombinations answer "--from-host needs --latest" when only --from-host is on.
  return Option("from-host", 0, &Options::FromHost, "",
                "with --latest, take the backups of this HOST or HOST-PORT instead of those of --host and --port")
      .Needs("latest");
}

Flag passphraseFileFlag() {
  return Option("passphrase-file", 0, &Options::PassphraseFile, "", "file whose first line is the backup passphrase")
      .Files()
      .Setting("TARN_BACKUP_PASSPHRASE_FILE", {"passphrase_file"});
}
Flag keyFileFlag() {
  return Option("key-file", 0, &Options::KeyFile, "", "file holding the 32-byte key of an encrypted backup")
      .Files()
      .Setting("TARN_BACKUP_KEY_FILE", {"key_file"});
}

void link(Node& n, const Node* parent) {
  // Children are sorted before recursing: sorting moves them, so parent pointers already set in
  // their own children would point at old slots.
  n.parent = parent;
  std::sort(n.children.begin(), n.children.end(), [](const Node& a, const Node& b) { return a.name < b.name; });
  for (Node& c : n.children) link(c, &n);
}

Node makeTree() {
  // The root's own flags are only toggle and version; the persistent flags reach it through
  // PersistentFlags and AllFlags, not through `local`.
  Node root = node("tarn-cli", "tarn-cli", rootCmd.Short, rootCmd.Long);
  root.local = {
      // Accepted for old scripts; nothing reads it, so help does not show it.
      Switch("toggle", 't', nullptr, "").Hidden(),
      Switch("version", 0, nullptr, "version for tarn-cli"),
  };

  Node backup = commandNode(backupCmd);
  // Excludes and Needs are not checked while words are read but afterwards, all together, by
  // CheckCombinations.
  backup.local = {
      Option("output", 'o', &Options::Output, defaultOutput, "where the backup will be written").Files(),
      Switch("encrypt", 0, &Options::Encrypt,
             "encrypt the backup (passphrase from TARN_BACKUP_PASSPHRASE, --passphrase-file or the terminal)")
          .Setting("TARN_BACKUP_ENCRYPT", {"encrypt"}),
      Switch("gzip", 0, &Options::Gzip,
             "compress the backup with gzip (also when the output name ends in .gz, or in .gz.enc with --encrypt)"),
      Switch("redact", 0, &Options::Redact,
             "replace every secret with [REDACTED], for sharing and review (restore refuses such a backup)"),
      passphraseFileFlag(),
      // A new backup is sealed with one key: naming two leaves one unused.
      keyFileFlag().Excludes("passphrase-file"),
      partsFlag(),
      skipFlag(),
      Switch("allow-partial", 0, &Options::AllowPartial,
             "replace the output file even when some parts could not be read"),
      Option("keep", 0, &Options::Keep, "0",
             "with -o FOLDER/, remove the host's older backups there beyond the N newest complete ones (0: none)")
          .Range(0, kMaxKeep, "the number of backups kept"),
      Option("keep-within", 0, &Options::KeepWithin, "",
             "with -o FOLDER/, remove the host's backups there older than this age (30d, 2w, 12h), "
             "always keeping the newest complete one")
          .Check(AgeProblem),
      Switch("dry-run", 0, &Options::DryRun,
             "with --keep or --keep-within, list what would be removed, remove nothing"),
  };
  root.children.push_back(std::move(backup));

  Node restore = commandNode(restoreCmd);
  // The use shows the argument, and argFlag lets positionalFlag store a single positional word as
  // --input.
  restore.use = "restore [FILE]";
  restore.argFlag = "input";
  // Here --exit-code needs --dry-run, --sync excludes --overwrite, --prune needs --sync and
  // --no-snapshot excludes --snapshot.
  restore.local = {
      inputFlag(),
      latestFlag(),
      fromHostFlag(),
      passphraseFileFlag(),
      keyFileFlag(),
      Switch("dry-run", 0, &Options::DryRun, "print the requests the restore would make, in order, and change nothing"),
      Switch("exit-code", 0, &Options::ExitCode, "with --dry-run, exit with code 2 when the plan is not empty")
          .Needs("dry-run"),
      Switch("sync", 0, &Options::Sync,
             "add what is missing, replace what changed, leave equal entries (and entries only on the service) alone")
          .Excludes("overwrite"),
      Switch("prune", 0, &Options::Prune, "with --sync, also delete the entries that only the service has")
          .Needs("sync"),
      Option("snapshot", 0, &Options::Snapshot, "",
             "file for the snapshot taken before a restore that deletes (default: a new file in "
             "$XDG_STATE_HOME/tarn-cli/snapshots)")
          .Files(),
      Switch("no-snapshot", 0, &Options::NoSnapshot, "take no snapshot before a restore that deletes")
          .Excludes("snapshot"),
      Switch("yes", 'y', &Options::AssumeYes,
             "on a terminal, do not ask before a restore that deletes (--overwrite, --sync --prune)")
          .Setting("RIMU_ASSUME_YES", {"yes"}),
      partsFlag(),
      skipFlag(),
  };
  root.children.push_back(std::move(restore));

  Node diff = commandNode(diffCmd);
  diff.use = "diff [FILE]";
  diff.argFlag = "input";
  diff.local = {
      inputFlag(),
      latestFlag(),
      fromHostFlag(),
      passphraseFileFlag(),
      keyFileFlag(),
      Option("output-format", 0, &Options::OutputFormat, "text", "text, or json for one JSON object")
          .OneOf({"text", "json"}),
      partsFlag(),
      skipFlag(),
  };
  root.children.push_back(std::move(diff));

  Node validate = commandNode(validateCmd);
  validate.use = "validate [FILE]";
  validate.argFlag = "input";
  validate.local = {
      inputFlag(), latestFlag(), fromHostFlag(), passphraseFileFlag(), keyFileFlag(), partsFlag(), skipFlag(),
  };
  root.children.push_back(std::move(validate));

  Node backups = commandNode(backupsCmd);
  backups.use = "backups LOCATION";
  // No argFlag is set, so the LOCATION word stays in the parsed positionals for the command
  // itself.
  backups.argIsFile = true;
  backups.local = {
      Option("output-format", 0, &Options::OutputFormat, "text", "text, or json for one JSON object")
          .OneOf({"text", "json"}),
  };
  root.children.push_back(std::move(backups));

  Node help = node("help", "help [command]", "Help about any command", kHelpLong);
  help.runnable = true;
  root.children.push_back(std::move(help));

  Node completion =
      node("completion", "completion", "Generate the autocompletion script for the specified shell", kCompletionLong);
  // The shells can be added in any order, since link sorts the children by name.
  struct Shell {
    std::string_view name, shortHelp, longHelp;
  };
  for (const Shell& s : {Shell{"bash", "Generate the autocompletion script for bash", kBashLong},
                         Shell{"fish", "Generate the autocompletion script for fish", kFishLong},
                         Shell{"powershell", "Generate the autocompletion script for powershell", kPowershellLong},
                         Shell{"zsh", "Generate the autocompletion script for zsh", kZshLong}}) {
    Node shell = node(s.name, s.name, s.shortHelp, s.longHelp);
    shell.runnable = true;
    completion.children.push_back(std::move(shell));
  }
  root.children.push_back(std::move(completion));

  Node complete = node("__complete", "__complete [command-line]", "Request shell completion choices", "");
  complete.runnable = true;
  // Hidden nodes are left out of Available Commands in the usage text but can still be selected by
  // name.
  complete.hidden = true;
  root.children.push_back(std::move(complete));

  // The manual page's ENVIRONMENT entries, written at build time from the
  // declarations above so that a new setting is documented there too.
  Node environment = node("__environment", "__environment", "Print the settings' variables for the manual page", "");
  environment.runnable = true;
  environment.hidden = true;
  root.children.push_back(std::move(environment));
  return root;
}

// Every flag of the tree once: the persistent ones, then each command's.
void forEachFlag(const Node& n, const std::function<void(const Flag&)>& fn) {
  // Persistent flags are visited only at the root, so each is seen once; the per-node help
  // switches are not visited.
  if (n.parent == nullptr) {
    for (const Flag& f : PersistentFlags()) fn(f);
  }
  for (const Flag& f : n.local) fn(f);
  for (const Node& c : n.children) forEachFlag(c, fn);
}

// "-p, --port" or "--timeout", as errors name a flag.
std::string flagName(const Flag& f) {
  // The port flag gives "-p, --port", the timeout flag "--timeout".
  return f.shorthand != 0 ? text::Sprintf("-%c, --%s", f.shorthand, f.name) : text::Sprintf("--%s", f.name);
}

// The texts of true the configuration reader takes, and their opposites.
bool parseBool(std::string_view v, bool& out) {
  // TextIsTrue decides the true forms; only the six false texts listed are accepted as false, so
  // "no" or "off" fail as not a boolean.
  if (TextIsTrue(v)) return out = true, true;
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == t) return out = false, true;
  }
  return false;
}

// Stores `value` in the flag's field of `o`; the reason when it does not
// parse.
std::string store(const Flag& f, std::string_view value, Options& o) {
  // The alternative the target holds picks the parser; a target holding no member pointer accepts
  // any value and stores nothing.
  return std::visit(
      [&](auto target) -> std::string {
        using P = decltype(target);
        if constexpr (std::is_same_v<P, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<P, bool Options::*>) {
          bool b = false;
          if (!parseBool(value, b)) return "not a boolean (true or false)";
          // A null member pointer (help, version, toggle) still has its value checked but stores
          // nothing.
          if (target != nullptr) o.*target = b;
          return {};
        } else if constexpr (std::is_same_v<P, std::string Options::*>) {
          if (f.check != nullptr) {
            if (std::string why = f.check(value); !why.empty()) return why;
          }
          o.*target = std::string(value);
          return {};
        } else if constexpr (std::is_same_v<P, uint64_t Options::*>) {
          auto [size, err] = ParseSize(value);
          if (err) return err->Text();
          o.*target = size;
          return {};
        } else if constexpr (std::is_same_v<P, int64_t Options::*>) {
          std::string_view t = value;
          // A leading plus is removed because from_chars rejects it: "+8443" stores 8443.
          if (!t.empty() && t.front() == '+') t.remove_prefix(1);
          int64_t n = 0;
          const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
          // Too many digits fail here, before the syntax check; "12x" stops early and "" reads
          // nothing, both failing as not a decimal integer. A value outside the flag's range names
          // the range, so --port 0 gives "a port number is from 1 to 65535".
          if (ec == std::errc::result_out_of_range) return "value out of range";
          if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return "not a decimal integer";
          if (n < f.min || n > f.max) return text::Sprintf("%s is from %d to %d", f.rangeText, f.min, f.max);
          o.*target = n;
          return {};
        } else {
          // The remaining alternative is a Duration field; its range is compared in nanoseconds
          // and only rangeText is returned, so --timeout 0s gives "must be above 0 and at most
          // 24h".
          auto [d, err] = ParseDuration(value);
          if (err) return err->Text();
          if (d.Nanoseconds() < f.min || d.Nanoseconds() > f.max) return std::string(f.rangeText);
          o.*target = d;
          return {};
        }
      },
      f.target);
}

// "a, b, c".
std::string listed(const std::vector<std::string_view>& names) {
  // Joins with a comma and a space: {"a", "b"} gives "a, b".
  std::string out;
  for (std::string_view n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// Why a value is not among the flag's choices (empty when it is, or when the
// choices are only suggestions); `suggestion` gets the closest choice to a
// word that is not one.
std::string choiceProblem(const Flag& f, std::string_view value, std::string& suggestion) {
  // Suggested values are never enforced.
  if (f.choice == Flag::Choice::Suggested) return {};
  // The closest match found by Similar, if any, becomes the suggestion; the message itself lists
  // every choice.
  auto unknown = [&](std::string_view word) {
    const auto close = Similar(word, f.values);
    if (!close.empty()) suggestion = text::Sprintf("Did you mean %s?\n", close.front());
    return text::Sprintf("%q is not one of %s", word, listed(f.values));
  };
  if (f.choice == Flag::Choice::OneOf) {
    // OneOf compares the whole value exactly, letter case included.
    return std::find(f.values.begin(), f.values.end(), value) == f.values.end() ? unknown(value) : std::string();
  }
  size_t named = 0;
  // Each list item is checked on its own, so "proxy,tenant" fails on "tenant"; ListItems drops
  // empty items, and a value with none left, such as " , ", is refused.
  for (std::string_view word : ListItems(value)) {
    if (std::find(f.values.begin(), f.values.end(), word) == f.values.end()) return unknown(word);
    ++named;
  }
  return named == 0
             ? text::Sprintf("no value in the list; give one or more of %s, separated by commas", listed(f.values))
             : std::string();
}

// Stores a value given on the command line or by a setting, checked
// against the flag's choices.
std::string storeChecked(const Flag& f, std::string_view value, Options& o, std::string& suggestion) {
  if (std::string why = choiceProblem(f, value, suggestion); !why.empty()) return why;
  // Choices are checked before the value is parsed, so a refused value leaves the field as it was.
  return store(f, value, o);
}

// Sets a flag from the command line and records it as given.
std::string set(const Flag& f, std::string_view value, Options& o, std::string& suggestion) {
  if (std::string why = storeChecked(f, value, o, suggestion); !why.empty()) {
    // For example: invalid argument "0" for "-p, --port" flag: a port number is from 1 to 65535.
    return text::Sprintf("invalid argument %q for %q flag: %s", value, flagName(f), why);
  }
  // A switch that only counts as given ("--help") counts when true.
  const auto* bare = std::get_if<bool Options::*>(&f.target);
  // A switch without a field is recorded in GivenFlags only when true, so --help=false or
  // --version=0 leave it unrecorded.
  if (bare != nullptr && *bare == nullptr && value != "true") {
    bool b = false;
    if (parseBool(value, b) && !b) return {};
  }
  // Every other flag is recorded whatever its value, so --overwrite=false still counts as given.
  o.GivenFlags.emplace(f.name);
  return {};
}

size_t distance(std::string_view a, std::string_view b) {
  // Case-insensitive edit distance kept in one row, with `diag` holding the previous row's value
  // to the left before it is overwritten; "prxy" against "proxy" gives 1, one insertion.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = ascii::ToLower(a[i - 1]) == ascii::ToLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Parses the flags and positional arguments of the selected command.
std::string parseWords(const Node& node, const std::vector<std::string>& args, Options& o, Parsed& parsed) {
  std::vector<std::string>& positional = parsed.positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool last = i + 1 == args.size();
    // After "--" every later word is positional, even one that starts with a dash.
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      // The name runs from after "--" to "=" or to the end; "--port=8443" gives "port" with the
      // value "8443".
      const std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? eq : eq - 2);
      const Flag* f = node.FindLong(name);
      if (f == nullptr) {
        parsed.unknownFlag = name;
        return text::Sprintf("unknown flag: --%s", name);
      }
      // A switch without "=" takes "true"; a flag that takes a value and has no "=" consumes the
      // next word, and fails when there is none.
      std::string_view value = "true";
      if (eq != std::string::npos) {
        value = std::string_view(a).substr(eq + 1);
      } else if (f->takesValue()) {
        if (last) return text::Sprintf("flag needs an argument: %s", a);
        value = args[++i];
      }
      if (std::string e = set(*f, value, o, parsed.suggestion); !e.empty()) return e;
      continue;
    }
    // A lone "-" or a word without a leading dash is positional.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    // A cluster of short flags ("-vp 8443", "-vp8443", "-v=false").
    for (size_t k = 1; k < a.size(); ++k) {
      // In "-vp 8443", v is a switch set to true and p, last in the word, takes the next word; in
      // "-vp8443" p takes the rest of the word; "-v=false" gives v the text after "=". Setting k
      // to the word's size ends the cluster once a value is taken.
      const Flag* f = node.FindShort(a[k]);
      if (f == nullptr) return text::Sprintf("unknown shorthand flag: '%c' in %s", a[k], a);
      std::string_view value = "true";
      if (k + 1 < a.size() && a[k + 1] == '=') {
        value = std::string_view(a).substr(k + 2);
        k = a.size();
      } else if (f->takesValue()) {
        if (k + 1 < a.size()) {
          value = std::string_view(a).substr(k + 1);
        } else if (last) {
          return text::Sprintf("flag needs an argument: '%c' in %s", a[k], a);
        } else {
          value = args[++i];
        }
        k = a.size();
      }
      if (std::string e = set(*f, value, o, parsed.suggestion); !e.empty()) return e;
    }
  }
  return {};
}

// "restore FILE": the one positional argument gives the node's argFlag.
std::string positionalFlag(const Node& node, std::vector<std::string>& positional, Options& o) {
  // Only nodes with an argFlag map a positional word; the others keep their positionals for the
  // command.
  if (node.argFlag.empty() || positional.empty()) return {};
  if (positional.size() > 1) {
    // More than one word is refused, naming the first two: "restore a b c" reports 3 arguments and
    // shows "a b ...".
    return text::Sprintf("%s takes one %s, %d arguments given: %s", node.Path(), "FILE", positional.size(),
                         positional[0] + " " + positional[1] + (positional.size() > 2 ? " ..." : ""));
  }
  const Flag* f = node.FindLong(node.argFlag);
  // Naming the document both ways is refused rather than letting one of them win.
  if (o.Given(node.argFlag)) {
    return text::Sprintf("the document is named twice, as the argument %q and with --%s; give one of them",
                         positional[0], f->name);
  }
  std::string suggestion;
  // set checks the word and records the flag as if --input had been given, and the positionals are
  // cleared so the command does not see the word again.
  std::string e = set(*f, positional[0], o, suggestion);
  positional.clear();
  return e;
}

}  // namespace

// The modifiers are &&-qualified: they change the temporary made by Option or Switch and return it
// by value, so declarations chain.
Flag Flag::Files() && {
  files = true;
  return std::move(*this);
}

Flag Flag::Hidden() && {
  hidden = true;
  return std::move(*this);
}

Flag Flag::Range(int64_t lo, int64_t hi, std::string_view what) && {
  min = lo;
  max = hi;
  rangeText = what;
  return std::move(*this);
}

std::vector<std::string_view> Similar(std::string_view word, const std::vector<std::string_view>& candidates) {
  // The lower-cased word is matched against candidates as written for prefixes; distance ignores
  // case anyway.
  const std::string lowered = ascii::ToLower(word);
  std::vector<std::pair<size_t, std::string_view>> close;
  for (std::string_view c : candidates) {
    // A name that starts with the word comes first.
    const size_t d = !lowered.empty() && c.starts_with(lowered) ? 0 : distance(c, word);
    // A prefix scores 0 and sorts first; any other candidate within two edits is kept. The stable
    // sort keeps the candidates' own order among equal scores, so "ten" against the part names
    // gives "tenants".
    if (d <= 2) close.emplace_back(d, c);
  }
  std::stable_sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> out;
  for (const auto& [d, c] : close) out.push_back(c);
  return out;
}

std::string_view ClosestFlag(const Node& node, std::string_view name) {
  std::vector<std::string_view> names;
  for (const Flag* f : node.AllFlags()) {
    // Hidden flags such as --toggle are never suggested.
    if (!f->hidden) names.push_back(f->name);
  }
  const auto similar = Similar(name, names);
  return similar.empty() ? std::string_view() : similar.front();
}

Flag Flag::Check(std::string (*fn)(std::string_view)) && {
  check = fn;
  return std::move(*this);
}

Flag Flag::Setting(std::string_view envName, std::initializer_list<std::string_view> fileKeys) && {
  env = envName;
  keys = fileKeys;
  return std::move(*this);
}

Flag Flag::Suggest(std::vector<std::string_view> candidates) && {
  choice = Choice::Suggested;
  values = std::move(candidates);
  return std::move(*this);
}

Flag Flag::OneOf(std::vector<std::string_view> candidates) && {
  choice = Choice::OneOf;
  values = std::move(candidates);
  return std::move(*this);
}

Flag Flag::ListOf(std::vector<std::string_view> candidates) && {
  choice = Choice::ListOf;
  values = std::move(candidates);
  return std::move(*this);
}

Flag Flag::Needs(std::string_view other) && {
  needs.push_back(other);
  return std::move(*this);
}

Flag Flag::Excludes(std::string_view other) && {
  excludes.push_back(other);
  return std::move(*this);
}

void ForEachFlag(const std::function<void(const Flag&)>& fn) {
  // Walks the built tree, the persistent flags first.
  forEachFlag(Tree(), fn);
}

std::string Store(const Flag& flag, std::string_view value, Options& options) {
  // For values from settings: checked like a command-line value but not recorded in GivenFlags,
  // and the suggestion is dropped.
  std::string suggestion;
  return storeChecked(flag, value, options, suggestion);
}

std::vector<std::string_view> ListItems(std::string_view list) {
  std::vector<std::string_view> items;
  // Items are trimmed and empty ones dropped: " proxy, ,tenants" gives "proxy" and "tenants".
  for (std::string_view word : ascii::Split(list, ',')) {
    word = ascii::TrimSpace(word);
    if (!word.empty()) items.push_back(word);
  }
  return items;
}

namespace {

// Whether the flag was given and, for a switch, set to true.
bool on(const Flag& f, const Options& o) {
  // A flag is on once given; a switch with a field must also hold true, while one without a field
  // is recorded only when true.
  if (!o.Given(f.name)) return false;
  const auto* b = std::get_if<bool Options::*>(&f.target);
  return b == nullptr || *b == nullptr || o.**b;
}

}  // namespace

Problem CheckCombinations(const Node& node, const Options& options) {
  for (const Flag* f : node.AllFlags()) {
    // A needed flag must be on, while an excluded one breaks the rule as soon as it is given; the
    // first broken rule found is returned.
    if (!on(*f, options)) continue;
    for (std::string_view other : f->needs) {
      const Flag* o = node.FindLong(other);
      if (o == nullptr || !on(*o, options)) return {text::Sprintf("--%s needs --%s", f->name, other), {}};
    }
    for (std::string_view other : f->excludes) {
      if (options.Given(other)) return {text::Sprintf("--%s and --%s cannot be used together", f->name, other), {}};
    }
  }
  // Commands with --parts also have their parts and skip lists checked together, reporting
  // ParseParts' own message.
  if (node.FindLong("parts") != nullptr) {
    if (auto [parts, err] = ParseParts(options.Parts, options.Skip); err) return {err->Text(), {}};
  }
  return {};
}

std::string EnvironmentManual() {
  // man(7) text: a backslash is written \e and a minus sign \-.
  auto roff = [](std::string_view s) {
    // Escapes backslashes and minus signs for roff, so "max-answer-size" becomes
    // "max\-answer\-size".
    std::string out;
    for (char c : s) {
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-') {
        out += "\\-";
      } else {
        out += c;
      }
    }
    return out;
  };
  std::set<std::string_view> seen;
  std::string out;
  ForEachFlag([&](const Flag& f) {
    // Several declarations share a variable, --passphrase-file and --key-file each appearing on
    // four commands, so each variable is written once; hidden flags and flags without a variable
    // are skipped.
    if (f.env.empty() || f.hidden || !seen.insert(f.env).second) return;
    out += text::Sprintf(".TP\n.B %s\n", f.env);
    // For RIMU_PORT this writes .TP, .B RIMU_PORT and "As \-\-port: ..." followed by its one key,
    // "port", so "key" stays singular.
    out += text::Sprintf("As \\-\\-%s: %s.", roff(f.name), roff(f.usage));
    if (!f.keys.empty()) {
      out += text::Sprintf(" Configuration-file key%s: %s.", f.keys.size() > 1 ? "s" : "", roff(listed(f.keys)));
    }
    out += '\n';
  });
  return out;
}

Flag Option(std::string_view name, char shorthand, std::string Options::*target, std::string_view def,
            std::string usage) {
  // The member pointer's type picks the overload and with it the Kind, which help uses for the
  // type word and for quoting the default; store dispatches on the pointer itself.
  return declare(name, shorthand, Kind::String, target, def, std::move(usage));
}

Flag Option(std::string_view name, char shorthand, int64_t Options::*target, std::string_view def, std::string usage) {
  return declare(name, shorthand, Kind::Int, target, def, std::move(usage));
}

Flag Option(std::string_view name, char shorthand, uint64_t Options::*target, std::string_view def, std::string usage) {
  return declare(name, shorthand, Kind::Size, target, def, std::move(usage));
}

Flag Option(std::string_view name, char shorthand, Duration Options::*target, std::string_view def, std::string usage) {
  return declare(name, shorthand, Kind::Duration, target, def, std::move(usage));
}

Flag Switch(std::string_view name, char shorthand, bool Options::*target, std::string usage) {
  // Switches default to "false", which flagUsages does not show.
  return declare(name, shorthand, Kind::Bool, target, "false", std::move(usage));
}

Parsed Parse(const std::vector<std::string>& args, Options& options) {
  const Node& root = Tree();
  // Every flag starts from its default, whichever command runs.
  options = Options{};
  // Every command's flags get their defaults, parsed like a setting but without the choice check;
  // the results are ignored, the defaults being fixed in the declarations. A flag declared on
  // several commands stores its default once per declaration.
  forEachFlag(root, [&](const Flag& f) { (void)store(f, f.defValue, options); });

  // Select picks the node from the leading command names; only the words left over are parsed as
  // that node's flags.
  Selection selection = Select(args);
  Parsed parsed;
  parsed.node = selection.node;
  parsed.error = parseWords(*selection.node, selection.rest, options, parsed);
  // The positional word is mapped only after all flags are read, so an --input that follows the
  // FILE word is still caught as a second name.
  if (parsed.error.empty()) parsed.error = positionalFlag(*selection.node, parsed.positional, options);
  return parsed;
}

namespace {

std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string_view typeName(Kind kind) {
  // Switches take no value, so no type word follows them in help.
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Int:
      return "int";
    case Kind::Duration:
      return "duration";
    case Kind::Size:
      return "size";
    case Kind::Bool:
      break;
  }
  return "";
}

// Flag lines in two aligned columns, sorted by long name.
std::string flagUsages(std::vector<const Flag*> flags) {
  // Sorted by long name, hidden flags removed, then the left column padded to the widest entry; a
  // flag without shorthand is indented six spaces to line up with "-p, ".
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  std::erase_if(flags, [](const Flag* f) { return f->hidden; });
  for (const Flag* f : flags) {
    std::string left =
        f->shorthand != 0 ? text::Sprintf("  -%c, --%s", f->shorthand, f->name) : text::Sprintf("      --%s", f->name);
    if (f->takesValue()) {
      left += ' ';
      left += typeName(f->kind);
    }
    std::string right = f->usage;
    // Defaults of "false", "0" or empty are not shown; strings are quoted, so timeout shows
    // (default 10s) and host (default "localhost").
    if (!f->defValue.empty() && f->defValue != "false" && f->defValue != "0") {
      right += f->kind == Kind::String ? text::Sprintf(" (default %q)", f->defValue)
                                       : text::Sprintf(" (default %s)", f->defValue);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += pad(left, width);
    out += "   ";
    out += right;
    out += '\n';
  }
  return out;
}

}  // namespace

const std::vector<Flag>& PersistentFlags() {
  // Built once on first use and kept for the process; AllFlags returns pointers into this vector.
  static const std::vector<Flag> flags = makePersistentFlags();
  return flags;
}

const Node& Tree() {
  // Built and linked once; Selection and Parsed hold pointers to its nodes.
  static const Node tree = [] {
    Node root = makeTree();
    link(root, nullptr);
    return root;
  }();
  return tree;
}

std::string Node::Path() const {
  // Names from the root down, such as "tarn-cli completion bash".
  return parent ? parent->Path() + " " + std::string(name) : std::string(name);
}

const std::vector<Flag>& Node::Inherited() const {
  static const std::vector<Flag> none;
  // Only non-root nodes inherit the persistent flags; the root owns them.
  return parent ? PersistentFlags() : none;
}

std::vector<const Flag*> Node::AllFlags() const {
  // The order matters for lookups: local flags, then help, then the persistent ones, and FindLong
  // and FindShort take the first match.
  std::vector<const Flag*> out;
  for (const Flag& f : local) out.push_back(&f);
  out.push_back(&help);
  // The root owns the persistent flags; the others inherit them.
  for (const Flag& f : PersistentFlags()) out.push_back(&f);
  return out;
}

const Node* Node::Child(std::string_view childName) const {
  for (const Node& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

const Flag* Node::FindLong(std::string_view flagName) const {
  for (const Flag* f : AllFlags()) {
    if (f->name == flagName) return f;
  }
  return nullptr;
}

const Flag* Node::FindShort(char c) const {
  for (const Flag* f : AllFlags()) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

std::string UsageText(const Node& n) {
  const std::string path = n.Path();
  std::vector<const Node*> visible;
  for (const Node& c : n.children) {
    if (!c.hidden) visible.push_back(&c);
  }
  std::string out = "Usage:";
  if (n.runnable) {
    // Runnable nodes show their use after the parent's path, such as "tarn-cli restore [FILE]
    // [flags]".
    out += "\n  " + (n.parent ? n.parent->Path() + " " : std::string()) + std::string(n.use) + " [flags]";
  }
  if (!visible.empty()) out += "\n  " + path + " [command]";
  if (!visible.empty()) {
    out += "\n\nAvailable Commands:";
    // The command column is at least 11 wide, and one more than the longest visible name.
    size_t width = 11;
    for (const Node* c : visible) width = std::max(width, c->name.size() + 1);
    for (const Node* c : visible) out += "\n  " + pad(c->name, width) + " " + std::string(c->shortHelp);
  }
  std::vector<const Flag*> local;
  for (const Flag& f : n.local) local.push_back(&f);
  local.push_back(&n.help);
  // At the root the persistent flags are listed as its own; elsewhere they follow under Global
  // Flags.
  if (!n.parent) {
    for (const Flag& f : PersistentFlags()) local.push_back(&f);
  }
  out += "\n\nFlags:\n" + flagUsages(local);
  if (n.parent) {
    std::vector<const Flag*> inherited;
    for (const Flag& f : PersistentFlags()) inherited.push_back(&f);
    out += "\nGlobal Flags:\n" + flagUsages(inherited);
  }
  if (!visible.empty()) out += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string HelpText(const Node& n) {
  // Long help is preferred; trailing newlines and spaces are trimmed before the blank line that
  // separates it from the usage.
  std::string_view text = n.longHelp.empty() ? n.shortHelp : n.longHelp;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::string out(text);
  if (!out.empty()) out += "\n\n";
  out += UsageText(n);
  return out;
}

Selection Select(const std::vector<std::string>& args) {
  const Node* n = &Tree();
  std::vector<std::string> rest;
  // Descent stops at the first word that is not a child name; every later non-flag word goes to
  // `rest`.
  bool descend = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // "--" and everything after it pass through unchanged, for parseWords to treat as
      // positional.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      // A flag that takes a value takes the next word unless it has "=";
      // unknown flags are assumed to take one, as the parser does.
      if (a.find('=') != std::string::npos) continue;
      // Flags are looked up on the node reached so far: in "tarn-cli --host h backup", --host
      // takes "h" and backup is still selected. A flag unknown there is assumed to take the next
      // word, as is a known one that takes a value; clusters such as "-vp" never take one here.
      bool takesNext = false;
      if (a.starts_with("--")) {
        const Flag* f = n->FindLong(std::string_view(a).substr(2));
        takesNext = f == nullptr || f->takesValue();
      } else if (a.size() == 2) {
        const Flag* f = n->FindShort(a[1]);
        takesNext = f == nullptr || f->takesValue();
      }
      if (takesNext && i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    if (descend) {
      if (const Node* c = n->Child(a)) {
        n = c;
        continue;
      }
      descend = false;
    }
    rest.push_back(a);
  }
  return Selection{n, std::move(rest)};
}

}  // namespace tarn::cmd::cli
