// A Redis Cluster: the slot map read with CLUSTER SLOTS from the configured
// nodes or the masters already known, each key sent to the master of its
// slot, and MOVED, ASK and a cluster that is still settling followed.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "core/text/ascii.h"
#include "core/text/format.h"
#include "db/topology.h"

namespace tarn::db {

namespace {

constexpr int kSlots = 16384;
// MOVED and ASK answers followed for one command before giving up: more
// means the nodes disagree about the map.
constexpr int kMaxRedirects = 16;

const std::array<uint16_t, 256>& crcTable() {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
      t[static_cast<size_t>(i)] = crc;
    }
    return t;
  }();
  return table;
}

// The key that routes a command: its second word, except for the commands
// that name no key.
std::optional<std::string_view> routingKey(std::span<const std::string_view> args) {
  if (args.size() < 2) return std::nullopt;
  for (std::string_view keyless : {"PING", "PUBLISH", "SCAN", "INFO", "ROLE", "ECHO", "DBSIZE", "CLUSTER"}) {
    if (ascii::EqualFold(args[0], keyless)) return std::nullopt;
  }
  return args[1];
}

// "MOVED 3999 127.0.0.1:6381" or "ASK ...": the address, with the replying
// node's host when the answer leaves it out.
std::optional<Address> redirectTarget(std::string_view text, const Address& from) {
  const auto space = text.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string target(text.substr(space + 1));
  if (target.starts_with(":")) target = from.host + target;
  auto [a, err] = ParseAddress(target, "redirect");
  if (err) return std::nullopt;
  return a;
}

class Cluster final : public Topology {
 public:
  Cluster(Pools& pools, std::vector<Address> seeds, log::Logger logger)
      : pools_(pools), seeds_(std::move(seeds)), logger_(std::move(logger)), slots_(kSlots) {}

  Err Connect() override { return refreshSlots(generation_.load()); }

  Result<Reply> Command(std::span<const std::string_view> args) override;

  bool Knows(const Address& a) const override {
    if (std::find(seeds_.begin(), seeds_.end(), a) != seeds_.end()) return true;
    std::shared_lock lock(mu_);
    return nodes_.contains(a.String());
  }

  Result<std::vector<std::string>> ScanTargets() override {
    {
      std::shared_lock lock(mu_);
      // Every slot must have its master, or some keys would go unseen.
      if (std::none_of(slots_.begin(), slots_.end(), [](const PoolPtr& p) { return !p; })) return masterAddresses();
    }
    if (Err err = refreshSlots(generation_.load())) return err;
    std::shared_lock lock(mu_);
    return masterAddresses();
  }

  std::vector<std::vector<std::string_view>> GroupBySlot(const std::vector<std::string>& keys) const override {
    std::vector<std::vector<std::string_view>> groups;
    std::map<int, size_t> bySlot;
    for (const auto& k : keys) {
      auto [it, added] = bySlot.emplace(KeySlot(k), groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(k);
    }
    return groups;
  }

  Result<Handle> DialDedicated() override {
    // Any master passes on every PUBLISH.
    Err last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<PoolPtr> candidates;
      {
        std::shared_lock lock(mu_);
        candidates = masters_;
      }
      for (const auto& pool : candidates) {
        auto h = pool->Dial(false);
        if (!h.err) return h;
        last = h.err;
      }
      if (Err err = refreshSlots(generation_.load())) last = err;
    }
    return last ? last : RedisError("redis: no cluster node can be reached");
  }

  void Close() override {
    std::unique_lock lock(mu_);
    slots_.assign(slots_.size(), nullptr);
    masters_.clear();
    nodes_.clear();
  }

 private:
  using PoolPtr = Pools::PoolPtr;

  // The addresses of the masters; the caller holds `mu_`.
  std::vector<std::string> masterAddresses() const {
    std::vector<std::string> out;
    for (const auto& m : masters_) out.push_back(m->address().String());
    return out;
  }

  [[nodiscard]] Err refreshSlots(uint64_t seen);

  PoolPtr slotOwner(int slot) const {
    std::shared_lock lock(mu_);
    return slots_[static_cast<size_t>(slot)];
  }

  PoolPtr anyMaster() const {
    std::shared_lock lock(mu_);
    return masters_.empty() ? nullptr : masters_.front();
  }

  Pools& pools_;
  const std::vector<Address> seeds_;
  const log::Logger logger_;

  mutable std::shared_mutex mu_;
  // The master of each slot (null when none is known) and the masters in
  // the order CLUSTER SLOTS gave them.
  std::vector<PoolPtr> slots_;
  std::vector<PoolPtr> masters_;
  // Every node the latest CLUSTER SLOTS answer named.
  std::set<std::string> nodes_;

  // One reading of the map at a time; a caller that waited for another
  // one's reading uses its result (the generation moved on).
  std::mutex lookupMu_;
  std::atomic<uint64_t> generation_{0};
};

