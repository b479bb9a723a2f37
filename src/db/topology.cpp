/*
 * Holds the defaults shared by the topologies and the factory that picks one from the settings.
 * The default ScanTargets and GroupBySlot treat the deployment as one server. NewTopology checks
 * the settings in a fixed order (address lists, both kinds at once, master name, database) before
 * it builds a cluster, sentinel or single topology.
 */
#include "db/topology.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/text/ascii.h"

namespace tarn::db {

Result<std::vector<std::string>> Topology::ScanTargets() {
  return std::vector<std::string>{""};
}

std::vector<std::vector<std::string_view>> Topology::GroupBySlot(const std::vector<std::string>& keys) const {
  std::vector<std::vector<std::string_view>> groups;
  // No keys gives no groups rather than one empty group.
  if (!keys.empty()) groups.emplace_back(keys.begin(), keys.end());
  return groups;
}

Result<std::unique_ptr<Topology>> NewTopology(Pools& pools, log::Logger logger) {
  const Options& o = pools.settings();
  auto [sentinels, serr] = ParseAddressLists(o.Sentinels, "sentinel");
  if (serr) return serr;
  auto [cluster, cerr] = ParseAddressLists(o.Cluster, "cluster");
  if (cerr) return cerr;
  if (!sentinels.empty() && !cluster.empty()) {
    return errors::ArgumentInvalid.With("cluster", "a cluster and sentinels at once");
  }
  const std::string masterName(ascii::TrimSpace(o.MasterName));
  if (!sentinels.empty() && masterName.empty()) return errors::ArgumentMissing.With("master");
  // A cluster has the database 0 only.
  if (!cluster.empty() && o.DBID != 0) return errors::ArgumentInvalid.With("db", static_cast<int64_t>(o.DBID));
  if (!cluster.empty()) return NewCluster(pools, std::move(cluster), std::move(logger));
  if (!sentinels.empty()) return NewSentinel(pools, std::move(sentinels), masterName, std::move(logger));
  return NewSingle(pools, Address{o.Host, o.Port});
}

Duration SettleTimeout(const Options& settings) {
  return settings.SettleTimeout.IsZero() ? Duration(std::chrono::seconds(30)) : settings.SettleTimeout;
}

void PauseBeforeRetry(int attempt) {
  // Attempt 0 waits 25ms, doubling to 400ms at attempt 4; from 5 on, 800ms is capped at 500ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(500, 25 << std::min(attempt, 5))));
}

}  // namespace tarn::db
