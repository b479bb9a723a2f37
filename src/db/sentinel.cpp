// A master found through Sentinel: the configured sentinels are asked in
// turn for the master's address, and asked again after a failover.
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/text/format.h"
#include "db/topology.h"

namespace tarn::db {

namespace {

// Answers that say the server is not (or not yet) the writable master. A
// refused reply says nothing about the role and is not retried.
bool notMaster(const Err& err) {
  if (!err || IsReplyLimitError(err)) return false;
  if (!IsServerReplyError(err)) return true;
  const std::string text = err->Text();
  return text.starts_with("READONLY") || text.starts_with("LOADING") || text.starts_with("MASTERDOWN");
}

class Sentinel final : public Topology {
 public:
  Sentinel(Pools& pools, std::vector<Address> sentinels, std::string masterName, log::Logger logger)
      : pools_(pools),
        sentinels_(std::move(sentinels)),
        masterName_(std::move(masterName)),
        logger_(std::move(logger)) {}

  Err Connect() override { return master().err; }

  Result<Reply> Command(std::span<const std::string_view> args) override {
    const auto deadline = std::chrono::steady_clock::now() + SettleTimeout(pools_.settings()).Chrono();
    for (int attempt = 0;; ++attempt) {
      auto [pool, err] = master();
      if (!err) {
        auto reply = pool->Command(args);
        if (!notMaster(reply.err)) return reply;
        err = reply.err;
        logger_.Debugf("Master %s at %s failed (%s); asking the sentinels again", masterName_, pool->address().String(),
                       err);
        dropMaster(pool);
      }
      if (pools_.Closed() || std::chrono::steady_clock::now() >= deadline) return err;
      PauseBeforeRetry(attempt);
    }
  }

  bool Knows(const Address& a) const override {
    std::shared_lock lock(mu_);
    return master_ && master_->address() == a;
  }

  Result<Handle> DialDedicated() override {
    auto [pool, err] = master();
    if (err) return err;
    auto h = pool->Dial(false);
    if (!h.err) return h;
    dropMaster(pool);
    auto again = master();
    if (again.err) return again.err;
    return again.value->Dial(false);
  }

  void Close() override {
    std::unique_lock lock(mu_);
    master_.reset();
  }

 private:
  using PoolPtr = Pools::PoolPtr;

  // The master's pool, asking the sentinels when none is known.
  Result<PoolPtr> master() {
    const uint64_t seen = generation_.load();
    if (pools_.Closed()) return RedisError("redis: client is closed");
    {
      std::shared_lock lock(mu_);
      if (master_) return master_;
    }
    if (Err err = resolveMaster(seen)) return err;
    std::shared_lock lock(mu_);
    if (!master_) return RedisError("redis: client is closed");
    return master_;
  }

  // One lookup at a time; a caller that waited for another one's lookup
  // uses its result (the generation moved on).
  [[nodiscard]] Err resolveMaster(uint64_t seen) {
    std::lock_guard lookup(lookupMu_);
    if (generation_.load() != seen) {
      std::shared_lock lock(mu_);
      if (master_) return nullptr;
    }
    const Options& settings = pools_.settings();
    Err last;
    for (const auto& sentinel : sentinels_) {
      auto [h, err] = ConnectTo(sentinel, settings, true);
      if (err) {
        last = err;
        continue;
      }
      const std::string_view ask[] = {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", masterName_};
      auto [reply, rerr] = RunCommand(h.get(), ask);
      if (rerr) {
        last = rerr;
        continue;
      }
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
        last = RedisError(text::Sprintf("redis: sentinel %s does not know master %s", sentinel.String(), masterName_));
        continue;
      }
      auto [address, aerr] =
          ParseAddress(text::Sprintf("%s:%s", ReplyText(reply->element[0]), ReplyText(reply->element[1])), "master");
      if (aerr) {
        last = aerr;
        continue;
      }
      // The sentinel may name a server that has not taken up the role yet (a
      // promotion under way) or no longer has it; only a master will do.
      PoolPtr pool = pools_.For(address);
      const std::string_view role[] = {"ROLE"};
      auto [roleReply, roleErr] = pool->Command(role);
      if (roleErr) {
        last = roleErr;
        continue;
      }
      if (roleReply->type != REDIS_REPLY_ARRAY || roleReply->elements < 1 ||
          ReplyText(roleReply->element[0]) != "master") {
        last = RedisError(
            text::Sprintf("redis: %s, named by sentinel %s, is not a master", address.String(), sentinel.String()));
        continue;
      }
      {
        std::unique_lock lock(mu_);
        if (pools_.Closed()) return RedisError("redis: client is closed");
        master_ = pool;
      }
      generation_.fetch_add(1);
      logger_.Debugf("Master %s is at %s", masterName_, address.String());
      return nullptr;
    }
    if (!last) last = RedisError("redis: no sentinel given");
    return RedisError(text::Sprintf("redis: no sentinel gave the master %s: %s", masterName_, last->Text()));
  }

  void dropMaster(const PoolPtr& pool) {
    {
      std::unique_lock lock(mu_);
      if (master_ == pool) master_.reset();
    }
    pools_.Drop(pool);
  }

  Pools& pools_;
  const std::vector<Address> sentinels_;
  const std::string masterName_;
  const log::Logger logger_;

  mutable std::shared_mutex mu_;
  PoolPtr master_;

  std::mutex lookupMu_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace

std::unique_ptr<Topology> NewSentinel(Pools& pools, std::vector<Address> sentinels, std::string masterName,
                                      log::Logger logger) {
  return std::make_unique<Sentinel>(pools, std::move(sentinels), std::move(masterName), std::move(logger));
}

}  // namespace tarn::db
