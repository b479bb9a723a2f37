// Redis deployments beyond one server for tests, each started on free
// loopback ports in temporary folders and stopped when the object goes away:
//
// - RedisCluster: masters in cluster mode, joined with
//   `redis-cli --cluster create` and waited for until every node reports a
//   healthy cluster;
// - RedisSentinelSet: one master, one replica and one sentinel watching
//   them, tuned so that a failover takes a few seconds.
//
// Both are slow to start (a second or two), so a test suite starts one and
// shares it between its tests.
//
// Thread-safety: one thread drives a deployment; clients may talk to its
// servers from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/redis_server.h"

namespace tarn::testing {

class RedisCluster {
 public:
  // Starts `masters` nodes (no replicas); on failure ok() is false and
  // error() says why.
  explicit RedisCluster(int masters = 3);
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  RedisServer& node(size_t i) { return *nodes_.at(i); }
  size_t size() const { return nodes_.size(); }
  // "127.0.0.1:P1,127.0.0.1:P2,...".
  std::string seeds() const;
  // The port of the node that serves `slot` now (0 when unknown).
  int OwnerOf(int slot) const;
  // The node ID of the node on `port`.
  std::string NodeId(int port) const;

  // Moves `slot` to the node on port `to` the way an operator does:
  // SETSLOT IMPORTING on the target, MIGRATING on the source, MIGRATE of
  // the slot's keys in batches (waiting `pause` after each, so that clients
  // meet the half-moved slot), then SETSLOT NODE on the target, the source
  // and the others. Returns what went wrong, or an empty text.
  std::string MoveSlot(int slot, int to, std::chrono::milliseconds pause) const;

  // Waits until every node reports cluster_state:ok and agrees on who
  // serves every slot; false after `timeout`.
  bool WaitHealthy(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::string error_;
};

class RedisSentinelSet {
 public:
  static constexpr const char* kMasterName = "tarnmaster";

  RedisSentinelSet();
  RedisSentinelSet(const RedisSentinelSet&) = delete;
  RedisSentinelSet& operator=(const RedisSentinelSet&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  RedisServer& master() { return *master_; }
  RedisServer& replica() { return *replica_; }
  RedisServer& sentinel() { return *sentinel_; }
  // The master's port as the sentinel reports it now (0 when unknown).
  int ReportedMasterPort() const;
  // Waits until the sentinel names the server on `port` as the master and
  // that server says it is one; false after `timeout`.
  bool WaitMaster(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::unique_ptr<RedisServer> sentinel_;
  std::string error_;
};

}  // namespace tarn::testing
