// The connection settings of the db layer, in one struct: what Open is
// given, what the client and each server's pool read, and what a Connection
// carries along.
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/types/duration.h"

namespace tarn::db {

// How to open a connection (see Open). The deployment is one server
// (Host, Port), a master found through sentinels (Sentinels, MasterName) or
// a cluster (Cluster); addresses are "HOST:PORT" texts.
struct Options {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  // Sentinels asked in turn for the address of the master MasterName.
  std::vector<std::string> Sentinels;
  std::string MasterName;
  // Any nodes of a cluster; the others are learned from them.
  std::vector<std::string> Cluster;
  // A Redis ACL user; empty authenticates with Password alone. Both go to
  // the data servers only, never to the sentinels.
  std::string Username;
  std::string Password;
  int DBID = 0;
  // Further attempts after a failed connect.
  int MaxRetries = 3;
  // Zero takes the defaults (5s, 3s, 3s; the write time-out falls back on
  // the read time-out); negative waits without limit.
  Duration DialTimeout;
  Duration ReadTimeout;
  Duration WriteTimeout;
  // How long a command keeps trying while a failover or a slot move
  // settles (Sentinel and Cluster); zero takes 30s.
  Duration SettleTimeout;
  // The most one reply may announce: elements of all its arrays together
  // (zero takes 16 Mi) and bytes of one string (zero takes 512 MiB, the
  // server's own largest). A larger reply fails the command with "redis:
  // reply of N elements exceeds the limit of M" (or "N bytes") before
  // anything of that size is allocated.
  int64_t MaxReplyElements = 0;
  int64_t MaxReplyBulkLength = 0;
  // A pooled connection idle for this long is probed before it is used (a
  // server that restarted has closed it); one given back more recently is
  // taken as it is. Zero probes every time.
  Duration IdleProbeAfter = Duration(std::chrono::milliseconds(50));
  log::Logger Logger;
};

}  // namespace tarn::db
