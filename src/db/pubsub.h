// Events published on Redis channels, and the queue a subscription fills.
//
// A `PubSubEvent` travels as {"event":NAME,"data":TEXT} where TEXT is the
// JSON encoding of the payload, itself carried as a JSON string. A decoded
// event keeps TEXT as its payload; `UnmarshalPayload` decodes it into a
// value.
//
// Thread-safety: a MessageQueue may be used from many threads at once (the
// subscription's receiver pushes, consumers pop). Events are values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "core/errors/result.h"

namespace tarn::json {
class Writer;
}

namespace tarn::db {

// The payload of an event: absent, a text, a number, a flag, a JSON document,
// or a record with its own JSON writer.
class Payload {
 public:
  // Absent: encodes as null.
  Payload() = default;
  Payload(std::nullptr_t) {}                                             // NOLINT: implicit by design
  Payload(std::string text);                                             // NOLINT
  Payload(std::string_view text) : Payload(std::string(text)) {}         // NOLINT
  Payload(const char* text) : Payload(std::string(text ? text : "")) {}  // NOLINT
  Payload(bool b);                                                       // NOLINT
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Payload(I i)  // NOLINT
      : Payload(std::is_signed_v<I> ? fromInt(static_cast<int64_t>(i)) : fromUint(static_cast<uint64_t>(i))) {}
  Payload(double d);                                              // NOLINT
  Payload(const nlohmann::json& doc) : Payload(fromJSON(doc)) {}  // NOLINT
  // A record whose MarshalJSON gives its JSON text (or a failure).
  template <typename T>
  requires requires(const T& v) { v.MarshalJSON(); }
  Payload(const T& record) {  // NOLINT: implicit by design
    encode_ = [record]() -> Result<std::string> { return record.MarshalJSON(); };
  }
  // A payload given as JSON text, written unchanged once checked.
  static Payload JSON(std::string jsonText);

  bool Absent() const { return !encode_ && !isText_; }
  // Whether the payload is a text (as every decoded payload is).
  bool IsText() const { return isText_; }
  const std::string& Text() const { return text_; }

  // The payload's JSON text.
  Result<std::string> Encode() const;

 private:
  static Payload fromJSON(const nlohmann::json& doc);
  static Payload fromInt(int64_t i);
  static Payload fromUint(uint64_t u);

  std::function<Result<std::string>()> encode_;
  std::string text_;
  bool isText_ = false;
};

// One event on a channel.
struct PubSubEvent {
  std::string EventName;
  db::Payload Payload;

  // {"event":...,"data":...}; "error.json.marshal" when the payload cannot
  // be encoded.
  Result<std::string> MarshalJSON() const;
  // Reads the JSON form; the payload becomes the "data" text (empty when
  // missing). "error.json.unmarshal" caused by the decoder's failure.
  [[nodiscard]] Err UnmarshalJSON(std::string_view json);

  // Decodes the payload as JSON into `target` (a JSON document, or a record
  // with UnmarshalJSON) and returns the decoder's error as is. A payload
  // built here rather than decoded is encoded first, so the round trip gives
  // back the value that was put in.
  [[nodiscard]] Err UnmarshalPayload(nlohmann::json& target) const;
  template <typename T>
  requires requires(T& v, std::string_view s) {
    { v.UnmarshalJSON(s) } -> std::convertible_to<Err>;
  }
  [[nodiscard]] Err UnmarshalPayload(T& target) const {
    auto [text, err] = payloadText();
    if (err) return err;
    return target.UnmarshalJSON(text);
  }

 private:
  Result<std::string> payloadText() const;
};

// One message received on a subscribed channel.
struct Message {
  std::string Channel;
  std::string Payload;
};

// The receive queue of a subscription: unbounded, closed when the
// subscription ends (messages already queued can still be taken).
class MessageQueue {
 public:
  // Adds a message; dropped when the queue is closed.
  void Push(Message m);
  // Waits for a message; none once the queue is closed and empty.
  std::optional<Message> Pop();
  // Waits at most `timeout`.
  std::optional<Message> PopFor(std::chrono::steady_clock::duration timeout);
  std::optional<Message> TryPop();
  void Close();
  bool Closed() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;
  bool closed_ = false;
};

}  // namespace tarn::db
