/*
 * Runs a pub/sub subscription on its own connection and hands each message to a MessageQueue. The
 * constructor dials and subscribes at once through connect, then starts a receiver thread in run.
 * The receiver reads replies until the connection fails, pushes each message or pmessage into the
 * queue, and reconnects after a pause that grows with each failed attempt. The mutex guards
 * closing_, subscribed_ and the socket descriptor, which run and Close share. Close sets closing_,
 * shuts the socket to end the blocking read and joins the thread; run then closes the queue, and
 * readers waiting in Pop or PopFor wake up.
 */
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>

#include "core/text/format.h"
#include "db/connection.h"
#include "db/internal.h"
#include "db/subscription.h"

namespace tarn::db {

namespace {

// Only string and status replies yield text; a null reply or any other type gives an empty view.
std::string_view str(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string_view(r->str, r->len)
                                                                               : std::string_view();
}

void setReadTimeout(int fd, Duration d) {
  timeval tv{0, 0};
  // A zero or negative duration leaves the timeval at zero, which for SO_RCVTIMEO means reads
  // block without limit. Example: 1.5s is 1500000us, giving 1 second and 500000 microseconds.
  if (d.Nanoseconds() > 0) {
    int64_t us = d.Nanoseconds() / 1000;
    tv = timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A message or pmessage array: gives true and fills `m`.
bool asMessage(const redisReply* r, Message& m) {
  if (!r || r->type != REDIS_REPLY_ARRAY) return false;
  // A message array is ["message", channel, payload]; a pmessage array carries the matched pattern
  // at index 1, so its channel and payload sit one place later.
  if (r->elements == 3 && str(r->element[0]) == "message") {
    m.Channel = str(r->element[1]);
    m.Payload = str(r->element[2]);
    return true;
  }
  if (r->elements == 4 && str(r->element[0]) == "pmessage") {
    m.Channel = str(r->element[2]);
    m.Payload = str(r->element[3]);
    return true;
  }
  return false;
}

}  // namespace

Subscription::Subscription(std::shared_ptr<Client> client, std::vector<std::string> channels, log::Logger logger)
    : client_(std::move(client)),
      channels_(std::move(channels)),
      logger_(std::move(logger)),
      queue_(std::make_shared<MessageQueue>()) {
  Handle h = connect();
  // The thread captures this, so the Subscription must outlive it; the destructor's Close joins it
  // first. A null handle from a failed connect goes straight into the retry path of run.
  thread_ = std::thread([this, h = std::move(h)]() mutable { run(std::move(h)); });
}

Subscription::~Subscription() {
  Close();
}

bool Subscription::Subscribed() const {
  std::lock_guard lock(mu_);
  return subscribed_;
}

Handle Subscription::connect() {
  // With no client or no channels it never dials, so run keeps retrying on a null handle, with
  // pauses, until it is closed.
  if (!client_ || channels_.empty()) return nullptr;
  auto [h, err] = client_->DialDedicated();
  if (err) {
    logger_.Debugf("Cannot connect the subscription: %s", err);
    return nullptr;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.push_back("SUBSCRIBE");
  // 9 is the length of "SUBSCRIBE"; explicit lengths mean the channel names need no terminator.
  lens.push_back(9);
  for (const auto& ch : channels_) {
    argv.push_back(ch.data());
    lens.push_back(ch.size());
  }
  if (redisAppendCommandArgv(h.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
    return nullptr;
  }
  // The confirmations come first; wait for them with the usual read
  // time-out, then block without limit for messages.
  Duration rt = client_->settings().ReadTimeout;
  setReadTimeout(h->fd, rt.IsZero() ? Duration(std::chrono::seconds(3)) : rt);
  size_t confirmed = 0;
  // The server confirms each channel in turn; messages for channels already confirmed can arrive
  // in between, and they are queued rather than lost.
  while (confirmed < channels_.size()) {
    auto [reply, err] = ReadReply(h.get());
    if (err) {
      logger_.Debugf("Cannot subscribe: %s", err);
      return nullptr;
    }
    Message m;
    if (asMessage(reply.get(), m)) {
      queue_->Push(std::move(m));
    } else if (reply->type == REDIS_REPLY_ARRAY && reply->elements >= 1 && str(reply->element[0]) == "subscribe") {
      ++confirmed;
    } else if (reply->type == REDIS_REPLY_ERROR) {
      logger_.Debugf("Cannot subscribe: %s", std::string_view(reply->str, reply->len));
      return nullptr;
    }
  }
  // Zero clears the time-out, so run can wait for messages without limit.
  setReadTimeout(h->fd, Duration(0));
  return std::move(h);
}

void Subscription::run(Handle h) {
  int failures = 0;
  for (;;) {
    if (!h) {
      // Back off a little longer after each failed attempt, up to a second.
      auto pause = std::chrono::milliseconds(std::min(1000, 50 << std::min(failures, 5)));
      {
        std::unique_lock lock(mu_);
        // True when Close has set closing_, which ends the loop at once instead of sleeping out
        // the pause.
        if (cv_.wait_for(lock, pause, [this] { return closing_; })) break;
      }
      ++failures;
      h = connect();
      continue;
    }
    {
      // fd_ is published under the lock that Close takes. Close therefore either sees the socket
      // and shuts it, or this check sees closing_ first, so a Close between connect and here is
      // never missed.
      std::lock_guard lock(mu_);
      if (closing_) break;
      fd_ = h->fd;
      subscribed_ = true;
    }
    failures = 0;
    for (;;) {
      auto [reply, err] = ReadReply(h.get());
      // Any read error ends the inner loop, including the one Close causes by shutting the socket;
      // replies that are not messages are ignored.
      if (err) break;
      Message m;
      if (asMessage(reply.get(), m)) queue_->Push(std::move(m));
    }
    bool stop;
    {
      std::lock_guard lock(mu_);
      fd_ = -1;
      subscribed_ = false;
      stop = closing_;
    }
    // When closing, this skips the reconnect. Otherwise the handle is dropped, and because
    // failures was reset the next pass retries after the shortest pause.
    if (stop) break;
    logger_.Debugf("Subscription lost, reconnecting: %s", std::string_view(h->errstr));
    h.reset();
  }
  h.reset();
  // Closing the queue wakes blocked readers; items already queued stay readable.
  queue_->Close();
}

void Subscription::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Wakes the receiver out of its blocking read.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  // The id check avoids joining from the receiver thread itself, which would deadlock.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<MessageQueue> Connection::Subscribe(const std::vector<std::string>& channels) {
  // The assignment releases any previous Subscription held here; if that was its last owner, its
  // destructor closes it and joins its receiver.
  Subscriber = std::make_shared<Subscription>(Client, channels, internal::Scoped(*this, "subscribe"));
  return Subscriber->Queue();
}

// ---- MessageQueue ----

void MessageQueue::Push(Message m) {
  {
    std::lock_guard lock(mu_);
    // Once the queue is closed, pushes are dropped.
    if (closed_) return;
    items_.push_back(std::move(m));
  }
  cv_.notify_one();
}

std::optional<Message> MessageQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
  // The queue is empty here only when it is closed; items left at Close are still returned first.
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<Message> MessageQueue::PopFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return closed_ || !items_.empty(); });
  // Returns nullopt on time-out as well as when the queue is closed and drained.
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<Message> MessageQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void MessageQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool MessageQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t MessageQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace tarn::db
