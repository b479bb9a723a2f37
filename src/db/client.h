// The Redis client under a Connection: one deployment (topology.h) reached
// through pooled connections (node_pool.h) to its servers, with the settings
// it was made with.
//
// A hiredis context is not thread-safe, so each command borrows a context
// from the pool of its server and gives it back; a broken connection is
// replaced on the next command. How each kind of deployment routes and
// retries commands, and where the credentials go, is told in topology.h.
//
// Every reply is read within the settings' reply limits (reply_limits.h): a
// reply that announces more elements or a longer string fails with "redis:
// reply of N elements exceeds the limit of M" (or "... N bytes ...") before
// anything of that size is allocated, the connection is dropped, and the
// command is not retried.
//
// The commands the layer sends (GET, SET, DEL, HGETALL, HMSET, EXISTS,
// PUBLISH) are idempotent or harmless to repeat, which is what makes
// resending after a broken connection safe.
//
// This header is internal to the db module: hiredis types do not leave it.
//
// Thread-safety: Client is thread-safe.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "db/address.h"
#include "db/handle.h"
#include "db/node_pool.h"
#include "db/options.h"
#include "db/topology.h"

namespace tarn::db {

class Client {
 public:
  // A client for the deployment the settings describe; nothing is sent
  // yet. Fails as NewTopology does, and with "error.argument.invalid" for
  // a negative reply limit.
  static Result<std::shared_ptr<Client>> New(const Options& settings);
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
  // of ScanTargets; a server the deployment does not name is refused.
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

  const Options& settings() const { return settings_; }

 private:
  explicit Client(const Options& settings) : settings_(settings), pools_(settings_) {}

  const Options settings_;
  Pools pools_;
  std::unique_ptr<Topology> topology_;
};

}  // namespace tarn::db
