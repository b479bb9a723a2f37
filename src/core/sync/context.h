// Call contexts: values carried along a chain of calls (a request's logger,
// its identifiers).
//
// A `Context` is a cheap handle to an immutable node; deriving one with a
// value makes a child that sees everything of its parent. Values are looked
// up by key identity: a key is the address of a private object of the
// module that owns the value, so modules cannot read each other's values by
// accident.
//
// A run is stopped by a signal through the request helper
// (http::InterruptCalls), not through contexts.
//
// Thread-safety: a Context may be used from many threads at once.
#pragma once

#include <any>
#include <memory>

namespace tarn {

class Context {
 public:
  // The empty background context: no values.
  Context();
  static Context Background() { return Context(); }

  // A child that carries `value` under `key`.
  Context WithValue(const void* key, std::any value) const;
  // The value under `key`, searching from this context up to the root;
  // null when none. The pointer lives as long as any context of the chain.
  const std::any* Value(const void* key) const;
  // The value under `key` when it holds a T.
  template <typename T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace tarn
