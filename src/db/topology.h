// The kinds of deployment a client can talk to, behind one interface: one
// server (single.cpp), a master found through Sentinel (sentinel.cpp) or a
// Redis Cluster (cluster.cpp).
//
// - One server: every command goes to it; nothing is retried.
// - Sentinel: the sentinels are asked in turn for the master of a name.
//   After a broken connection, or an answer showing the server is no longer
//   a writable master (READONLY, LOADING, MASTERDOWN), the pool of that
//   server is dropped, the sentinels are asked again and the command is sent
//   to the new master, until the settle time-out has passed.
// - Cluster: the slot map comes from CLUSTER SLOTS; a keyed command goes to
//   the master of its key's slot, MOVED updates the map and resends, ASK is
//   followed once with ASKING, and TRYAGAIN, CLUSTERDOWN and broken
//   connections are retried (re-reading the map) until the settle time-out.
//
// Credentials (AUTH) go only to servers the configuration names, directly
// or through the servers it names (Knows): the one server; the master that
// a configured sentinel gives for the master name (only the configured
// sentinels are asked, never the ones they know of); a configured cluster
// node or a node that the latest CLUSTER SLOTS answer names (masters and
// replicas). A MOVED or ASK to any other address makes the client read the
// slot map again, and is refused when the map still does not name it.
//
// This header is internal to the db module.
//
// Thread-safety: every Topology is thread-safe.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/log/logger.h"
#include "core/types/duration.h"
#include "db/address.h"
#include "db/handle.h"
#include "db/node_pool.h"

namespace tarn::db {

class Topology {
 public:
  virtual ~Topology() = default;

  // Reaches the deployment once: PING the server, find the master through
  // the sentinels, or read the cluster's slot map.
  [[nodiscard]] virtual Err Connect() = 0;
  // Sends one command to the server that holds its key and waits for its
  // answer, retrying as the deployment calls for.
  virtual Result<Reply> Command(std::span<const std::string_view> args) = 0;
  // Whether the configuration names `a`, directly or through the servers
  // it names.
  virtual bool Knows(const Address& a) const = 0;
  // The servers a key search must visit; one empty entry ("the server")
  // unless a deployment has several.
  virtual Result<std::vector<std::string>> ScanTargets();
  // The keys in groups that one multi-key command may take; one group
  // unless a deployment splits keys among servers.
  virtual std::vector<std::vector<std::string_view>> GroupBySlot(const std::vector<std::string>& keys) const;
  // A new connection of its own, with the read time-out turned off.
  virtual Result<Handle> DialDedicated() = 0;
  // Forgets what it learned of the deployment; the client is closing.
  virtual void Close() {}
};

// The topology the settings describe (Cluster, else Sentinels, else Host and
// Port), using `pools` for its servers and `logger` for failovers and slot
// map changes; nothing is sent yet. Bad addresses, sentinels and a cluster
// at once, sentinels without a master name, or a database other than 0 on
// a cluster fail with "error.argument.missing" or "error.argument.invalid".
Result<std::unique_ptr<Topology>> NewTopology(Pools& pools, log::Logger logger);

std::unique_ptr<Topology> NewSingle(Pools& pools, Address server);
std::unique_ptr<Topology> NewSentinel(Pools& pools, std::vector<Address> sentinels, std::string masterName,
                                      log::Logger logger);
std::unique_ptr<Topology> NewCluster(Pools& pools, std::vector<Address> seeds, log::Logger logger);

// The cluster hash slot of a key: CRC16 of the key, or of the text between
// the first "{" and the next "}" when that is not empty, modulo 16384.
int KeySlot(std::string_view key);

// How long Sentinel and Cluster keep retrying a command: the settings'
// settle time-out, or 30s when that is zero.
Duration SettleTimeout(const Options& settings);
// Waits before the next attempt of a retried command: growing with the
// attempt, at most half a second.
void PauseBeforeRetry(int attempt);

}  // namespace tarn::db
