// The command line of tarn-cli: the command tree with its flags, declared
// once in cli.cpp, and the one parser that reads it. Help texts and shell
// completion are written from the same declarations. Internal to the cmd
// module.
//
// A new option is one line in cli.cpp: an Option(...) or Switch(...) in
// makePersistentFlags() (every command) or in a command's flag list, with a
// pointer to the field of `Options` its value goes to. A new command is
// a `Command` record (root.h) and one commandNode(...) line in makeTree().
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/root.h"

namespace tarn::cmd::cli {

enum class Kind { Bool, String, Int, Duration, Size };

// The field of `Options` a flag's value goes to. Flags without a target
// (help, version) only count as given.
using Target = std::variant<std::monostate, bool Options::*, std::string Options::*, int64_t Options::*,
                            uint64_t Options::*, Duration Options::*>;

// One flag (option) of the command line.
struct Flag {
  std::string_view name;  // long form, without "--"
  char shorthand = 0;     // short form, 0 when none
  Kind kind = Kind::Bool;
  std::string_view defValue;  // the default; shown in help unless "", "false" or "0"
  std::string usage;          // help text
  Target target;
  bool files = false;                        // the value is a file name (completion)
  bool hidden = false;                       // accepted, but left out of help and completion
  int64_t min = INT64_MIN, max = INT64_MAX;  // accepted range of an Int
  std::string_view rangeText;                // what the range means, for its error
  // Checks a String value before it is stored: empty when it is accepted,
  // else why not (the command line and the settings report it alike).
  std::string (*check)(std::string_view) = nullptr;
  // Where the value comes from when the flag is not given: an environment
  // variable, else the first of these configuration-file keys (lower case).
  std::string_view env;
  std::vector<std::string_view> keys;
  // The values completion offers; with `choice` OneOf or ListOf, the only
  // values accepted (ListOf: a comma-separated list of at least one).
  enum class Choice { Suggested, OneOf, ListOf };
  Choice choice = Choice::Suggested;
  std::vector<std::string_view> values;
  // Flags this one needs (given and true) and flags it cannot be given with.
  std::vector<std::string_view> needs;
  std::vector<std::string_view> excludes;
  bool takesValue() const { return kind != Kind::Bool; }

  // Refinements of a declaration: Option(...).Files(), .Hidden(), .Range(1, 65535, "a port number"), .Check(fn).
  Flag Files() &&;
  Flag Hidden() &&;
  Flag Range(int64_t lo, int64_t hi, std::string_view what) &&;
  // .Check(hostCheck): a String value the function refuses is an error.
  Flag Check(std::string (*fn)(std::string_view)) &&;
  // .Setting("RIMU_HOST", {"host", "messaging"}); env may be empty.
  Flag Setting(std::string_view envName, std::initializer_list<std::string_view> fileKeys) &&;
  // .Suggest({"stdout", "stderr"}): completion offers these, others are accepted too.
  Flag Suggest(std::vector<std::string_view> candidates) &&;
  // .OneOf({"text", "json"}): the value must be one of these.
  Flag OneOf(std::vector<std::string_view> candidates) &&;
  // .ListOf({"proxy", ...}): a comma-separated list of these, at least one.
  Flag ListOf(std::vector<std::string_view> candidates) &&;
  // .Needs("sync"): given (and true), this flag needs that one given and true.
  Flag Needs(std::string_view other) &&;
  // .Excludes("overwrite"): given (and true), this flag refuses that one given.
  Flag Excludes(std::string_view other) &&;
};

// Declares a flag that takes a value; its kind follows from the target
// (string, int64_t, Duration, uint64_t byte count), and
// `def` is parsed into the target before every parse.
Flag Option(std::string_view name, char shorthand, std::string Options::*target, std::string_view def,
            std::string usage);
Flag Option(std::string_view name, char shorthand, int64_t Options::*target, std::string_view def, std::string usage);
// A byte count: "1GiB", "512KiB", "1000".
Flag Option(std::string_view name, char shorthand, uint64_t Options::*target, std::string_view def, std::string usage);
Flag Option(std::string_view name, char shorthand, Duration Options::*target, std::string_view def, std::string usage);
// Declares a boolean flag, false unless given ("--x", "--x=true", "-x=false").
Flag Switch(std::string_view name, char shorthand, bool Options::*target, std::string usage);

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
  // A flag that one positional argument may give instead ("restore FILE"
  // for "restore -i FILE"); empty when positional arguments are ignored.
  std::string_view argFlag;
  // Its one positional argument names a file or a folder, with no flag of
  // its own ("backups LOCATION").
  bool argIsFile = false;
  Flag help;  // -h/--help, "help for <name>"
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

// The result of parsing a command line.
struct Parsed {
  const Node* node = nullptr;           // the command selected
  std::vector<std::string> positional;  // the words that are not flags
  std::string error;                    // a usage error; empty when the line parsed
  std::string unknownFlag;              // the long name of an unknown flag, without "--"
  std::string suggestion;               // "Did you mean ...?\n" for a value close to a known one, or empty
};
// Parses the command line (without the program name) into `options`:
// selects the command, sets every flag's field to its default and then to
// the value given, and records which flags were given. Stops at the first
// error.
Parsed Parse(const std::vector<std::string>& args, Options& options);
// The candidates close to `word` (edit distance at most 2, ignoring case,
// or starting with it), closest first.
std::vector<std::string_view> Similar(std::string_view word, const std::vector<std::string_view>& candidates);
// The visible flag of `node` closest to the unknown long name, or empty.
std::string_view ClosestFlag(const Node& node, std::string_view name);

// A usage error found after parsing: its text and a suggestion line
// ("Did you mean --sync?\n"), both empty when the options agree.
struct Problem {
  std::string error;
  std::string suggestion;
};
// Checks the flags given in `options` against each other: a flag that
// needs another (--prune needs --sync), flags that exclude each other
// (--sync and --overwrite), and a part selection that leaves nothing. Runs
// before any file is read or anything is sent.
Problem CheckCombinations(const Node& node, const Options& options);

// The environment variables of the settings (RIMU_HOST, ...), each with the
// option it stands for and its configuration-file keys, as man(7) text for
// the ENVIRONMENT section of the manual page.
std::string EnvironmentManual();

// Calls `fn` for every flag of the tree once.
void ForEachFlag(const std::function<void(const Flag&)>& fn);

// Stores a value in a flag's field of `options` as if it were given; the
// reason when it does not parse ("not a decimal integer") or is not among
// its choices, else empty.
std::string Store(const Flag& flag, std::string_view value, Options& options);
// The items of a comma-separated list, blanks around them removed, empty
// items left out.
std::vector<std::string_view> ListItems(std::string_view list);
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
