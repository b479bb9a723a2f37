/*
 * Delegates a client's work to its Topology, which routes and retries. New builds the Client first
 * and then the topology over the client's own pools. Every command checks Closed first. CommandOn
 * sends straight to the pool of a named server, and only once the topology knows that server.
 * Close shuts the pools first, and that is what makes Closed true.
 */
#include "db/client.h"

#include "core/text/format.h"

namespace tarn::db {

Result<std::shared_ptr<Client>> Client::New(const Options& settings) {
  // Plain new, because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<Client> client(new Client(settings));
  // The topology keeps a reference to `pools_`; `topology_` is declared after `pools_`, so it is
  // destroyed first.
  auto [topology, err] = NewTopology(client->pools_, settings.Logger.Child("db", "client"));
  if (err) return err;
  // A negative limit is a mistake, not "no limit".
  if (settings.MaxReplyElements < 0) {
    return errors::ArgumentInvalid.With("max reply elements", settings.MaxReplyElements);
  }
  if (settings.MaxReplyBulkLength < 0) {
    return errors::ArgumentInvalid.With("max reply bulk length", settings.MaxReplyBulkLength);
  }
  client->topology_ = std::move(topology);
  return client;
}

Client::~Client() {
  Close();
}

Err Client::Connect() {
  return topology_->Connect();
}

Result<Reply> Client::Command(std::span<const std::string_view> args) {
  if (Closed()) return RedisError("redis: client is closed");
  return topology_->Command(args);
}

Result<std::vector<std::string>> Client::ScanTargets() {
  return topology_->ScanTargets();
}

Result<Reply> Client::CommandOn(const std::string& target, std::span<const std::string_view> args) {
  // A non-cluster target from ScanTargets is empty and takes the normal route.
  if (target.empty()) return Command(args);
  if (Closed()) return RedisError("redis: client is closed");
  auto [address, err] = ParseAddress(target, "node");
  if (err) return err;
  // Stops a command from opening a pool to a server outside the deployment.
  if (!topology_->Knows(address)) {
    return RedisError(text::Sprintf("redis: %s is not a server of this deployment", target));
  }
  return pools_.For(address)->Command(args);
}

std::vector<std::vector<std::string_view>> Client::GroupBySlot(const std::vector<std::string>& keys) const {
  return topology_->GroupBySlot(keys);
}

Result<Handle> Client::DialDedicated() {
  if (Closed()) return RedisError("redis: client is closed");
  return topology_->DialDedicated();
}

void Client::Close() {
  pools_.Close();
  // `topology_` is null when New failed before assigning it, and the destructor still calls Close.
  if (topology_) topology_->Close();
}

bool Client::Closed() const {
  return pools_.Closed();
}

}  // namespace tarn::db
