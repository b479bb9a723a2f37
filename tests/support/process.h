// Runs a program as a subprocess for end-to-end tests: chosen arguments,
// environment, working folder and standard input; standard output, standard
// error and the exit code captured whole. A run that outlives its time-out is
// killed, so a hanging program fails its test instead of the whole suite.
// The work is core/process's Run; this is its form for tests.
//
// Thread-safety: Run may be called from several threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarn::testing {

using Environment = std::map<std::string, std::string>;

struct RunOptions {
  // argv[1...]; argv[0] is the program path.
  std::vector<std::string> args;
  // The child's whole environment (nothing is inherited; see BaseEnvironment).
  Environment env;
  // Working folder of the child; empty keeps the caller's.
  std::filesystem::path cwd;
  // Written to the child's standard input, which is then closed.
  std::string input;
  std::chrono::milliseconds timeout{60'000};
};

struct RunResult {
  // The exit status, or 128 + the signal number when a signal ended it.
  int exitCode = -1;
  std::string out;
  std::string err;
  // The program did not end in time and was killed.
  bool timedOut = false;
  // Why the program could not be started (empty when it ran).
  std::string startError;
};

// Runs `program` to its end.
RunResult Run(const std::string& program, const RunOptions& options);

// A small environment to start from: PATH, and the sanitizer settings of the
// test process so that a sanitized child reports the same way.
Environment BaseEnvironment();

// Starts a server of a fixture in the background: `args[0]` found on PATH
// unless it holds a '/', `env` its whole environment (null: the test's
// own), its standard streams on /dev/null, and killed when the test process
// ends, even by a crash. Gives its pid, or -1 with `error` set.
pid_t StartServer(const std::vector<std::string>& args, const Environment* env, std::string& error);

}  // namespace tarn::testing