Err Cluster::refreshSlots(uint64_t seen) {
  std::lock_guard lookup(lookupMu_);
  if (generation_.load() != seen) return nullptr;
  std::vector<PoolPtr> candidates;
  {
    std::shared_lock lock(mu_);
    candidates = masters_;
  }
  for (const auto& seed : seeds_) candidates.push_back(pools_.For(seed));
  Err last;
  for (const auto& node : candidates) {
    const std::string_view ask[] = {"CLUSTER", "SLOTS"};
    auto [reply, err] = node->Command(ask);
    if (err) {
      last = err;
      continue;
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
      last = RedisError("redis: unexpected answer to CLUSTER SLOTS");
      continue;
    }
    std::vector<PoolPtr> slots(kSlots);
    std::vector<PoolPtr> masters;
    std::set<std::string> nodes;
    // A node entry: [host, port, ID...]. An empty or "?" host means "the
    // address you asked".
    auto nodeAddress = [&](const redisReply* who) -> std::optional<Address> {
      if (who->type != REDIS_REPLY_ARRAY || who->elements < 2 || who->element[1]->type != REDIS_REPLY_INTEGER) {
        return std::nullopt;
      }
      std::string host(ReplyText(who->element[0]));
      if (host.empty() || host == "?") host = node->address().host;
      return Address{std::move(host), static_cast<int>(who->element[1]->integer)};
    };
    for (size_t i = 0; i < reply->elements; ++i) {
      const redisReply* range = reply->element[i];
      if (range->type != REDIS_REPLY_ARRAY || range->elements < 3 || range->element[0]->type != REDIS_REPLY_INTEGER ||
          range->element[1]->type != REDIS_REPLY_INTEGER) {
        continue;
      }
      const auto master = nodeAddress(range->element[2]);
      if (!master) continue;
      // The replicas count as nodes too: one of them is the master after a
      // failover.
      for (size_t r = 2; r < range->elements; ++r) {
        if (auto a = nodeAddress(range->element[r])) nodes.insert(a->String());
      }
      PoolPtr owner = pools_.For(*master);
      if (std::find(masters.begin(), masters.end(), owner) == masters.end()) masters.push_back(owner);
      const auto lo = std::clamp<long long>(range->element[0]->integer, 0, kSlots - 1);
      const auto hi = std::clamp<long long>(range->element[1]->integer, 0, kSlots - 1);
      for (long long s = lo; s <= hi; ++s) slots[static_cast<size_t>(s)] = owner;
    }
    if (masters.empty()) {
      last = RedisError(text::Sprintf("redis: node %s serves no slot", node->address().String()));
      continue;
    }
    {
      std::unique_lock lock(mu_);
      if (pools_.Closed()) return RedisError("redis: client is closed");
      slots_ = std::move(slots);
      masters_ = std::move(masters);
      nodes_ = std::move(nodes);
    }
    generation_.fetch_add(1);
    logger_.Tracef("Read the slot map from %s", node->address().String());
    return nullptr;
  }
  if (!last) last = RedisError("redis: no cluster node given");
  return RedisError(text::Sprintf("redis: no cluster node gave the slot map: %s", last->Text()));
}

Result<Reply> Cluster::Command(std::span<const std::string_view> args) {
  const auto key = routingKey(args);
  const int slot = key ? KeySlot(*key) : -1;
  const auto deadline = std::chrono::steady_clock::now() + SettleTimeout(pools_.settings()).Chrono();
  PoolPtr askTarget;
  int redirects = 0;
  for (int attempt = 0;; ++attempt) {
    const uint64_t seen = generation_.load();
    PoolPtr node = askTarget ? askTarget : slot >= 0 ? slotOwner(slot) : anyMaster();
    Err err;
    if (!node) {
      err = refreshSlots(seen);
      if (!err) {
        node = slot >= 0 ? slotOwner(slot) : anyMaster();
        if (!node) err = RedisError(text::Sprintf("CLUSTERDOWN redis: slot %d is not served", slot));
      }
    }
    if (node) {
      auto reply = node->Command(args, askTarget != nullptr);
      askTarget.reset();
      if (!reply.err || IsReplyLimitError(reply.err)) return reply;
      err = reply.err;
      if (IsServerReplyError(err)) {
        const std::string text = err->Text();
        const bool moved = text.starts_with("MOVED ");
        if (moved || text.starts_with("ASK ")) {
          auto target = redirectTarget(text, node->address());
          if (!target || ++redirects > kMaxRedirects) return err;
          // Our credentials go along: only to a node of the cluster, as a
          // fresh map tells when the one at hand does not know the address.
          if (!Knows(*target)) {
            (void)refreshSlots(seen);
            if (!Knows(*target)) {
              return RedisError(text::Sprintf("redis: %s to %s refused: the cluster's slot map does not name it",
                                              moved ? "MOVED" : "ASK", target->String()));
            }
          }
          PoolPtr to = pools_.For(*target);
          if (!moved) {
            askTarget = to;
            continue;
          }
          // The slot has a new owner: send this command there at once, and
          // read the whole map again since slots rarely move alone.
          {
            std::unique_lock lock(mu_);
            if (slot >= 0) slots_[static_cast<size_t>(slot)] = to;
          }
          logger_.Debugf("Slot %d moved to %s", slot, target->String());
          (void)refreshSlots(seen);
          {
            std::unique_lock lock(mu_);
            if (slot >= 0 && !slots_[static_cast<size_t>(slot)]) slots_[static_cast<size_t>(slot)] = to;
          }
          continue;
        }
        if (!text.starts_with("TRYAGAIN") && !text.starts_with("CLUSTERDOWN") && !text.starts_with("LOADING")) {
          return err;
        }
      }
      // A broken connection, a failover under way or a slot in the middle
      // of a move: read the map again and retry.
      (void)refreshSlots(seen);
    }
    if (pools_.Closed() || std::chrono::steady_clock::now() >= deadline) return err;
    PauseBeforeRetry(attempt);
  }
}

}  // namespace

int KeySlot(std::string_view key) {
  if (const auto open = key.find('{'); open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  const auto& table = crcTable();
  uint16_t crc = 0;
  for (unsigned char ch : key) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ ch) & 0xff]);
  return crc % kSlots;
}

std::unique_ptr<Topology> NewCluster(Pools& pools, std::vector<Address> seeds, log::Logger logger) {
  return std::make_unique<Cluster>(pools, std::move(seeds), std::move(logger));
}

}  // namespace tarn::db
