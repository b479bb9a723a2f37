// Limits on what one reply of a server may make the client allocate.
//
// hiredis builds a reply from the sizes the server announces: "*N" makes it
// allocate N element pointers at once, before any element has arrived, and
// "$N" makes it buffer N bytes before it hands the string over. Anything
// that answers on a server's port could make the client allocate gigabytes
// with a dozen bytes. A bounded reader refuses such a reply before anything
// of its announced size is allocated:
// - the element counts of a reply's arrays, nested ones included, are added
//   up and checked when hiredis creates each array, which it does before
//   allocating the elements;
// - a bulk string's announced length is checked as soon as its header has
//   arrived (CheckPending), since hiredis 0.14 calls its string function
//   only once the whole string is buffered; the string function checks it
//   again;
// - whatever else is pending (a line without its end) may not outgrow the
//   bulk limit either.
// A refused reply leaves the stream out of step with the commands, so the
// connection must be dropped (ReadReply in handle.h marks it failed).
//
// Thread-safety: a bounded reader belongs to the thread that reads its
// connection.
#pragma once

#include <hiredis/read.h>

#include <cstdint>

#include "core/errors/result.h"

namespace tarn::db {

// The most one reply may announce.
struct ReplyLimits {
  // Elements of all the arrays of one reply together.
  int64_t maxElements = kDefaultMaxElements;
  // Bytes of one bulk string (or one line).
  int64_t maxBulkLength = kDefaultMaxBulkLength;

  static constexpr int64_t kDefaultMaxElements = int64_t{16} << 20;
  // The server's own largest bulk string (proto-max-bulk-len).
  static constexpr int64_t kDefaultMaxBulkLength = int64_t{512} << 20;
};

// Installs the bounded reply functions on `reader`, with their state in its
// private data; the default functions build the replies.
void BoundReplies(redisReader* reader, const ReplyLimits& limits);
// Frees what BoundReplies attached; call before the reader goes.
void UnboundReplies(redisReader* reader);
// After redisReaderGetReply gave no reply: refuses the item still pending
// when its announced or buffered size is already over the limit.
[[nodiscard]] Err CheckPending(redisReader* reader);
// After redisReaderGetReply failed: the refusal that made it fail, or null
// when the failure had another cause.
[[nodiscard]] Err Refusal(const redisReader* reader);
// Whether `err` is a reply refused for its size.
bool IsReplyLimitError(const Err& err);

}  // namespace tarn::db
