// Shell completion: the scripts ask the program itself ("tarn-cli
// __complete <words>") for the candidates, so commands and flags are never
// listed twice.
#include <algorithm>

#include "cmd/cli.h"
#include "core/text/format.h"

namespace tarn::cmd::cli {

namespace {

// Every answer from Complete ends with one of these directive lines. Each script treats a line
// starting with ":" as the directive rather than a candidate, and ":1" makes it add the shell's
// own file-name completions.
constexpr std::string_view kNoFiles = ":0\n";
constexpr std::string_view kFiles = ":1\n";

// The program gets the words up to the cursor and returns every candidate for the current word.
// The script keeps the name before the tab only, and only when it starts with the current word.
constexpr std::string_view kBashScript = R"SCRIPT(# bash completion for tarn-cli
_tarn_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD}")
    # "--flag=value" is split at "=" by bash; complete the value alone.
    [[ $cur == "=" ]] && cur=""
    local out
    out=$("${COMP_WORDS[0]}" __complete "${words[@]}" 2>/dev/null) || return 0
    COMPREPLY=()
    local line directive=0
    while IFS= read -r line; do
        if [[ $line == :* ]]; then
            directive=${line#:}
            continue
        fi
        line=${line%%$'\t'*}
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$line")
    done <<< "$out"
    if [[ $directive == 1 ]]; then
        local file
        while IFS= read -r file; do
            [[ -n $file ]] && COMPREPLY+=("$file")
        done < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
    fi
    return 0
}
complete -F _tarn_cli tarn-cli
)SCRIPT";

// _describe reads "name:description" pairs, so colons inside a name are escaped. The funcstack
// test lets the same text work both when autoloaded as a completion function and when sourced.
constexpr std::string_view kZshScript = R"SCRIPT(#compdef tarn-cli
# zsh completion for tarn-cli
_tarn-cli() {
    local -a lines candidates
    local out line name desc directive=0
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    for line in "${lines[@]}"; do
        if [[ $line == :* ]]; then
            directive=${line#:}
            continue
        fi
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        candidates+=("${name//:/\\:}:${desc}")
    done
    local ret=1
    if (( ${#candidates} )); then
        _describe -t tarn-cli 'tarn-cli' candidates && ret=0
    fi
    if [[ $directive == 1 ]]; then
        # "--input=con": the file name is what follows "=".
        [[ $PREFIX == -*=* ]] && compset -P '*='
        _files && ret=0
    fi
    return ret
}
if [[ $funcstack[1] == _tarn-cli ]]; then
    _tarn-cli "$@"
else
    compdef _tarn-cli tarn-cli
fi
)SCRIPT";

// The current token is passed as the last word even when empty, so the program always knows which
// word is being completed. The -f flag turns off fish's own file completion; files come only
// through directive 1.
constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for tarn-cli
function __tarn_cli_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    set -l directive 0
    for line in $out
        if string match -q -- ':*' $line
            set directive (string sub -s 2 -- $line)
        else if test -n "$line"
            echo $line
        end
    end
    if test "$directive" = 1
        # "--input=con": the file name is what follows "=".
        set -l prefix (string match -r -- '^-[^=]*=' $current; or echo '')
        set -l path (string replace -r -- '^-[^=]*=' '' $current)
        for candidate in (__fish_complete_path "$path")
            echo $prefix$candidate
        end
    end
end
complete -c tarn-cli -f -a '(__tarn_cli_complete)'
)SCRIPT";

// An empty description is replaced by the name, so each CompletionResult gets a non-empty tooltip.
// Candidates are matched with -like against the word being completed.
constexpr std::string_view kPowershellScript = R"SCRIPT(# powershell completion for tarn-cli
Register-ArgumentCompleter -Native -CommandName 'tarn-cli', 'tarn-cli.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    # The words up to the cursor; what follows it plays no part.
    $elements = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        ForEach-Object { $_.ToString() })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    # The cursor after a blank completes a new, empty word; an empty
    # argument does not survive every PowerShell version, '""' does.
    if ($wordToComplete -eq '') { $words += '""' }
    $out = @(& $program __complete @words 2>$null)
    $directive = '0'
    foreach ($line in $out) {
        if ($line.StartsWith(':')) { $directive = $line.Substring(1); continue }
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        if ($name -like "$wordToComplete*") {
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
        }
    }
    if ($directive -eq '1') {
        Get-ChildItem -Path "$wordToComplete*" -ErrorAction SilentlyContinue | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ProviderItem', $_.Name)
        }
    }
}
)SCRIPT";

