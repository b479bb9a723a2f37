// The command tree, its help texts and the selection of a command.
#include "cmd/cli.h"

#include <algorithm>
#include <cstdlib>

#include "core/text/format.h"

namespace tarn::cmd::cli {

namespace {

constexpr std::string_view kHelpLong =
    "Help provides help for any command in the application.\n"
    "Simply type tarn-cli help [path to command] for full details.";

constexpr std::string_view kCompletionLong =
    "Generate the autocompletion script for tarn-cli for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n";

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

Flag flag(std::string_view name, char shorthand, Kind kind, std::string_view defValue, std::string usage,
          bool files = false) {
  Flag f;
  f.name = name;
  f.shorthand = shorthand;
  f.kind = kind;
  f.defValue = defValue;
  f.usage = std::move(usage);
  f.files = files;
  return f;
}

Flag hidden(Flag f) {
  f.hidden = true;
  return f;
}

Node node(std::string_view name, std::string_view use, std::string_view shortHelp, std::string_view longHelp) {
  Node n;
  n.name = name;
  n.use = use;
  n.shortHelp = shortHelp;
  n.longHelp = longHelp;
  n.help = flag("help", 'h', Kind::Bool, "false", text::Sprintf("help for %s", name));
  return n;
}

std::vector<Flag> makePersistentFlags() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string configUsage = xdg != nullptr && *xdg != '\0'
                                ? text::Sprintf("config file (default is %s/tarn-cli/config)", xdg)
                                : std::string("config file (default is $HOME/.config/tarn-cli/config)");
  return {
      flag("host", 0, Kind::String, "localhost", "the hostname or IP address of the Quillon host"),
      flag("port", 'p', Kind::Int, "443", "the port of the Quillon host to connect to"),
      flag("timeout", 0, Kind::Duration, "10s", "the timeout for the connection to the Quillon host"),
      flag("user", 'u', Kind::String, "admin", "the username to connect with"),
      flag("password", 'w', Kind::String, "", "the password to connect with"),
      flag("overwrite", 0, Kind::Bool, "false", "overwrite existing storages and tenants"),
      flag("config", 'c', Kind::String, "", std::move(configUsage), true),
      flag("log", 0, Kind::String, "", "where logs are written if given (by default, no log is generated)", true),
      flag("debug", 0, Kind::Bool, "false", "forces logging at DEBUG level"),
      flag("verbose", 'v', Kind::Bool, "false", "runs verbosely if set"),
      flag("max-answer-size", 0, Kind::String, "1GiB",
           "largest answer or backup accepted after decompression (units: KiB, MiB, GiB)"),
  };
}

void link(Node& n, const Node* parent) {
  n.parent = parent;
  for (Node& c : n.children) link(c, &n);
}

Node makeTree() {
  Node root = node("tarn-cli", "tarn-cli", rootCmd.Short, rootCmd.Long);
  root.local = {
      // Accepted for old scripts; nothing reads it, so help does not show it.
      hidden(flag("toggle", 't', Kind::Bool, "false", "")),
      flag("version", 0, Kind::Bool, "false", "version for tarn-cli"),
  };

  Node backup = node("backup", "backup", backupCmd.Short, backupCmd.Long);
  backup.command = &backupCmd;
  backup.runnable = true;
  backup.local = {
      flag("output", 'o', Kind::String, defaultOutput, "where the backup will be written", true),
      flag("encrypt", 0, Kind::Bool, "false",
           "encrypt the backup (passphrase from TARN_BACKUP_PASSPHRASE, --passphrase-file or the terminal)"),
      flag("gzip", 0, Kind::Bool, "false", "compress the backup with gzip (also when the output name ends in .gz)"),
      flag("passphrase-file", 0, Kind::String, "", "file whose first line is the backup passphrase", true),
      flag("key-file", 0, Kind::String, "", "file holding the 32-byte key of an encrypted backup", true),
  };

  Node restore = node("restore", "restore", restoreCmd.Short, restoreCmd.Long);
  restore.command = &restoreCmd;
  restore.runnable = true;
  restore.local = {
      flag("input", 'i', Kind::String, defaultInput, "where the backup is read from", true),
      flag("passphrase-file", 0, Kind::String, "", "file whose first line is the backup passphrase", true),
      flag("key-file", 0, Kind::String, "", "file holding the 32-byte key of an encrypted backup", true),
  };

  Node help = node("help", "help [command]", "Help about any command", kHelpLong);
  help.runnable = true;

  Node completion =
      node("completion", "completion", "Generate the autocompletion script for the specified shell", kCompletionLong);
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

  Node complete = node("__complete", "__complete [command-line]", "Request shell completion choices", "");
  complete.runnable = true;
  complete.hidden = true;

  root.children = {std::move(backup), std::move(completion), std::move(help), std::move(restore), std::move(complete)};
  return root;
}

std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string_view typeName(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Int:
      return "int";
    case Kind::Duration:
      return "duration";
    case Kind::Bool:
      break;
  }
  return "";
}

// Flag lines in two aligned columns, sorted by long name.
std::string flagUsages(std::vector<const Flag*> flags) {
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
  static const std::vector<Flag> flags = makePersistentFlags();
  return flags;
}

const Node& Tree() {
  static const Node tree = [] {
    Node root = makeTree();
    link(root, nullptr);
    return root;
  }();
  return tree;
}

std::string Node::Path() const {
  return parent ? parent->Path() + " " + std::string(name) : std::string(name);
}

const std::vector<Flag>& Node::Inherited() const {
  static const std::vector<Flag> none;
  return parent ? PersistentFlags() : none;
}

std::vector<const Flag*> Node::AllFlags() const {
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
    out += "\n  " + (n.parent ? n.parent->Path() + " " : std::string()) + std::string(n.use) + " [flags]";
  }
  if (!visible.empty()) out += "\n  " + path + " [command]";
  if (!visible.empty()) {
    out += "\n\nAvailable Commands:";
    size_t width = 11;
    for (const Node* c : visible) width = std::max(width, c->name.size() + 1);
    for (const Node* c : visible) out += "\n  " + pad(c->name, width) + " " + std::string(c->shortHelp);
  }
  std::vector<const Flag*> local;
  for (const Flag& f : n.local) local.push_back(&f);
  local.push_back(&n.help);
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
  bool descend = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      // A flag that takes a value takes the next word unless it has "=";
      // unknown flags are assumed to take one, as the parser does.
      if (a.find('=') != std::string::npos) continue;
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
