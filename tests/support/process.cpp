#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarn::testing {

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  void close(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
  ~Pipe() {
    close(0);
    close(1);
  }
};

}  // namespace

Environment BaseEnvironment() {
  Environment env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  if (env.find("PATH") == env.end()) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

RunResult Run(const std::string& program, const RunOptions& options) {
  // A child that exits without reading its input must not kill the test
  // with SIGPIPE; the write then fails with EPIPE instead.
  static const bool ignoreSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignoreSigpipe;
  RunResult result;

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  Pipe in, out, err, status;
  if (!in.open() || !out.open() || !err.open() || !status.open()) {
    result.startError = std::string("pipe: ") + std::strerror(errno);
    return result;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    result.startError = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    ::dup2(in.fds[0], STDIN_FILENO);
    ::dup2(out.fds[1], STDOUT_FILENO);
    ::dup2(err.fds[1], STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    int code = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      code = errno;
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
      code = errno;
    }
    // Tell the parent why the program did not start.
    (void)!::write(status.fds[1], &code, sizeof code);
    ::_exit(127);
  }

  in.close(0);
  out.close(1);
  err.close(1);
  status.close(1);

  int startCode = 0;
  ssize_t n;
  do {
    n = ::read(status.fds[0], &startCode, sizeof startCode);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof startCode)) result.startError = std::strerror(startCode);

  // Feed standard input and drain both outputs together so that no pipe
  // fills up and stalls the child.
  size_t written = 0;
  if (options.input.empty()) in.close(1);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    pollfd fds[3];
    int count = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out.fds[0] >= 0) {
      outIdx = count;
      fds[count++] = {out.fds[0], POLLIN, 0};
    }
    if (err.fds[0] >= 0) {
      errIdx = count;
      fds[count++] = {err.fds[0], POLLIN, 0};
    }
    if (in.fds[1] >= 0) {
      inIdx = count;
      fds[count++] = {in.fds[1], POLLOUT, 0};
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [](int idx, pollfd* p, Pipe& pipe, std::string& sink) {
      if (idx < 0 || p[idx].revents == 0) return;
      char buf[65536];
      const ssize_t got = ::read(pipe.fds[0], buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipe.close(0);
      }
    };
    drain(outIdx, fds, out, result.out);
    drain(errIdx, fds, err, result.err);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        in.close(1);
      } else {
        const size_t chunk = std::min<size_t>(options.input.size() - written, 65536);
        const ssize_t put = ::write(in.fds[1], options.input.data() + written, chunk);
        if (put > 0) written += static_cast<size_t>(put);
        if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == options.input.size()) in.close(1);
      }
    }
  }

  if (result.timedOut) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.exitCode = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.exitCode = 128 + WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace tarn::testing
