// A private redis-server for tests: started on a free loopback port in its
// own temporary folder with persistence off, stopped (and the folder
// removed) when the object goes away. Stop() and Start() can be called in
// between to simulate a server that goes away and comes back on the same
// port.
//
// Thread-safety: one thread drives a RedisServer; clients may talk to the
// server from any thread.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace tarn::testing {

class RedisServer {
 public:
  struct Options {
    // When not empty, the server requires this password (requirepass).
    std::string password;
    // Further command-line settings (such as --cluster-enabled yes).
    std::vector<std::string> args;
    // When not empty, written to a configuration file in the server's
    // folder and given as its first argument (a sentinel needs one it can
    // rewrite).
    std::string config;
    // Runs the server as a sentinel.
    bool sentinel = false;
  };

  RedisServer() : RedisServer(Options{}) {}
  // Starts the server; on failure ok() is false and error() says why.
  explicit RedisServer(Options options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const std::string& password() const { return options_.password; }
  // "127.0.0.1:PORT".
  std::string address() const;
  // The server's own folder (its log is redis.log there).
  const std::string& dir() const { return dir_; }

  // Stops the server (SIGTERM, then SIGKILL if it lingers) and waits for it.
  void Stop();
  // Starts it again on the same port; false when it does not answer.
  bool Start();

 private:
  bool spawn();
  bool waitReady();

  Options options_;
  std::string dir_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 at the time of the call (0 when none).
int FreeLoopbackPort();

// Runs redis-cli with `args` (after -h 127.0.0.1 -p PORT, and -a when a
// password is given) and gives its standard output; empty when it failed.
std::string RedisCli(int port, const std::vector<std::string>& args, const std::string& password = "");

}  // namespace tarn::testing
