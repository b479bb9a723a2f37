/*
 * Runs programs for tests. Run maps RunOptions onto process::Options, calls process::Run and folds
 * its output into a RunResult. StartServer forks and execs a background server itself.
 * BaseEnvironment builds the small environment callers pass to either.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/process/process.h"

namespace tarn::testing {

Environment BaseEnvironment() {
  Environment env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Fallback search path when the test process has no PATH.
  if (env.find("PATH") == env.end()) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

RunResult Run(const std::string& program, const RunOptions& options) {
  // A test process that runs programs talks to them and to its servers
  // through pipes and sockets that may close under it: writes then fail
  // with EPIPE rather than end the test.
  static const bool ignoreSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignoreSigpipe;

  process::Options o;
  o.timeout = Duration(options.timeout);
  // An empty environment is set even when options.env is empty, so the child gets exactly
  // options.env.
  o.environment.emplace();
  for (const auto& [k, v] : options.env) o.environment->push_back(k + "=" + v);
  o.workingDir = options.cwd.string();
  o.input = options.input;
  const process::Output out = process::Run(program, options.args, o);

  RunResult result;
  result.out = out.stdoutText;
  result.err = out.stderrText;
  result.timedOut = out.timedOut;
  // When the program could not be started or its output pipes failed, only startError is set and
  // exitCode stays -1.
  if (out.failure == process::Failure::Start || out.failure == process::Failure::StdoutPipe ||
      out.failure == process::Failure::StderrPipe) {
    result.startError = out.error ? out.error->Text() : "not started";
  } else if (out.signal != 0) {
    // A signal is folded into the exit code the way shells report it: signal 9 gives 137.
    result.exitCode = 128 + out.signal;
  } else {
    result.exitCode = out.exitCode;
  }
  return result;
}

pid_t StartServer(const std::vector<std::string>& args, const Environment* env, std::string& error) {
  // Copies the arguments because execvp needs non-const char pointers into strings that outlive
  // the fork.
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argv and envp are built before fork so the child only opens, duplicates and execs.
  std::vector<std::string> lines;
  if (env != nullptr) {
    for (const auto& [k, v] : *env) lines.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& l : lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  // The parent's pid is taken before fork so the child can detect a parent that died before prctl
  // ran.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = "cannot start " + args.front() + ": " + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // The server must not outlive a test that crashes, nor hold the test's
    // output open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, the death signal would never come, so the child exits.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Replacing environ gives the program exactly `env`. execvp's PATH search then reads that
    // environment too.
    if (env != nullptr) ::environ = envp.data();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace tarn::testing
