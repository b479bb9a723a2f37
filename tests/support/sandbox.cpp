/*
 * Starts the sandbox program as a child process, learns its base URL from the first line it writes
 * to standard output, and drives it over HTTP. The constructor turns Options into command-line
 * arguments, writing the JSON settings into the object's temporary folder, then spawns the program
 * with its standard output on a pipe. Stop and the destructor end and reap the child. Every
 * control call builds a fresh client from url_ and port_, calls one /_sandbox/ endpoint, and
 * treats any other status or a failed connection as failure.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace tarn::testing {

SandboxProcess::SandboxProcess(Options options) : options_(std::move(options)) {
  std::vector<std::string> args = {options_.program, "--user", options_.user, "--password", options_.password};
  if (options_.legacy) args.insert(args.end(), {"--mode", "braelgate"});
  if (!options_.config.empty()) {
    dir_.Write("config.json", options_.config);
    args.insert(args.end(), {"--config", (dir_ / "config.json").string()});
  }
  if (!options_.faults.empty()) {
    dir_.Write("faults.json", options_.faults);
    args.insert(args.end(), {"--faults", (dir_ / "faults.json").string()});
  }
  if (!options_.tlsCert.empty())
    args.insert(args.end(), {"--tls-cert", options_.tlsCert, "--tls-key", options_.tlsKey});
  if (!options_.clientCA.empty()) args.insert(args.end(), {"--client-ca", options_.clientCA});
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

  int pipefd[2];
  // Both pipe ends are close-on-exec, so the child keeps only the copy that dup2 places on its
  // standard output, which has that flag cleared.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, options_.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  out_ = pipefd[0];
  // On a failed spawn out_ stays open and Stop closes it from the destructor. ok() stays false
  // because port_ is still 0.
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + options_.program;
    return;
  }

  // The first line of its output is the base URL.
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads in 50 ms polls for up to 10 seconds until a newline arrives. A poll time-out or error
  // just loops, while end of file or a read error ends the wait early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out_, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto nl = line.find('\n');
  if (nl == std::string::npos) {
    error_ = "the sandbox printed no base URL";
    Stop();
    return;
  }
  url_ = line.substr(0, nl);
  auto colon = url_.rfind(':');
  port_ = colon == std::string::npos ? 0 : std::atoi(url_.c_str() + colon + 1);
  if (port_ <= 0) {
    error_ = "unexpected base URL " + url_;
    Stop();
  }
}

SandboxProcess::~SandboxProcess() {
  Stop();
}

void SandboxProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Up to 200 checks 10 ms apart give the child about two seconds to end after SIGTERM, before
    // SIGKILL and a blocking wait.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
  // Clearing port_ makes ok() false after a stop. Stop can run again, since each step first checks
  // its handle.
  port_ = 0;
}

int SandboxProcess::SignalAndWait(int signal, std::chrono::milliseconds limit) {
  int result = -1;
  if (pid_ > 0) {
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      // Only a child reaped within the limit gives its status. Stop then only closes the pipe, or
      // sends SIGTERM and SIGKILL when the child is still running.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        result = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Stop();
  return result;
}

httplib::Client SandboxProcess::client() const {
  const bool https = url_.starts_with("https:");
  httplib::Client c(https ? "https://127.0.0.1:" + std::to_string(port_) : "http://127.0.0.1:" + std::to_string(port_),
                    options_.clientCert, options_.clientKey);
  if (https) {
    c.set_ca_cert_path(options_.caFile.c_str());
    c.enable_server_certificate_verification(true);
  }
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c;
}

std::string SandboxProcess::State() const {
  auto c = client();
  auto res = c.Get("/_sandbox/state");
  // Any status other than 200, or no answer at all, reads as an empty dump.
  return res && res->status == 200 ? res->body : std::string();
}

bool SandboxProcess::SetState(const std::string& config) const {
  auto c = client();
  auto res = c.Post("/_sandbox/state", config, "application/json");
  // SetState succeeds only on 200, while the fault calls and the clear calls expect 204.
  return res && res->status == 200;
}

bool SandboxProcess::SetFaults(const std::string& faults) const {
  auto c = client();
  auto res = c.Post("/_sandbox/faults", faults, "application/json");
  return res && res->status == 204;
}

bool SandboxProcess::ClearFaults() const {
  auto c = client();
  auto res = c.Delete("/_sandbox/faults");
  return res && res->status == 204;
}

std::string SandboxProcess::Requests() const {
  auto c = client();
  auto res = c.Get("/_sandbox/requests");
  return res && res->status == 200 ? res->body : std::string();
}

bool SandboxProcess::ClearRequests() const {
  auto c = client();
  auto res = c.Delete("/_sandbox/requests");
  return res && res->status == 204;
}

}  // namespace tarn::testing

namespace tarn::testing {

std::string SandboxProcess::Stats() const {
  auto c = client();
  auto res = c.Get("/_sandbox/stats");
  return res && res->status == 200 ? res->body : std::string();
}

bool SandboxProcess::ClearStats() const {
  auto c = client();
  auto res = c.Delete("/_sandbox/stats");
  return res && res->status == 204;
}

}  // namespace tarn::testing
