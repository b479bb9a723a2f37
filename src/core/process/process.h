// Runs an external program to its end with its standard output and standard
// error collected whole. Both streams are drained together, so a program
// that writes much to one of them never stalls on a full pipe. Standard
// input reads from /dev/null, or from a given text fed alongside.
//
// A run that exceeds its time-out is killed (with every process of its
// group) and counts as failed. The child is always reaped: no path out of
// Run leaves a process behind.
//
// Thread-safety: Run may be called from several threads at once.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/types/duration.h"

namespace tarn::process {

// Where a run failed.
enum class Failure {
  None,        // the program ran and exited with status 0
  StdoutPipe,  // the standard output pipe could not be made
  StderrPipe,  // the standard error pipe could not be made
  Start,       // the program could not be started (nor its input prepared)
  Wait,        // the program failed: non-zero exit, a signal, a time-out
};

struct Options {
  // Zero or less: no time-out.
  Duration timeout{};
  // The program's whole environment as NAME=value entries; unset: this
  // process's environment.
  std::optional<std::vector<std::string>> environment;
  // The program's working folder; empty: this process's.
  std::string workingDir;
  // Written to the program's standard input, which is then closed; unset:
  // standard input reads from /dev/null. A program that exits without
  // reading it all is not an error.
  std::optional<std::string> input;
};

struct Output {
  std::string stdoutText;
  std::string stderrText;
  // The exit status when the program exited, else -1.
  int exitCode = -1;
  // The signal that ended the program, else 0.
  int signal = 0;
  // The program outlived the time-out and was killed.
  bool timedOut = false;
  Failure failure = Failure::None;
  // Why the run failed ("exit status 1", "signal: killed", the start
  // failure); null on success.
  Err error;

  bool ok() const { return failure == Failure::None; }
};

// Runs `path` with `args` (not including the program name).
Output Run(const std::string& path, const std::vector<std::string>& args, const Options& options = {});

// This process's environment reduced to the variables named, those that
// are set, as NAME=value entries (for Options::environment): a program
// started for a job gets what it needs, not the secrets of this one.
std::vector<std::string> EnvironmentOf(std::initializer_list<std::string_view> names);

// The command line as text: the path and the arguments joined by spaces.
std::string CommandLine(std::string_view path, const std::vector<std::string>& args);

}  // namespace tarn::process
