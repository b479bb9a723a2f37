#include "core/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/fs/fd.h"
#include "core/text/format.h"

extern char** environ;

namespace tarn::process {

namespace {

using fs::Fd;

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

// Owns the spawned child until it has been reaped; kills its group when the
// caller leaves early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      Kill();
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  void Kill() const {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  // Waits for the end; gives the wait status, or -1 with errno set.
  int Wait(int& status) {
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) pid_ = -1;
    return r < 0 ? -1 : 0;
  }

 private:
  pid_t pid_;
};

// write() that fails with EPIPE instead of raising SIGPIPE when the reader
// is gone, whatever this process does with SIGPIPE: the signal is blocked in
// this thread for the call, and one it raised is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSignal, old, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !wasPending) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

std::string CommandLine(std::string_view path, const std::vector<std::string>& args) {
  std::string out(path);
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

Output Run(const std::string& path, const std::vector<std::string>& args, const Options& options) {
  Output result;
  Fd outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite)) {
    result.failure = Failure::StdoutPipe;
    result.error = FromErrno(errno, "pipe");
    return result;
  }
  if (!makePipe(errRead, errWrite)) {
    result.failure = Failure::StderrPipe;
    result.error = FromErrno(errno, "pipe");
    return result;
  }

  Fd inRead, inWrite;
  if (options.input && !makePipe(inRead, inWrite)) {
    result.failure = Failure::Start;
    result.error = FromErrno(errno, "pipe");
    return result;
  }

  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO);
  if (options.input) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!options.workingDir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDir.c_str());
  }
  // Its own process group, so that a time-out ends the program's children
  // too; default signal handling and an empty mask whatever ours are.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                         options.environment ? envp.data() : environ);
  if (rc != 0) {
    result.failure = Failure::Start;
    result.error = FromErrno(rc, "fork/exec", path);
    return result;
  }
  Child child(pid);
  outWrite.reset();
  errWrite.reset();
  inRead.reset();
  // The input is written as the program takes it, between reads of its
  // output, so neither side waits on a full pipe.
  if (inWrite.get() >= 0) {
    if (options.input->empty()) {
      inWrite.reset();
    } else {
      ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    }
  }

  using Clock = std::chrono::steady_clock;
  const bool hasDeadline = options.timeout > Duration(0);
  const auto deadline = hasDeadline ? Clock::now() + options.timeout.Chrono() : Clock::time_point::max();
  bool timedOut = false;

  char buf[65536];
  pollfd fds[3] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
  std::string* sinks[2] = {&result.stdoutText, &result.stderrText};
  int open = 2;
  int graceRounds = 0;
  size_t written = 0;
  auto closeInput = [&] {
    inWrite.reset();
    fds[2].fd = -1;
  };
  while (open > 0 || fds[2].fd >= 0) {
    // Checked on every round, so a program that keeps writing still meets
    // its time-out.
    if (hasDeadline && !timedOut && Clock::now() >= deadline) {
      timedOut = true;
      child.Kill();
      closeInput();
    }
    int waitMs = -1;
    if (timedOut) {
      // A killed program closes its pipes at once; a descendant that left the
      // group may keep them open, and is not waited for long.
      if (++graceRounds > 50) break;
      waitMs = 100;
    } else if (hasDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    int n = ::poll(fds, 3, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without poll nothing can be read: end the program rather than hang.
      child.Kill();
      timedOut = true;
      break;
    }
    if (n == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        closeInput();  // the program closed its input
      } else {
        const std::string& input = *options.input;
        const ssize_t w =
            writeWithoutSigpipe(fds[2].fd, input.data() + written, std::min(input.size() - written, sizeof buf));
        if (w > 0) {
          written += static_cast<size_t>(w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          closeInput();
        }
        if (written == input.size()) closeInput();
      }
    }
  }

  int status = 0;
  if (child.Wait(status) != 0) {
    result.failure = Failure::Wait;
    result.error = FromErrno(errno, "wait");
    return result;
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.timedOut = timedOut;
  if (timedOut) {
    result.failure = Failure::Wait;
    result.error = NewPlain(text::Sprintf("signal: killed (time-out after %v)", options.timeout));
  } else if (WIFSIGNALED(status)) {
    result.failure = Failure::Wait;
    const char* name = ::sigdescr_np(WTERMSIG(status));
    result.error = NewPlain(text::Sprintf("signal: %s", name ? name : "unknown"));
  } else if (result.exitCode != 0) {
    result.failure = Failure::Wait;
    result.error = NewPlain(text::Sprintf("exit status %d", result.exitCode));
  }
  return result;
}

std::vector<std::string> EnvironmentOf(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (std::string_view name : names) {
    if (const char* value = std::getenv(std::string(name).c_str())) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

}  // namespace tarn::process
