// The Redis client under a Connection: hiredis contexts in RAII handles and a
// small pool that makes one client usable from many threads.
//
// A hiredis context is not thread-safe, so each command borrows a context
// from the pool for its round trip and gives it back. A context that failed
// (I/O error, time-out, protocol error) is dropped instead of being returned,
// and an idle context whose peer has hung up is noticed before it is used, so
// a broken connection is replaced on the next command rather than poisoning
// every later call.
//
// This header is internal to the db module: hiredis types do not leave it.
//
// Thread-safety: Client is thread-safe; a Reply and a Handle belong to one
// thread at a time.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/sync/context.h"
#include "core/types/duration.h"

namespace tarn::db {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
// One answer of the server.
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct HandleDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
// One connection to the server.
using Handle = std::unique_ptr<redisContext, HandleDeleter>;

// How the client connects.
struct ClientOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;
  int dbid = 0;
  // Further attempts after a failed connect.
  int maxRetries = 3;
  // Zero takes the defaults (5s to connect, 3s per read and write); a
  // negative value waits without limit.
  Duration dialTimeout;
  Duration readTimeout;
  Duration writeTimeout;
  // Idle connections kept for reuse.
  size_t poolSize = 16;
};

// Makes a plain error carrying a message from the server or from hiredis.
Err RedisError(std::string message);
// Whether `err` is the failure of a server reply (as opposed to I/O).
bool IsServerReplyError(const Err& err);

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and waits for its answer. An error reply of the server
  // becomes an error with the server's text; a nil reply is a reply.
  Result<Reply> Command(std::span<const std::string_view> args, const Context* ctx = nullptr);
  Result<Reply> Command(std::initializer_list<std::string_view> args, const Context* ctx = nullptr) {
    return Command(std::span<const std::string_view>(args.begin(), args.size()), ctx);
  }

  // A new connection of its own (for a subscription), with the read
  // time-out turned off.
  Result<Handle> DialDedicated();

  // Drops the idle connections; every later command fails.
  void Close();
  bool Closed() const;

  const ClientOptions& options() const { return options_; }

 private:
  Result<Handle> dial(bool withReadTimeout);
  Result<Handle> acquire();
  void release(Handle h);

  // A pooled connection and when it was last given back.
  struct Idle {
    Handle handle;
    std::chrono::steady_clock::time_point since;
  };

  ClientOptions options_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;
  bool closed_ = false;
};

// Sends one command on a connection the caller owns.
Result<Reply> RunCommand(redisContext* c, std::span<const std::string_view> args);

}  // namespace tarn::db
