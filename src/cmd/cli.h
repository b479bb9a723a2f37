// The command tree as the parser, the help texts and the completion engine
// see it: commands with their flags. Internal to the cmd module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/root.h"

namespace tarn::cmd::cli {

enum class Kind { Bool, String, Int, Duration };

// One flag (option) of the command line.
struct Flag {
  std::string_view name;  // long form, without "--"
  char shorthand = 0;     // short form, 0 when none
  Kind kind = Kind::Bool;
  std::string_view defValue;  // the default as shown in help ("" or "false": not shown)
  std::string usage;          // help text
  bool files = false;         // the value is a file name (completion)
  bool hidden = false;        // accepted, but left out of help and completion
  bool takesValue() const { return kind != Kind::Bool; }
};

// One node of the command tree.
struct Node {
  std::string_view name;
  std::string_view use;  // usage form, e.g. "help [command]"
  std::string_view shortHelp;
  std::string_view longHelp;
  const Command* command = nullptr;  // backup and restore
  bool runnable = false;
  bool hidden = false;
  std::vector<Flag> local;  // besides -h/--help
  Flag help;                // -h/--help, "help for <name>"
  std::vector<Node> children;
  const Node* parent = nullptr;

  // "tarn-cli backup".
  std::string Path() const;
  // The flags inherited from the root (none for the root itself).
  const std::vector<Flag>& Inherited() const;
  // Every flag the command accepts: local, help and inherited.
  std::vector<const Flag*> AllFlags() const;
  // A child by name, or null.
  const Node* Child(std::string_view name) const;
  // Finds a flag of this command by long name or shorthand.
  const Flag* FindLong(std::string_view name) const;
  const Flag* FindShort(char c) const;
};

// The tree, built on first use (the --config help reads XDG_CONFIG_HOME).
const Node& Tree();
// The root's persistent flags, inherited by every command.
const std::vector<Flag>& PersistentFlags();

// The help of a command: its long (or short) text, then its usage.
std::string HelpText(const Node& node);
// The usage of a command: forms, sub-commands, flags.
std::string UsageText(const Node& node);

// Splits a command line into the command it selects and the remaining
// arguments (flags and positional arguments), the way the parser does:
// the first words that are not flags or flag values name the command.
struct Selection {
  const Node* node = nullptr;
  std::vector<std::string> rest;
};
Selection Select(const std::vector<std::string>& args);

// Shell completion: the candidates for the last word of `words` (the words
// after the program name), one "candidate\tdescription" per line, then a
// line ":0" (no file names) or ":1" (file names too).
std::string Complete(std::vector<std::string> words);
// The completion script of a shell ("bash", "zsh", "fish", "powershell").
std::string CompletionScript(std::string_view shell);

}  // namespace tarn::cmd::cli
