#include "support/process.h"

#include <signal.h>

#include <cstdlib>

#include "core/process/process.h"

namespace tarn::testing {

Environment BaseEnvironment() {
  Environment env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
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
  o.environment.emplace();
  for (const auto& [k, v] : options.env) o.environment->push_back(k + "=" + v);
  o.workingDir = options.cwd.string();
  o.input = options.input;
  const process::Output out = process::Run(program, options.args, o);

  RunResult result;
  result.out = out.stdoutText;
  result.err = out.stderrText;
  result.timedOut = out.timedOut;
  if (out.failure == process::Failure::Start || out.failure == process::Failure::StdoutPipe ||
      out.failure == process::Failure::StderrPipe) {
    result.startError = out.error ? out.error->Text() : "not started";
  } else if (out.signal != 0) {
    result.exitCode = 128 + out.signal;
  } else {
    result.exitCode = out.exitCode;
  }
  return result;
}

}  // namespace tarn::testing
