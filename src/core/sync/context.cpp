#include "core/sync/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {

namespace {

// Shared by every context derived from one cancellable context until a
// new cancellable child is made.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  Err err;
  std::vector<std::weak_ptr<CancelState>> children;

  [[nodiscard]] Err error() {
    std::lock_guard lock(mu);
    return err;
  }

  void cancel(const Err& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel(why);
    }
  }

  // Registers a child; a parent that is already done cancels it at once.
  void adopt(const std::shared_ptr<CancelState>& child) {
    Err done;
    {
      std::lock_guard lock(mu);
      done = err;
      if (!done) {
        // Drop children that are gone so long-lived parents do not grow.
        std::erase_if(children, [](const auto& w) { return w.expired(); });
        children.push_back(child);
      }
    }
    if (done) child->cancel(done);
  }
};

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> state;
  std::optional<Clock::time_point> deadline;
};

Context::Context() : node_(std::make_shared<const Node>()) {}

const Err& Context::Canceled() {
  static const Err e = NewPlain("context canceled");
  return e;
}

const Err& Context::DeadlineExceeded() {
  static const Err e = NewPlain("context deadline exceeded", "DeadlineExceeded");
  return e;
}

Context Context::WithValue(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->state = node_->state;
  n->deadline = node_->deadline;
  return Context(std::move(n));
}

Context Context::WithCancel(std::function<void()>& cancel) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->state = std::make_shared<CancelState>();
  n->deadline = node_->deadline;
  if (node_->state) node_->state->adopt(n->state);
  std::weak_ptr<CancelState> weak = n->state;
  cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(Canceled());
  };
  return Context(std::move(n));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->state = node_->state;
  n->deadline = node_->deadline ? std::min(*node_->deadline, deadline) : deadline;
  return Context(std::move(n));
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_->deadline;
}

Err Context::Error() const {
  if (node_->state) {
    if (Err e = node_->state->error()) return e;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return DeadlineExceeded();
  return nullptr;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (node_->deadline) until = std::min(until, *node_->deadline);
  if (node_->state) {
    std::unique_lock lock(node_->state->mu);
    node_->state->cv.wait_until(lock, until, [&] { return node_->state->err != nullptr; });
  } else {
    std::this_thread::sleep_until(until);
  }
  return Done();
}

}  // namespace tarn
