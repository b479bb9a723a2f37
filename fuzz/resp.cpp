// RESP replies through the bounded reader (db/reply_limits.h), fed in
// pieces as a socket would deliver them: no reply it gives exceeds the
// limits, what stays buffered never outgrows them, nothing leaks when a
// reply is refused half built, and a stream within the limits reads exactly
// as the plain reader reads it.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/reply_limits.h"
#include "fuzz_input.h"

using tarn::fuzz::Check;

namespace {

// Small limits, so that short inputs reach them.
constexpr tarn::db::ReplyLimits kLimits{64, 256};

struct ReaderDeleter {
  void operator()(redisReader* r) const {
    tarn::db::UnboundReplies(r);
    redisReaderFree(r);
  }
};
using Reader = std::unique_ptr<redisReader, ReaderDeleter>;

// The reply as text, and the elements of its arrays added up.
void describe(const redisReply* r, std::string& out, int64_t& elements) {
  out += std::to_string(r->type) + ":";
  switch (r->type) {
    case REDIS_REPLY_ARRAY:
      elements += static_cast<int64_t>(r->elements);
      out += std::to_string(r->elements) + "[";
      for (size_t i = 0; i < r->elements; ++i) describe(r->element[i], out, elements);
      out += "]";
      break;
    case REDIS_REPLY_INTEGER:
      out += std::to_string(r->integer);
      break;
    case REDIS_REPLY_NIL:
      break;
    default:
      Check(static_cast<int64_t>(r->len) <= kLimits.maxBulkLength, "a string over the limit was read");
      out += std::to_string(r->len) + "'" + std::string(r->str, r->len) + "'";
  }
  out += ";";
}

struct Outcome {
  std::vector<std::string> replies;
  bool failed = false;
  bool refused = false;
};

// Reads every reply of `input`, fed `piece` bytes at a time.
Outcome read(redisReader* r, std::string_view input, size_t piece, bool bounded) {
  Outcome o;
  for (size_t at = 0; at < input.size() && !o.failed;) {
    const size_t n = std::min(piece, input.size() - at);
    if (bounded) {
      Check(static_cast<int64_t>(r->len - r->pos) <= kLimits.maxBulkLength + 64, "the buffer outgrew the limit");
    }
    redisReaderFeed(r, input.data() + at, n);
    at += n;
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(r, &raw) != REDIS_OK) {
        o.failed = true;
        o.refused = bounded && tarn::db::Refusal(r) != nullptr;
        break;
      }
      if (!raw) {
        if (bounded && tarn::db::CheckPending(r)) o.failed = o.refused = true;
        break;
      }
      auto* reply = static_cast<redisReply*>(raw);
      std::string text;
      int64_t elements = 0;
      describe(reply, text, elements);
      if (bounded) Check(elements <= kLimits.maxElements, "a reply over the element limit was read", text);
      o.replies.push_back(std::move(text));
      freeReplyObject(reply);
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the size of the pieces.
  const size_t piece = 1 + data[0] % 32;
  const std::string_view input = tarn::fuzz::AsText(data + 1, size - 1);

  Reader bounded(redisReaderCreate());
  tarn::db::BoundReplies(bounded.get(), kLimits);
  const Outcome b = read(bounded.get(), input, piece, true);
  if (b.refused) return 0;
  // Within the limits the bounded reader is the plain one.
  Reader plain(redisReaderCreate());
  const Outcome p = read(plain.get(), input, piece, false);
  Check(b.failed == p.failed, "the bounded reader fails where the plain one does not");
  Check(b.replies == p.replies, "the bounded reader reads other replies than the plain one");
  return 0;
}
