/*
 * Builds what a run prints when it ends: counts, sizes and times for the summary line, the shell
 * commands that finish or undo a restore, and the yes/no question asked before a destructive one.
 * MakeWayOut calls ReplayOptions, which quotes each value with ShellQuoted, and WayOut::Text lays
 * the results out. Confirm clears the progress line before it asks, so the question is not drawn
 * over it.
 */
#include "cmd/outcome.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "cmd/progress.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "core/types/url.h"

namespace tarn::cmd {

bool ShowSummary(const Options& options) {
  if (options.Quiet) return false;
  // isatty gives 1 only for a terminal, so a failing check counts as no terminal.
  return options.Verbose || ::isatty(STDERR_FILENO) == 1;
}

std::string Thousands(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before every digit whose distance from the end is a multiple of three: in
    // "3014" it goes before the 0, giving "3,014".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string DecimalSize(size_t bytes) {
  if (bytes < 1000) return text::Sprintf("%d B", bytes);
  static const char* const units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  // The 999.95 threshold stops one-decimal rounding from printing "1000.0": 999,960 bytes becomes
  // 999.96 kB, moves on, and prints "1.0 MB". TB is the largest unit.
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  return text::Sprintf("%.1f %s", value, units[unit]);
}

std::string ElapsedText(double seconds) {
  if (seconds < 60) return text::Sprintf("%.1f s", seconds);
  // Rounded to whole seconds first: 125.6 s becomes 126, printed as "2 min 06 s".
  const long s = std::lround(seconds);
  return text::Sprintf("%d min %02d s", s / 60, s % 60);
}

std::string ShellQuoted(std::string_view word) {
  // An empty word is not plain, so it is printed as '' and still reaches the command as one empty
  // argument.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Single quotes cannot be escaped inside single quotes, so the quote is closed, an escaped
      // quote added and the quote reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ReplayOptions(const Options& options) {
  std::string out;
  // An empty value adds the flag alone, as --tls does.
  auto add = [&out](std::string_view flag, std::string_view value) {
    out += ' ';
    out += flag;
    if (!value.empty()) {
      out += ' ';
      out += ShellQuoted(value);
    }
  };
  if (!options.ConfigFile.empty()) add("--config", options.ConfigFile);
  add("--host", options.APIHost);
  add("--port", std::to_string(options.APIPort));
  // --tls only where the port alone would not choose HTTPS.
  if (options.UseSSL && !UsesHTTPS(false, options.APIPort)) add("--tls", "");
  if (!options.CACert.empty()) add("--ca-cert", options.CACert);
  if (!options.ClientCert.empty()) add("--client-cert", options.ClientCert);
  if (!options.ClientKey.empty()) add("--client-key", options.ClientKey);
  add("--user", options.Username);
  if (options.TimeoutGiven) add("--timeout", options.Timeout.String());
  if (!options.KeyFile.empty()) add("--key-file", options.KeyFile);
  if (!options.PassphraseFile.empty()) add("--passphrase-file", options.PassphraseFile);
  if (!options.Parts.empty()) add("--parts", options.Parts);
  if (!options.Skip.empty()) add("--skip", options.Skip);
  return out;
}

WayOut MakeWayOut(const Options& options, const std::string& input, bool prune, const std::string& snapshot,
                  bool destructive) {
  WayOut w;
  const std::string connection = ReplayOptions(options);
  w.fromStandardInput = input.empty();
  // No input file means standard input, written as "-i -".
  w.finish = "tarn-cli restore --sync" + std::string(prune ? " --prune" : "") + connection + " -i " +
             (input.empty() ? std::string("-") : ShellQuoted(input));
  w.snapshot = snapshot;
  w.destructive = destructive;
  if (!snapshot.empty()) {
    // The snapshot is a plain document: no key, and every part it holds.
    Options plain = options;
    plain.KeyFile.clear();
    plain.PassphraseFile.clear();
    plain.Parts.clear();
    plain.Skip.clear();
    w.undo = "tarn-cli restore --overwrite" + ReplayOptions(plain) + " -i " + ShellQuoted(snapshot);
    // A key file from the environment or a configuration file would make
    // the plain snapshot refused: the command line sets it aside.
    if (!options.KeyFile.empty() && !options.Given("key-file")) w.undo += " --key-file ''";
    if (!options.PassphraseFile.empty() && !options.Given("passphrase-file")) w.undo += " --passphrase-file ''";
  }
  return w;
}

std::string WayOut::Text() const {
  std::string out;
  if (!snapshot.empty()) out += "Snapshot of the configuration before this restore: " + snapshot + "\n";
  out += "To finish the restore: " + finish;
  out += fromStandardInput ? "   (the same document on standard input)\n" : "\n";
  // Undo lines are printed only for a destructive restore; without a snapshot they say that
  // nothing can be put back.
  if (destructive) {
    if (!undo.empty()) {
      out += "To undo it:            " + undo + "\n";
    } else {
      out += "No snapshot was taken (--no-snapshot): what was deleted cannot be put back by tarn-cli.\n";
    }
  }
  return out;
}

bool CanAsk() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

bool Confirm(const std::string& summary) {
  ClearProgressLine();
  std::cerr << summary << "Proceed? [y/N] " << std::flush;
  std::string answer;
  // At end of input or on a read error the answer is no, and a line feed ends the question line.
  if (!std::getline(std::cin, answer)) {
    std::cerr << '\n';
    return false;
  }
  // Case and surrounding spaces are ignored, so " Yes " counts as yes.
  const std::string word = ascii::ToLower(ascii::TrimSpace(answer));
  return word == "y" || word == "yes";
}

}  // namespace tarn::cmd