// Returns true only for a flag word with no "=" attached whose flag takes a value. Its value is
// then the next word. A one-character word such as "-" never matches.
bool isValueFlagWord(const Node& node, std::string_view word, const Flag*& flag) {
  flag = nullptr;
  if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string_view::npos) return false;
  if (word.starts_with("--")) {
    flag = node.FindLong(word.substr(2));
  } else {
    // The last letter of a cluster such as "-vp" takes the value.
    flag = node.FindShort(word.back());
  }
  // `flag` can be set while the result is false: it is then a known flag that takes no value.
  return flag != nullptr && flag->takesValue();
}

// The values of `flag` that complete `current`, each written after
// `prefix` ("--parts=" when the shell keeps the flag and its value in one
// word). A list completes its last item: "tenants,st" gives
// "tenants,storages", and names already in the list are not offered again.
std::string valueCandidates(const Flag& flag, std::string_view current = {}, std::string_view prefix = {}) {
  // `head` collects the prefix plus the finished list items. For "a,b," the comma is at 3, so head
  // is "a,b,", last is "" and named holds "a" and "b", leaving the other values to offer.
  std::string head(prefix);
  std::string_view last = current;
  std::vector<std::string_view> named;
  if (flag.choice == Flag::Choice::ListOf) {
    const size_t comma = current.rfind(',');
    if (comma != std::string_view::npos) {
      head += current.substr(0, comma + 1);
      last = current.substr(comma + 1);
      named = ListItems(current.substr(0, comma));
    }
  }
  std::string out;
  for (std::string_view v : flag.values) {
    if (!v.starts_with(last) || std::find(named.begin(), named.end(), v) != named.end()) continue;
    // The flag's name is sent as the description after the tab.
    out += text::Sprintf("%s%s\t%s\n", head, v, flag.name);
  }
  out += flag.files ? kFiles : kNoFiles;
  return out;
}

// Whether one of the words names the flag `name` ("-i", "--input=x").
bool namesFlag(const Node& node, const std::vector<std::string>& rest, std::string_view name) {
  for (const std::string& w : rest) {
    // The word is cut at "=", so "--input=x" is looked up as "--input". A short cluster such as
    // "-vi" is looked up by its last letter.
    const std::string_view word = std::string_view(w).substr(0, w.find('='));
    const Flag* f = nullptr;
    if (word.starts_with("--")) {
      f = node.FindLong(word.substr(2));
    } else if (word.size() >= 2 && word[0] == '-') {
      f = node.FindShort(word.back());
    }
    if (f != nullptr && f->name == name) return true;
  }
  return false;
}

// Whether the words after the command (flags and their values left out)
// hold a positional argument already.
bool hasPositional(const Node& node, const std::vector<std::string>& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    // Every word after "--" is positional: {"--"} gives false, {"--", "x"} gives true.
    if (w == "--") return i + 1 < rest.size();
    const Flag* f = nullptr;
    // A value flag also consumes the following word, so in "-i f.json" the value "f.json" is not
    // counted as positional.
    if (isValueFlagWord(node, w, f)) {
      ++i;
      continue;
    }
    // Empty words and flags that take no value are not positional.
    if (!w.empty() && w[0] != '-') return true;
  }
  return false;
}

}  // namespace

