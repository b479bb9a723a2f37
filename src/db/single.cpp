// One server: every command goes to it; nothing is retried.
#include "db/topology.h"

namespace tarn::db {

namespace {

class Single final : public Topology {
 public:
  Single(Pools& pools, Address server) : server_(std::move(server)), pool_(pools.For(server_)) {}

  Err Connect() override {
    const std::string_view ping[] = {"PING"};
    return pool_->Command(ping).err;
  }

  Result<Reply> Command(std::span<const std::string_view> args) override { return pool_->Command(args); }

  bool Knows(const Address& a) const override { return a == server_; }

  Result<Handle> DialDedicated() override { return pool_->Dial(false); }

 private:
  const Address server_;
  // Closed with the client's pools.
  const Pools::PoolPtr pool_;
};

}  // namespace

std::unique_ptr<Topology> NewSingle(Pools& pools, Address server) {
  return std::make_unique<Single>(pools, std::move(server));
}

}  // namespace tarn::db
