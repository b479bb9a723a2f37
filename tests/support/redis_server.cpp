/*
 * Runs a redis-server child process for tests and checks it over loopback. The constructor makes a
 * temporary folder, picks a free port and calls Start, which launches the server through spawn and
 * then polls in waitReady until it answers PING or exits. pid_ alone marks a running server, so
 * ok() holds from a successful start until Stop. Stop and Start can alternate on the same port and
 * folder, and the destructor stops the server and removes the folder. RedisCli runs the redis-cli
 * binary as a separate process and returns its output.
 */
#include "support/redis_server.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tarn::testing {

namespace {

// Returns a connected socket that the caller must close, or -1.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends PING and waits up to a second for an answer. A server that wants a
// password answers with an error, which still proves it is up.
bool answersPing(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  static constexpr char ping[] = "PING\r\n";
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
  bool ok = ::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping - 1);
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    // Only the first byte is checked: '+' for PONG, '-' for an error such as a password demand.
    ok = ::poll(&p, 1, 1000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0 && (buf[0] == '+' || buf[0] == '-');
  }
  ::close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; the socket is closed before returning, so the port is free at
  // that moment but not reserved.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-redis-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = buf.data();
  // Another process may take the port between the probe and the bind; a
  // few attempts make that harmless.
  for (int attempt = 0; attempt < 5 && !ok(); ++attempt) {
    port_ = FreeLoopbackPort();
    // A zero port means no socket could be bound; the attempt is spent without starting.
    if (port_ == 0) continue;
    Start();
  }
}

RedisServer::~RedisServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string RedisServer::address() const {
  return host() + ":" + std::to_string(port_);
}

bool RedisServer::Start() {
  if (ok()) return true;
  if (!spawn()) return false;
  if (waitReady()) return true;
  // Kills a child that started but never answered, so it does not keep holding the port.
  Stop();
  return false;
}

bool RedisServer::spawn() {
  std::vector<std::string> args = {"redis-server"};
  if (!options_.config.empty()) {
    // redis-server takes a configuration file only as its first argument, before the command-line
    // settings.
    const std::string path = dir_ + "/redis.conf";
    // A sentinel rewrites its file; a restart starts from the original.
    std::ofstream(path, std::ios::trunc) << options_.config;
    args.push_back(path);
  }
  const std::vector<std::string> common = {
      "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--dir", dir_,        "--save",
      "",       "--appendonly",        "no",     "--daemonize", "no",    "--logfile", dir_ + "/redis.log"};
  args.insert(args.end(), common.begin(), common.end());
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  if (options_.sentinel) args.push_back("--sentinel");
  const pid_t pid = StartServer(args, nullptr, error_);
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

bool RedisServer::waitReady() {
  // Waits up to 20 seconds, checking every 20 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Reaps a child that died during start-up, e.g. because the port was taken, so the constructor
    // can retry on another port.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "redis-server exited early (port " + std::to_string(port_) + ")";
      return false;
    }
    if (answersPing(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "redis-server did not answer on port " + std::to_string(port_);
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Allows up to 10 seconds for an exit after SIGTERM, then sends SIGKILL and waits without
  // WNOHANG so the child is reaped.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // From here ok() is false while port_ and dir_ stay for a later Start; the port check that
  // follows gives up after 200 × 10 ms, two seconds.
  pid_ = -1;
  // Wait until the port no longer answers, so a test that stopped the
  // server really sees it gone.
  for (int i = 0; i < 200 && answersPing(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string RedisCli(int port, const std::vector<std::string>& args, const std::string& password) {
  RunOptions run;
  run.env = BaseEnvironment();
  run.args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
  if (!password.empty()) {
    // --no-auth-warning suppresses redis-cli's warning about a password given on the command line.
    run.args.push_back("--no-auth-warning");
    run.args.push_back("-a");
    run.args.push_back(password);
  }
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.timeout = std::chrono::milliseconds(30'000);
  RunResult r = Run("/usr/bin/redis-cli", run);
  // A non-zero exit code gives an empty text, the same as an empty output.
  if (r.exitCode != 0) return "";
  return r.out;
}

}  // namespace tarn::testing
