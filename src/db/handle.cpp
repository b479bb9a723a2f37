/*
 * Opens hiredis connections with the settings' dial, read and write time-outs and reply limits,
 * and runs single commands on them. ConnectTo dials and configures the socket. RunCommand formats
 * one command and hands it to ReadReply. ReadReply flushes the output and reads piece by piece,
 * checking the reader's pending item against the limits before each socket read. Failures carry
 * one of two kind names, so server error replies can be told apart from I/O and protocol failures.
 */
#include "db/handle.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/text/format.h"

namespace tarn::db {

namespace {

// IsServerReplyError compares against kReplyKind; every I/O, dial and protocol failure here
// carries kIOKind instead.
constexpr std::string_view kReplyKind = "RedisError";
constexpr std::string_view kIOKind = "OpError";

// A non-positive duration gives {0,0}, which SO_RCVTIMEO and SO_SNDTIMEO treat as no time-out. A
// positive duration under one microsecond rounds up to 1us, so it never becomes unlimited. For
// example, 2.5s gives 2500000us, which is {2, 500000}.
timeval toTimeval(Duration d) {
  if (d.Nanoseconds() <= 0) return timeval{0, 0};
  int64_t us = d.Nanoseconds() / 1000;
  if (us == 0) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Zero takes the fallback. A negative value becomes 0, which toTimeval then turns into no limit;
// for example, -1s gives 0.
Duration orDefault(Duration d, Duration fallback) {
  if (d.IsZero()) return fallback;
  if (d.Nanoseconds() < 0) return Duration(0);
  return d;
}

// Uses hiredis's error text when the context has one and a generic text otherwise, prefixed with
// `what` when given.
[[nodiscard]] Err ioError(const redisContext* c, std::string_view what) {
  std::string text = c && c->errstr[0] ? c->errstr : "connection failed";
  if (!what.empty()) text = std::string(what) + ": " + text;
  return NewPlain(std::move(text), std::string(kIOKind));
}

}  // namespace

[[nodiscard]] Err RedisError(std::string message) {
  return NewPlain(std::move(message), std::string(kReplyKind));
}

bool IsServerReplyError(const Err& err) {
  return err && err->KindName() == kReplyKind;
}

// Non-positive settings leave the ReplyLimits defaults in place.
ReplyLimits ReplyLimitsOf(const Options& settings) {
  ReplyLimits limits;
  if (settings.MaxReplyElements > 0) limits.maxElements = settings.MaxReplyElements;
  if (settings.MaxReplyBulkLength > 0) limits.maxBulkLength = settings.MaxReplyBulkLength;
  return limits;
}

Result<Handle> ConnectTo(const Address& a, const Options& settings, bool withReadTimeout) {
  // A negative DialTimeout becomes 0, so the branch below uses redisConnect with no time-out.
  const Duration dialTimeout = orDefault(settings.DialTimeout, Duration(std::chrono::seconds(5)));
  const Duration readTimeout =
      withReadTimeout ? orDefault(settings.ReadTimeout, Duration(std::chrono::seconds(3))) : Duration(0);
  const Duration writeTimeout =
      orDefault(settings.WriteTimeout, orDefault(settings.ReadTimeout, Duration(std::chrono::seconds(3))));
  const std::string where = text::Sprintf("dial tcp %s", a.String());
  Handle h;
  if (dialTimeout.Nanoseconds() > 0) {
    h.reset(redisConnectWithTimeout(a.host.c_str(), a.port, toTimeval(dialTimeout)));
  } else {
    h.reset(redisConnect(a.host.c_str(), a.port));
  }
  if (!h) return NewPlain(where + ": out of memory", std::string(kIOKind));
  if (h->err) return ioError(h.get(), where);
  // The limits are installed before anything is read, so even the reply to AUTH is bounded.
  BoundReplies(h->reader, ReplyLimitsOf(settings));
  // The time-outs go straight onto the socket, so they govern the blocking reads and writes in
  // ReadReply.
  timeval rt = toTimeval(readTimeout);
  timeval wt = toTimeval(writeTimeout);
  ::setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  ::setsockopt(h->fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
  redisEnableKeepAlive(h.get());
  return h;
}

Result<Reply> RunCommand(redisContext* c, std::span<const std::string_view> args) {
  // Up to 16 arguments use the stack arrays; for 20 arguments, both vectors are sized to 20.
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
  // Appending only formats the command into the context's output buffer; it is sent when ReadReply
  // flushes.
  if (redisAppendCommandArgv(c, static_cast<int>(args.size()), argv, lens) != REDIS_OK) return ioError(c, {});
  auto reply = ReadReply(c);
  if (reply.err) return reply.err;
  // An error reply becomes RedisError with the server's text, so callers can treat it as final.
  // The reply object itself is freed when `reply` goes out of scope.
  if (reply.value->type == REDIS_REPLY_ERROR) return RedisError(std::string(reply.value->str, reply.value->len));
  return reply;
}

Result<Reply> ReadReply(redisContext* c) {
  // A refused reply leaves the rest of it unread: the connection is marked
  // failed, so that nobody reads on in the middle of it.
  auto refuse = [c](Err refusal) -> Err {
    // Setting err is what makes the pool drop this context instead of reusing it. snprintf
    // truncates the text to the fixed errstr buffer.
    c->err = REDIS_ERR_PROTOCOL;
    std::snprintf(c->errstr, sizeof c->errstr, "%s", refusal->Text().c_str());
    return refusal;
  };
  auto failed = [&]() -> Err {
    // Tells a refusal by the reply limits apart from other reader or protocol failures.
    if (Err refusal = Refusal(c->reader)) return refuse(std::move(refusal));
    return ioError(c, {});
  };
  // The same steps as redisGetReply, with a look at the pending item
  // before each read: hiredis would buffer a bulk string of any announced
  // length before showing it.
  void* raw = nullptr;
  // A reply may already be parsed from data read earlier, in which case nothing is sent or read.
  if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return failed();
  if (!raw) {
    int done = 0;
    do {
      // The whole output buffer is written before reading, because hiredis may write only part of
      // it per call.
      if (redisBufferWrite(c, &done) != REDIS_OK) return ioError(c, {});
    } while (!done);
    while (!raw) {
      // The reader's partly parsed item is checked before each socket read, so an oversized
      // announcement is refused before its body is buffered.
      if (Err refusal = CheckPending(c->reader)) return refuse(std::move(refusal));
      if (redisBufferRead(c) != REDIS_OK) return ioError(c, {});
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return failed();
    }
  }
  // The Reply takes ownership of the reply object, which ReplyDeleter frees.
  return Reply(static_cast<redisReply*>(raw));
}

std::string_view ReplyText(const redisReply* r) {
  // The view borrows the reply's buffer, so it is valid only while `r` lives. A null reply or any
  // other type gives an empty view.
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string_view(r->str, r->len)
                                                                               : std::string_view();
}

}  // namespace tarn::db
