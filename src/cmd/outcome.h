// What a run tells the operator at its end: the one summary line of a
// successful run, the way out of a failed or interrupted restore (the
// commands that finish or undo it), and the question asked before a
// restore that destroys.
//
// Thread-safety: main thread only, except WayOutText(), which gives a text
// that a signal handler may write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/root.h"

namespace tarn::cmd {

// Whether a successful run ends with its summary line: on a terminal
// (standard error is one) or with --verbose, never with --quiet.
bool ShowSummary(const Options& options);

// 3014 -> "3,014".
std::string Thousands(size_t n);
// A size in decimal units: "812 B", "4.6 kB", "4.6 MB", "1.2 GB".
std::string DecimalSize(size_t bytes);
// "0.9 s", "3.2 s", "1 min 05 s".
std::string ElapsedText(double seconds);

// A word as a POSIX shell reads it back: unchanged when it is made of
// plain characters, else in single quotes.
std::string ShellQuoted(std::string_view word);

// The options a later run needs to reach the same service the same way
// and read the same document: host, port, TLS files, user, time-out,
// configuration file, key files and part selection; never the password.
std::string ReplayOptions(const Options& options);

// The commands that finish and undo a restore.
struct WayOut {
  std::string finish;    // "tarn-cli restore --sync ... -i FILE"
  std::string undo;      // "tarn-cli restore --overwrite ... -i SNAPSHOT", empty when no snapshot
  std::string snapshot;  // the snapshot's path, empty when none was taken
  bool destructive = false;
  bool fromStandardInput = false;

  // The lines printed after an interrupted or failed restore, each ending
  // in a line feed.
  std::string Text() const;
};

// The way out of a restore of `input` (empty: standard input) whose end
// state a sync reaches (with `prune` when it was to delete what the
// document lacks).
WayOut MakeWayOut(const Options& options, const std::string& input, bool prune, const std::string& snapshot,
                  bool destructive);

// Asks "Proceed? [y/N]" on standard error after `summary` and reads the
// answer from standard input; true only for "y" or "yes".
bool Confirm(const std::string& summary);
// Whether a question can be asked: standard input and standard error are
// terminals.
bool CanAsk();

}  // namespace tarn::cmd
