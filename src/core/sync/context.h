// Call contexts: cancellation, an optional deadline and values carried along
// a chain of calls (Go's context.Context).
//
// A `Context` is a cheap handle to an immutable node; deriving one (a value,
// a cancel function, a deadline) makes a child that sees everything of its
// parent. Cancelling a context cancels all contexts derived from it. Values
// are looked up by key identity: a key is the address of a private object of
// the module that owns the value, so modules cannot read each other's values
// by accident.
//
// Thread-safety: a Context and its cancel function may be used from many
// threads at once.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/errors/errors.h"

namespace tarn {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // A child that carries `value` under `key`.
  Context WithValue(const void* key, std::any value) const;
  // A child that is cancelled when `cancel` is called or the parent is.
  Context WithCancel(std::function<void()>& cancel) const;
  // A child that is cancelled at `deadline` (or earlier with its parent).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // The value under `key`, searching from this context up to the root;
  // null when none. The pointer lives as long as any context of the chain.
  const std::any* Value(const void* key) const;
  // The value under `key` when it holds a T.
  template <typename T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // The earliest deadline of the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Why the context is done: null while it is not, else Canceled() or
  // DeadlineExceeded().
  [[nodiscard]] Err Error() const;
  bool Done() const { return Error() != nullptr; }
  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;

  // "context canceled" and "context deadline exceeded".
  static const Err& Canceled();
  static const Err& DeadlineExceeded();

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace tarn
