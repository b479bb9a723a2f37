#include "db/reply_limits.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "core/text/format.h"

namespace tarn::db {

namespace {

constexpr std::string_view kLimitKind = "ReplyLimitError";
// Room for a bulk string's header ("$" and 20 digits) and line ends around
// its bytes, so that the largest allowed string is never taken for more.
constexpr int64_t kHeaderRoom = 64;

// A bounded reader's state: its limits, the elements announced so far by
// the reply being read, and why it refused one.
struct Guard {
  ReplyLimits limits;
  // The reader's functions before ours: they build the objects.
  redisReplyObjectFunctions* inner = nullptr;
  int64_t announced = 0;
  Err refusal;
};

Guard* guardOf(const redisReadTask* task) {
  return static_cast<Guard*>(task->privdata);
}

[[nodiscard]] Err tooManyElements(int64_t n, int64_t limit) {
  return NewPlain(text::Sprintf("redis: reply of %d elements exceeds the limit of %d", n, limit),
                  std::string(kLimitKind));
}

[[nodiscard]] Err tooLong(std::string_view what, int64_t n, int64_t limit) {
  return NewPlain(text::Sprintf("redis: %s of %d bytes exceeds the limit of %d", what, n, limit),
                  std::string(kLimitKind));
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  Guard* g = guardOf(task);
  if (len > static_cast<uint64_t>(g->limits.maxBulkLength)) {
    g->refusal = tooLong("reply", static_cast<int64_t>(len), g->limits.maxBulkLength);
    return nullptr;
  }
  return g->inner->createString(task, str, len);
}

void* createArray(const redisReadTask* task, int elements) {
  Guard* g = guardOf(task);
  // A reply's outermost array starts the count afresh.
  if (!task->parent) g->announced = 0;
  // Compared so that nothing overflows; `announced` never passes the limit.
  if (elements > g->limits.maxElements - g->announced) {
    g->refusal = tooManyElements(g->announced + elements, g->limits.maxElements);
    return nullptr;
  }
  g->announced += elements;
  return g->inner->createArray(task, elements);
}

void* createInteger(const redisReadTask* task, long long value) {
  return guardOf(task)->inner->createInteger(task, value);
}

void* createNil(const redisReadTask* task) {
  return guardOf(task)->inner->createNil(task);
}

// hiredis keeps a pointer to the table, never a copy.
redisReplyObjectFunctions& boundedFunctions() {
  static redisReplyObjectFunctions fns{createString, createArray, createInteger, createNil, freeReplyObject};
  return fns;
}

Guard* guardOf(const redisReader* reader) {
  if (!reader || reader->fn != &boundedFunctions()) return nullptr;
  return static_cast<Guard*>(reader->privdata);
}

// The announced length of a pending bulk string whose header is complete.
std::optional<int64_t> pendingBulkLength(const redisReader* r) {
  if (r->ridx < 0 || r->rstack[r->ridx].type != REDIS_REPLY_STRING) return std::nullopt;
  const std::string_view pending(r->buf + r->pos, r->len - r->pos);
  const auto end = pending.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view digits = pending.substr(0, end);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range && !digits.starts_with('-')) return std::numeric_limits<int64_t>::max();
  // Anything else that is not a number is hiredis's to refuse.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

void BoundReplies(redisReader* reader, const ReplyLimits& limits) {
  if (!reader || guardOf(reader)) return;
  auto* g = new Guard{limits, reader->fn, 0, nullptr};
  reader->fn = &boundedFunctions();
  reader->privdata = g;
}

void UnboundReplies(redisReader* reader) {
  Guard* g = guardOf(reader);
  if (!g) return;
  reader->fn = g->inner;
  reader->privdata = nullptr;
  delete g;
}

Err CheckPending(redisReader* reader) {
  Guard* g = guardOf(reader);
  if (!g || reader->err) return nullptr;
  const int64_t limit = g->limits.maxBulkLength;
  if (auto n = pendingBulkLength(reader); n && *n > limit) {
    g->refusal = tooLong("reply", *n, limit);
    return g->refusal;
  }
  const auto buffered = static_cast<int64_t>(reader->len - reader->pos);
  if (buffered > limit + kHeaderRoom) {
    g->refusal = tooLong("unfinished reply", buffered, limit);
    return g->refusal;
  }
  return nullptr;
}

Err Refusal(const redisReader* reader) {
  const Guard* g = guardOf(reader);
  return g ? g->refusal : nullptr;
}

bool IsReplyLimitError(const Err& err) {
  return err && err->KindName() == kLimitKind;
}

}  // namespace tarn::db
