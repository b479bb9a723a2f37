// The Redis client under a Connection: hiredis contexts in RAII handles, a
// small pool per server that makes them usable from many threads, and the
// routing that finds the right server in each kind of deployment.
//
// A hiredis context is not thread-safe, so each command borrows a context
// from a pool for its round trip and gives it back. A context that failed
// (I/O error, time-out, protocol error) is dropped instead of being returned,
// and an idle context whose peer has hung up is noticed before it is used, so
// a broken connection is replaced on the next command rather than poisoning
// every later call.
//
// Deployments:
// - one server: every command goes to it; nothing is retried;
// - Sentinel: the sentinels are asked in turn for the master of a name.
//   After a broken connection, or an answer showing the server is no longer
//   a writable master (READONLY, LOADING, MASTERDOWN), the pool of that
//   server is dropped, the sentinels are asked again and the command is sent
//   to the new master, until `settleTimeout` has passed;
// - Cluster: the slot map comes from CLUSTER SLOTS; a keyed command goes to
//   the master of its key's slot, MOVED updates the map and resends, ASK is
//   followed once with ASKING, and TRYAGAIN, CLUSTERDOWN and broken
//   connections are retried (re-reading the map) until `settleTimeout`.
//
// Credentials (AUTH) go only to servers the configuration names, directly
// or through the servers it names: the one server; the master that a
// configured sentinel gives for `masterName` (only the configured sentinels
// are asked, never the ones they know of); a configured cluster node or a
// node that the latest CLUSTER SLOTS answer names (masters and replicas).
// A MOVED or ASK to any other address makes the client read the slot map
// again, and is refused when the map still does not name it.
//
// Every reply is read within `replyLimits` (reply_limits.h): a reply that
// announces more elements or a longer string fails with "redis: reply of N
// elements exceeds the limit of M" (or "... N bytes ...") before anything of
// that size is allocated, the connection is dropped, and the command is not
// retried.
//
// The commands the layer sends (GET, SET, DEL, HGETALL, HMSET, EXISTS,
// PUBLISH) are idempotent or harmless to repeat, which is what makes
// resending after a broken connection safe.
//
// This header is internal to the db module: hiredis types do not leave it.
//
// Thread-safety: Client and NodePool are thread-safe; a Reply and a Handle
// belong to one thread at a time.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/log/logger.h"
#include "core/types/duration.h"
#include "db/address.h"
#include "db/reply_limits.h"

namespace tarn::db {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
// One answer of the server.
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct HandleDeleter {
  void operator()(redisContext* c) const {
    UnboundReplies(c->reader);
    redisFree(c);
  }
};
// One connection to the server.
using Handle = std::unique_ptr<redisContext, HandleDeleter>;

enum class Topology { Single, Sentinel, Cluster };

// How the client connects.
struct ClientOptions {
  // The one server (Topology::Single).
  std::string host = "127.0.0.1";
  int port = 6379;
  // When not empty: ask these sentinels for the master named `masterName`.
  std::vector<Address> sentinels;
  std::string masterName;
  // When not empty: a cluster reached through any of these nodes.
  std::vector<Address> cluster;
  // AUTH for the data servers (not the sentinels): with a user name, the
  // ACL form AUTH USER PASSWORD.
  std::string username;
  std::string password;
  int dbid = 0;
  // Further attempts after a failed connect.
  int maxRetries = 3;
  // Zero takes the defaults (5s to connect, 3s per read and write); a
  // negative value waits without limit.
  Duration dialTimeout;
  Duration readTimeout;
  Duration writeTimeout;
  // How long a command keeps trying while a failover or a slot move
  // settles; zero takes 30s.
  Duration settleTimeout;
  // Idle connections kept for reuse, per server.
  size_t poolSize = 16;
  // The most one reply may announce; larger replies are refused.
  ReplyLimits replyLimits;
  // Receives failovers and slot map changes.
  log::Logger logger;

