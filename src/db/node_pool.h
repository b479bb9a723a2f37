// Pooled connections to the servers of one deployment.
//
// A hiredis context is not thread-safe, so each command borrows a context
// from the pool of its server for its round trip and gives it back. A
// context that failed (I/O error, time-out, protocol error) is dropped
// instead of being returned, and an idle context whose peer has hung up is
// noticed before it is used, so a broken connection is replaced on the next
// command rather than poisoning every later call.
//
// This header is internal to the db module.
//
// Thread-safety: NodePool and Pools are thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "db/address.h"
#include "db/handle.h"
#include "db/options.h"

namespace tarn::db {

// Pooled connections to one server. The settings must outlive the pool.
class NodePool {
 public:
  NodePool(Address address, const Options& settings) : address_(std::move(address)), settings_(settings) {}
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  const Address& address() const { return address_; }

  // One command on a pooled connection; with `asking`, ASKING goes first on
  // the same connection (a cluster's one-time redirection).
  Result<Reply> Command(std::span<const std::string_view> args, bool asking = false);
  // A new connection of its own, authenticated and on the right database.
  Result<Handle> Dial(bool withReadTimeout);
  // Drops the idle connections; connections given back later are dropped
  // too.
  void Close();
  bool Closed() const;

 private:
  Result<Handle> acquire();
  void release(Handle h);

  // A pooled connection and when it was last given back.
  struct Idle {
    Handle handle;
    std::chrono::steady_clock::time_point since;
  };

  const Address address_;
  const Options& settings_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;
  bool closed_ = false;
};

// The pool of every server a client has talked to, by address, and whether
// the client is closed. The settings must outlive it.
class Pools {
 public:
  using PoolPtr = std::shared_ptr<NodePool>;

  explicit Pools(const Options& settings) : settings_(settings) {}
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;

  const Options& settings() const { return settings_; }

  // The pool of `a`: the one there is, or a new one when there is none or
  // it was closed.
  PoolPtr For(const Address& a);
  // Forgets `pool` (when it is still the pool of its address) and closes
  // it: a server that stopped being the master keeps no connection.
  void Drop(const PoolPtr& pool);
  // Closes every pool and marks the client closed.
  void Close();
  bool Closed() const;

 private:
  const Options& settings_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, PoolPtr> pools_;
};

}  // namespace tarn::db
