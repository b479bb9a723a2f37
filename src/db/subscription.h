// A subscription: its own connection to the server and a background
// receiver that puts every message into the queue. When the connection
// breaks, the receiver reconnects and subscribes again until it is closed.
//
// Thread-safety: Close may be called from any thread, once the subscription
// is made; the queue is thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "db/client.h"
#include "db/pubsub.h"

namespace tarn::db {

class Subscription {
 public:
  // Subscribes at once when the server can be reached, so that no message
  // published after the call is missed; otherwise the receiver keeps trying.
  Subscription(std::shared_ptr<Client> client, std::vector<std::string> channels, log::Logger logger);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::shared_ptr<MessageQueue>& Queue() const { return queue_; }
  const std::vector<std::string>& Channels() const { return channels_; }
  // Whether the receiver is subscribed right now.
  bool Subscribed() const;

  // Stops the receiver, closes its connection and the queue. Idempotent.
  void Close();

 private:
  // Connects and subscribes; null handle on failure.
  Handle connect();
  void run(Handle h);

  std::shared_ptr<Client> client_;
  std::vector<std::string> channels_;
  log::Logger logger_;
  std::shared_ptr<MessageQueue> queue_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool subscribed_ = false;
  int fd_ = -1;  // the receiver's socket, shut down by Close to wake it
  std::thread thread_;
};

}  // namespace tarn::db