  Topology topology() const {
    if (!cluster.empty()) return Topology::Cluster;
    if (!sentinels.empty()) return Topology::Sentinel;
    return Topology::Single;
  }
};

// Makes a plain error carrying a message from the server or from hiredis.
[[nodiscard]] Err RedisError(std::string message);
// Whether `err` is the failure of a server reply (as opposed to I/O).
bool IsServerReplyError(const Err& err);

// Pooled connections to one server.
class NodePool {
 public:
  NodePool(Address address, const ClientOptions& options) : address_(std::move(address)), options_(options) {}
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
  const ClientOptions& options_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;
  bool closed_ = false;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reaches the deployment once: PING the server, find the master through
  // the sentinels, or read the cluster's slot map.
  [[nodiscard]] Err Connect();

  // Sends one command to the server that holds its key (the second word;
  // PING, PUBLISH and SCAN have none) and waits for its answer. An error
  // reply of the server becomes an error with the server's text; a nil
  // reply is a reply. Multi-key commands must keep to one slot (see
  // GroupBySlot).
  Result<Reply> Command(std::span<const std::string_view> args);
  Result<Reply> Command(std::initializer_list<std::string_view> args) {
    return Command(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // The servers a key search must visit: every master of a cluster, or one
  // empty entry for "the server" otherwise. Give each to CommandOn.
  Result<std::vector<std::string>> ScanTargets();
  // Sends a command that works on one server's own keys (SCAN) to a target
  // of ScanTargets.
  Result<Reply> CommandOn(const std::string& target, std::span<const std::string_view> args);

  // The keys in groups that one multi-key command may take: one group per
  // hash slot on a cluster, all keys together otherwise; order kept.
  std::vector<std::vector<std::string_view>> GroupBySlot(const std::vector<std::string>& keys) const;

  // A new connection of its own (for a subscription), with the read
  // time-out turned off: to the server, the current master, or any master
  // of the cluster (which passes on every PUBLISH).
  Result<Handle> DialDedicated();

  // Drops the idle connections; every later command fails.
  void Close();
  bool Closed() const;

  const ClientOptions& options() const { return options_; }

 private:
  using PoolPtr = std::shared_ptr<NodePool>;

  PoolPtr poolFor(const Address& a);
  // Whether the configuration names `a`, directly or through the servers
  // it names (see the top of this file).
  bool knows(const Address& a) const;
  Duration settle() const;

  // Sentinel.
  Result<PoolPtr> master();
  [[nodiscard]] Err resolveMaster(uint64_t seen);
  void dropMaster(const PoolPtr& pool);
  Result<Reply> sentinelCommand(std::span<const std::string_view> args);

  // Cluster.
  [[nodiscard]] Err refreshSlots(uint64_t seen);
  PoolPtr slotOwner(int slot) const;
  PoolPtr anyMaster() const;
  Result<Reply> clusterCommand(std::span<const std::string_view> args);

  ClientOptions options_;
  const Topology topology_;

  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<std::string, PoolPtr> pools_;
  PoolPtr single_;
  PoolPtr master_;
  // Cluster: the master of each slot (null when none is known) and the
  // masters in the order CLUSTER SLOTS gave them.
  std::vector<PoolPtr> slots_;
  std::vector<PoolPtr> masters_;
  // Cluster: every node the latest CLUSTER SLOTS answer named.
  std::set<std::string> nodes_;

  // One lookup of the topology at a time; a caller that waited for another
  // one's lookup uses its result (the generation moved on).
  std::mutex lookupMu_;
  std::atomic<uint64_t> generation_{0};
};

// The cluster hash slot of a key: CRC16 of the key, or of the text between
// the first "{" and the next "}" when that is not empty, modulo 16384.
int KeySlot(std::string_view key);

// Sends one command on a connection the caller owns.
Result<Reply> RunCommand(redisContext* c, std::span<const std::string_view> args);
// Reads the next reply on a connection the caller owns (sending what is
// still buffered first), within the connection's reply limits. A reply of
// the server that is an error is a reply here. On failure the connection is
// marked failed (`err` set) and must be dropped.
Result<Reply> ReadReply(redisContext* c);

}  // namespace tarn::db