std::string Complete(std::vector<std::string> words) {
  // No words at all means the first word is being completed, and it is empty.
  if (words.empty()) words.emplace_back();
  std::string current = words.back();
  // The PowerShell script sends '""' for an empty word, so it is turned back into one here.
  if (current == "\"\"") current.clear();
  words.pop_back();

  // The command the words before the current one select, as the parser
  // would, and the word just before the current one.
  const Selection selection = Select(words);
  const Node& node = *selection.node;

  // "--flag=" split by the shell: the value of that flag is completed.
  if (!words.empty() && words.back() == "=" && words.size() >= 2) {
    const Flag* f = nullptr;
    if (isValueFlagWord(node, words[words.size() - 2], f)) return valueCandidates(*f, current);
  }
  // With the cursor just after "=", the current word is "=" itself, so every value is offered
  // without a prefix.
  if (current == "=" && !words.empty()) {
    const Flag* f = nullptr;
    if (isValueFlagWord(node, words.back(), f)) return valueCandidates(*f);
  }
  if (!words.empty()) {
    const Flag* f = nullptr;
    // The flag and its value are separate words, as in "--parts ten" or "-p ten".
    if (isValueFlagWord(node, words.back(), f)) return valueCandidates(*f, current);
  }
  // "--parts=tenants,st" in one word (zsh, fish): the value after "=".
  if (const size_t eq = current.find('='); current.starts_with("--") && eq != std::string::npos) {
    const Flag* f = nullptr;
    if (isValueFlagWord(node, current.substr(0, eq), f)) {
      // The candidates keep "--parts=" in front, because the shell replaces the whole word.
      return valueCandidates(*f, std::string_view(current).substr(eq + 1), std::string_view(current).substr(0, eq + 1));
    }
  }

  std::string out;
  // Long forms come first, sorted by name. Short forms follow unless the word starts with "--".
  // For "-", both "--input" and "-i" match; for "--i", only long forms can.
  if (current.starts_with("-")) {
    std::vector<const Flag*> flags = node.AllFlags();
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    const bool longOnly = current.starts_with("--");
    std::erase_if(flags, [](const Flag* f) { return f->hidden; });
    for (const Flag* f : flags) {
      const std::string longForm = text::Sprintf("--%s", f->name);
      if (longForm.starts_with(current)) out += text::Sprintf("%s\t%s\n", longForm, f->usage);
    }
    if (!longOnly) {
      for (const Flag* f : flags) {
        // A shorthand of 0 means the flag has no short form.
        if (f->shorthand == 0) continue;
        const std::string shortForm = text::Sprintf("-%c", f->shorthand);
        if (shortForm.starts_with(current)) out += text::Sprintf("%s\t%s\n", shortForm, f->usage);
      }
    }
    // File names are never offered while a flag name is being completed.
    out += kNoFiles;
    return out;
  }

  // Sub-commands, when the command holds any and no other word was given.
  const Node* listed = nullptr;
  // This is worked out before the help case, because the file directive below also depends on it.
  const bool positional = hasPositional(node, selection.rest);
  // This branch is for the help command directly under the top-level command. Each word that names
  // a child moves one level down, and words naming no child are passed over. For "help backup" the
  // topic becomes the child named "backup", and its own children are listed.
  if (node.name == "help" && node.parent != nullptr && node.parent->parent == nullptr) {
    // "help backup": the topics are the commands.
    const Node* topic = node.parent;
    for (const std::string& w : selection.rest) {
      if (const Node* c = topic->Child(w)) topic = c;
    }
    listed = topic;
  } else if (!node.children.empty() && !positional) {
    listed = &node;
  }
  if (listed != nullptr) {
    for (const Node& c : listed->children) {
      // Hidden commands are never offered.
      if (c.hidden || !c.name.starts_with(current)) continue;
      out += text::Sprintf("%s\t%s\n", c.name, c.shortHelp);
    }
  }
  // "restore FILE", "backups LOCATION": the one positional argument names
  // a file.
  const bool file =
      !positional && (node.argIsFile || (!node.argFlag.empty() && !namesFlag(node, selection.rest, node.argFlag)));
  out += file ? kFiles : kNoFiles;
  return out;
}

std::string CompletionScript(std::string_view shell) {
  // Any other shell name gives an empty script.
  if (shell == "bash") return std::string(kBashScript);
  if (shell == "zsh") return std::string(kZshScript);
  if (shell == "fish") return std::string(kFishScript);
  if (shell == "powershell") return std::string(kPowershellScript);
  return {};
}

}  // namespace tarn::cmd::cli
