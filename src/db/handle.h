// One connection to one server: a hiredis context in an RAII handle, made
// with the settings' time-outs and reply limits, and the round trip of one
// command on it.
//
// Every reply is read within the reply limits (reply_limits.h): a reply that
// announces more elements or a longer string fails with "redis: reply of N
// elements exceeds the limit of M" (or "... N bytes ...") before anything of
// that size is allocated, and the connection is marked failed.
//
// This header is internal to the db module: hiredis types do not leave it.
//
// Thread-safety: a Reply and a Handle belong to one thread at a time.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "db/address.h"
#include "db/options.h"
#include "db/reply_limits.h"

namespace tarn::db {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
// One answer of the server.
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct HandleDeleter {
  void operator()(redisContext* c) const {
    UnboundReplies(c->reader);
    redisFree(c);
  }
};
// One connection to the server.
using Handle = std::unique_ptr<redisContext, HandleDeleter>;

// Makes a plain error carrying a message from the server or from hiredis.
[[nodiscard]] Err RedisError(std::string message);
// Whether `err` is the failure of a server reply (as opposed to I/O).
bool IsServerReplyError(const Err& err);

// The reply limits the settings ask for, the defaults where they give zero.
ReplyLimits ReplyLimitsOf(const Options& settings);

// A plain connection to `a` with the settings' time-outs (the read time-out
// off unless `withReadTimeout`) and reply limits; nothing sent yet, not even
// AUTH.
Result<Handle> ConnectTo(const Address& a, const Options& settings, bool withReadTimeout);

// Sends one command on a connection the caller owns.
Result<Reply> RunCommand(redisContext* c, std::span<const std::string_view> args);
// Reads the next reply on a connection the caller owns (sending what is
// still buffered first), within the connection's reply limits. A reply of
// the server that is an error is a reply here. On failure the connection is
// marked failed (`err` set) and must be dropped.
Result<Reply> ReadReply(redisContext* c);

// The text of a string or status reply; empty for any other.
std::string_view ReplyText(const redisReply* r);

}  // namespace tarn::db
