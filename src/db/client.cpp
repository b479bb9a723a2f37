#include "db/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/text/format.h"

namespace tarn::db {

namespace {

constexpr std::string_view kReplyKind = "RedisError";
constexpr std::string_view kIOKind = "OpError";

timeval toTimeval(Duration d) {
  if (d.Nanoseconds() <= 0) return timeval{0, 0};
  int64_t us = d.Nanoseconds() / 1000;
  if (us == 0) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

Duration orDefault(Duration d, Duration fallback) {
  if (d.IsZero()) return fallback;
  if (d.Nanoseconds() < 0) return Duration(0);
  return d;
}

Err ioError(const redisContext* c, std::string_view what) {
  std::string text = c && c->errstr[0] ? c->errstr : "connection failed";
  if (!what.empty()) text = std::string(what) + ": " + text;
  return NewPlain(std::move(text), std::string(kIOKind));
}

// An idle connection whose socket is readable has been closed by the server
// (or holds data nobody asked for): either way it cannot be trusted.
bool looksAlive(const redisContext* c) {
  if (c->err) return false;
  pollfd p{c->fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

}  // namespace

Err RedisError(std::string message) {
  return NewPlain(std::move(message), std::string(kReplyKind));
}

bool IsServerReplyError(const Err& err) {
  return err && err->KindName() == kReplyKind;
}

Result<Reply> RunCommand(redisContext* c, std::span<const std::string_view> args) {
  constexpr size_t kInline = 16;
  const char* argvInline[kInline];
  size_t lenInline[kInline];
  std::vector<const char*> argvHeap;
  std::vector<size_t> lenHeap;
  const char** argv = argvInline;
  size_t* lens = lenInline;
  if (args.size() > kInline) {
    argvHeap.resize(args.size());
    lenHeap.resize(args.size());
    argv = argvHeap.data();
    lens = lenHeap.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  Reply reply(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv, lens)));
  if (!reply) return ioError(c, {});
  if (reply->type == REDIS_REPLY_ERROR) return RedisError(std::string(reply->str, reply->len));
  return reply;
}

Client::~Client() {
  Close();
}

Result<Handle> Client::dial(bool withReadTimeout) {
  const Duration dialTimeout = orDefault(options_.dialTimeout, Duration(std::chrono::seconds(5)));
  const Duration readTimeout =
      withReadTimeout ? orDefault(options_.readTimeout, Duration(std::chrono::seconds(3))) : Duration(0);
  const Duration writeTimeout =
      orDefault(options_.writeTimeout, orDefault(options_.readTimeout, Duration(std::chrono::seconds(3))));
  const int attempts = 1 + std::max(0, options_.maxRetries);
  const std::string where = text::Sprintf("dial tcp %s:%d", options_.host, options_.port);
  Err last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      // Short, growing pauses: a server that restarts is usually back within
      // a fraction of a second.
      auto pause = std::chrono::milliseconds(std::min(512, 8 << std::min(i - 1, 6)));
      std::this_thread::sleep_for(pause);
    }
    Handle h;
    if (dialTimeout.Nanoseconds() > 0) {
      h.reset(redisConnectWithTimeout(options_.host.c_str(), options_.port, toTimeval(dialTimeout)));
    } else {
      h.reset(redisConnect(options_.host.c_str(), options_.port));
    }
    if (!h) {
      last = NewPlain(where + ": out of memory", std::string(kIOKind));
      continue;
    }
    if (h->err) {
      last = ioError(h.get(), where);
      continue;
    }
    timeval rt = toTimeval(readTimeout);
    timeval wt = toTimeval(writeTimeout);
    ::setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    ::setsockopt(h->fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    redisEnableKeepAlive(h.get());
    if (!options_.password.empty()) {
      const std::string_view auth[] = {"AUTH", options_.password};
      auto r = RunCommand(h.get(), auth);
      if (r.err) {
        // A refused password will not get better by trying again.
        if (IsServerReplyError(r.err)) return r.err;
        last = r.err;
        continue;
      }
    }
    if (options_.dbid != 0) {
      const std::string db = std::to_string(options_.dbid);
      const std::string_view select[] = {"SELECT", db};
      auto r = RunCommand(h.get(), select);
      if (r.err) {
        if (IsServerReplyError(r.err)) return r.err;
        last = r.err;
        continue;
      }
    }
    return h;
  }
  return last;
}

Result<Handle> Client::acquire() {
  // Probing costs a system call per command. A connection given back a
  // moment ago is taken as it is: under load that is every command, and a
  // server gone since then fails this one command, whose handle is then
  // dropped, so the next one dials anew.
  constexpr auto kProbeAfter = std::chrono::milliseconds(50);
  for (;;) {
    Idle idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return RedisError("redis: client is closed");
      if (idle_.empty()) break;
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
    Handle& h = idle.handle;
    if (std::chrono::steady_clock::now() - idle.since < kProbeAfter ? !h->err : looksAlive(h.get())) {
      return std::move(h);
    }
    // Dropped here; try the next idle one or dial anew.
  }
  return dial(true);
}

void Client::release(Handle h) {
  if (!h || h->err) return;
  std::lock_guard lock(mu_);
  if (!closed_ && idle_.size() < options_.poolSize) idle_.push_back({std::move(h), std::chrono::steady_clock::now()});
}

Result<Reply> Client::Command(std::span<const std::string_view> args, const Context* ctx) {
  if (ctx) {
    if (Err e = ctx->Error()) return e;
  }
  auto h = acquire();
  if (h.err) return h.err;
  auto reply = RunCommand(h.value.get(), args);
  release(std::move(h.value));
  return reply;
}

Result<Handle> Client::DialDedicated() {
  if (Closed()) return RedisError("redis: client is closed");
  return dial(false);
}

void Client::Close() {
  std::vector<Idle> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
  }
}

bool Client::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tarn::db
