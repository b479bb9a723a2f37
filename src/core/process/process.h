// Runs an external program to its end with its standard output and standard
// error collected whole. Both streams are drained together, so a program
// that writes much to one of them never stalls on a full pipe. Standard
// input reads from /dev/null.
//
// A run that exceeds its time-out is killed (with every process of its
// group) and counts as failed. The child is always reaped: no path out of
// Run leaves a process behind.
//
// Thread-safety: Run may be called from several threads at once.
#pragma once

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
  Start,       // the program could not be started
  Wait,        // the program failed: non-zero exit, a signal, a time-out
};

struct Options {
  // Zero or less: no time-out.
  Duration timeout{};
};

struct Output {
  std::string stdoutText;
  std::string stderrText;
  // The exit status when the program exited, else -1.
  int exitCode = -1;
  Failure failure = Failure::None;
  // Why the run failed ("exit status 1", "signal: killed", the start
  // failure); null on success.
  Err error;

  bool ok() const { return failure == Failure::None; }
};

// Runs `path` with `args` (not including the program name).
Output Run(const std::string& path, const std::vector<std::string>& args, const Options& options = {});

// The command line as text: the path and the arguments joined by spaces.
std::string CommandLine(std::string_view path, const std::vector<std::string>& args);

}  // namespace tarn::process
