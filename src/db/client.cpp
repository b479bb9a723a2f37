#include "db/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace tarn::db {

namespace {

constexpr std::string_view kReplyKind = "RedisError";
constexpr std::string_view kIOKind = "OpError";
constexpr int kSlots = 16384;
// MOVED and ASK answers followed for one command before giving up: more
// means the nodes disagree about the map.
constexpr int kMaxRedirects = 16;

timeval toTimeval(Duration d) {
  if (d.Nanoseconds() <= 0) return timeval{0, 0};
  int64_t us = d.Nanoseconds() / 1000;
  if (us == 0) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

Duration orDefault(Duration d, Duration fallback) {
  if (d.IsZero()) return fallback;
  if (d.Nanoseconds() < 0) return Duration(0);
  return d;
}

[[nodiscard]] Err ioError(const redisContext* c, std::string_view what) {
  std::string text = c && c->errstr[0] ? c->errstr : "connection failed";
  if (!what.empty()) text = std::string(what) + ": " + text;
  return NewPlain(std::move(text), std::string(kIOKind));
}

// An idle connection whose socket is readable has been closed by the server
// (or holds data nobody asked for): either way it cannot be trusted.
bool looksAlive(const redisContext* c) {
  if (c->err) return false;
  pollfd p{c->fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

// A plain connection with the client's time-outs, nothing sent yet.
Result<Handle> connectTo(const Address& a, const ClientOptions& o, bool withReadTimeout) {
  const Duration dialTimeout = orDefault(o.dialTimeout, Duration(std::chrono::seconds(5)));
  const Duration readTimeout =
      withReadTimeout ? orDefault(o.readTimeout, Duration(std::chrono::seconds(3))) : Duration(0);
  const Duration writeTimeout = orDefault(o.writeTimeout, orDefault(o.readTimeout, Duration(std::chrono::seconds(3))));
  const std::string where = text::Sprintf("dial tcp %s", a.String());
  Handle h;
  if (dialTimeout.Nanoseconds() > 0) {
    h.reset(redisConnectWithTimeout(a.host.c_str(), a.port, toTimeval(dialTimeout)));
  } else {
    h.reset(redisConnect(a.host.c_str(), a.port));
  }
  if (!h) return NewPlain(where + ": out of memory", std::string(kIOKind));
  if (h->err) return ioError(h.get(), where);
  BoundReplies(h->reader, o.replyLimits);
  timeval rt = toTimeval(readTimeout);
  timeval wt = toTimeval(writeTimeout);
  ::setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  ::setsockopt(h->fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
  redisEnableKeepAlive(h.get());
  return h;
}

std::string_view replyText(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? std::string_view(r->str, r->len)
                                                                               : std::string_view();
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

// Answers that say the server is not (or not yet) the writable master. A
// refused reply says nothing about the role and is not retried.
bool notMaster(const Err& err) {
  if (!err || IsReplyLimitError(err)) return false;
  if (!IsServerReplyError(err)) return true;
  const std::string text = err->Text();
  return text.starts_with("READONLY") || text.starts_with("LOADING") || text.starts_with("MASTERDOWN");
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

void pause(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(500, 25 << std::min(attempt, 5))));
}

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

// ---- errors and single commands ----

[[nodiscard]] Err RedisError(std::string message) {
  return NewPlain(std::move(message), std::string(kReplyKind));
}

bool IsServerReplyError(const Err& err) {
  return err && err->KindName() == kReplyKind;
}

Result<Reply> RunCommand(redisContext* c, std::span<const std::string_view> args) {
  constexpr size_t kInline = 16;
  const char* argvInline[kInline];
  size_t lenInline[kInline];
  std::vector<const char*> argvHeap;
  std::vector<size_t> lenHeap;
  const char** argv = argvInline;
  size_t* lens = lenInline;
  if (args.size() > kInline) {
    argvHeap.resize(args.size());
    lenHeap.resize(args.size());
    argv = argvHeap.data();
    lens = lenHeap.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  if (redisAppendCommandArgv(c, static_cast<int>(args.size()), argv, lens) != REDIS_OK) return ioError(c, {});
  auto reply = ReadReply(c);
  if (reply.err) return reply.err;
  if (reply.value->type == REDIS_REPLY_ERROR) return RedisError(std::string(reply.value->str, reply.value->len));
  return reply;
}

Result<Reply> ReadReply(redisContext* c) {
  // A refused reply leaves the rest of it unread: the connection is marked
  // failed, so that nobody reads on in the middle of it.
  auto refuse = [c](Err refusal) -> Err {
    c->err = REDIS_ERR_PROTOCOL;
    std::snprintf(c->errstr, sizeof c->errstr, "%s", refusal->Text().c_str());
    return refusal;
  };
  auto failed = [&]() -> Err {
    if (Err refusal = Refusal(c->reader)) return refuse(std::move(refusal));
    return ioError(c, {});
  };
  // The same steps as redisGetReply, with a look at the pending item
  // before each read: hiredis would buffer a bulk string of any announced
  // length before showing it.
  void* raw = nullptr;
  if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return failed();
  if (!raw) {
    int done = 0;
    do {
      if (redisBufferWrite(c, &done) != REDIS_OK) return ioError(c, {});
    } while (!done);
    while (!raw) {
      if (Err refusal = CheckPending(c->reader)) return refuse(std::move(refusal));
      if (redisBufferRead(c) != REDIS_OK) return ioError(c, {});
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return failed();
    }
  }
  return Reply(static_cast<redisReply*>(raw));
}

// ---- NodePool ----

Result<Handle> NodePool::Dial(bool withReadTimeout) {
  const int attempts = 1 + std::max(0, options_.maxRetries);
  Err last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      // Short, growing pauses: a server that restarts is usually back within
      // a fraction of a second.
      auto pause = std::chrono::milliseconds(std::min(512, 8 << std::min(i - 1, 6)));
      std::this_thread::sleep_for(pause);
    }
    auto [h, err] = connectTo(address_, options_, withReadTimeout);
    if (err) {
      last = err;
      continue;
    }
    if (!options_.password.empty() || !options_.username.empty()) {
      std::vector<std::string_view> auth = {"AUTH"};
      if (!options_.username.empty()) auth.push_back(options_.username);
      auth.push_back(options_.password);
      auto r = RunCommand(h.get(), auth);
      if (r.err) {
        // A refused password (or reply) will not get better by trying again.
        if (IsServerReplyError(r.err) || IsReplyLimitError(r.err)) return r.err;
        last = r.err;
        continue;
      }
    }
    if (options_.dbid != 0) {
      const std::string db = std::to_string(options_.dbid);
      const std::string_view select[] = {"SELECT", db};
      auto r = RunCommand(h.get(), select);
      if (r.err) {
        if (IsServerReplyError(r.err)) return r.err;
        last = r.err;
        continue;
      }
    }
    return std::move(h);
  }
  return last;
}

Result<Handle> NodePool::acquire() {
  // Probing costs a system call per command. A connection given back a
  // moment ago is taken as it is: under load that is every command, and a
  // server gone since then fails this one command, whose handle is then
  // dropped, so the next one dials anew.
  constexpr auto kProbeAfter = std::chrono::milliseconds(50);
  for (;;) {
    Idle idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return RedisError("redis: client is closed");
      if (idle_.empty()) break;
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
    Handle& h = idle.handle;
    if (std::chrono::steady_clock::now() - idle.since < kProbeAfter ? !h->err : looksAlive(h.get())) {
      return std::move(h);
    }
    // Dropped here; try the next idle one or dial anew.
  }
  return Dial(true);
}

void NodePool::release(Handle h) {
  if (!h || h->err) return;
  std::lock_guard lock(mu_);
  if (!closed_ && idle_.size() < options_.poolSize) idle_.push_back({std::move(h), std::chrono::steady_clock::now()});
}

Result<Reply> NodePool::Command(std::span<const std::string_view> args, bool asking) {
  auto h = acquire();
  if (h.err) return h.err;
  if (asking) {
    const std::string_view ask[] = {"ASKING"};
    if (auto r = RunCommand(h.value.get(), ask); r.err) {
      release(std::move(h.value));
      return r.err;
    }
  }
  auto reply = RunCommand(h.value.get(), args);
  release(std::move(h.value));
  return reply;
}

void NodePool::Close() {
  std::vector<Idle> drop;
  std::lock_guard lock(mu_);
  closed_ = true;
  drop.swap(idle_);
}

bool NodePool::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- Client ----

Client::Client(ClientOptions options) : options_(std::move(options)), topology_(options_.topology()) {
  if (topology_ == Topology::Single) single_ = poolFor(Address{options_.host, options_.port});
  if (topology_ == Topology::Cluster) slots_.resize(kSlots);
}

Client::~Client() {
  Close();
}

Client::PoolPtr Client::poolFor(const Address& a) {
  const std::string key = a.String();
  std::unique_lock lock(mu_);
  auto& pool = pools_[key];
  if (!pool || pool->Closed()) pool = std::make_shared<NodePool>(a, options_);
  return pool;
}

bool Client::knows(const Address& a) const {
  switch (topology_) {
    case Topology::Single:
      return a == Address{options_.host, options_.port};
    case Topology::Sentinel: {
      std::shared_lock lock(mu_);
      return master_ && master_->address() == a;
    }
    case Topology::Cluster: {
      if (std::find(options_.cluster.begin(), options_.cluster.end(), a) != options_.cluster.end()) return true;
      std::shared_lock lock(mu_);
      return nodes_.contains(a.String());
    }
  }
  return false;
}

Duration Client::settle() const {
  return options_.settleTimeout.IsZero() ? Duration(std::chrono::seconds(30)) : options_.settleTimeout;
}

Err Client::Connect() {
  switch (topology_) {
    case Topology::Single: {
      const std::string_view ping[] = {"PING"};
      return single_->Command(ping).err;
    }
    case Topology::Sentinel: {
      auto [pool, err] = master();
      return err;
    }
    case Topology::Cluster:
      return refreshSlots(generation_.load());
  }
  return nullptr;
}

Result<Reply> Client::Command(std::span<const std::string_view> args) {
  if (Closed()) return RedisError("redis: client is closed");
  switch (topology_) {
    case Topology::Single:
      return single_->Command(args);
    case Topology::Sentinel:
      return sentinelCommand(args);
    case Topology::Cluster:
      return clusterCommand(args);
  }
  return RedisError("redis: unknown deployment");
}

Result<std::vector<std::string>> Client::ScanTargets() {
  if (topology_ != Topology::Cluster) return std::vector<std::string>{""};
  {
    std::shared_lock lock(mu_);
    // Every slot must have its master, or some keys would go unseen.
    if (std::none_of(slots_.begin(), slots_.end(), [](const PoolPtr& p) { return !p; })) {
      std::vector<std::string> out;
      for (const auto& m : masters_) out.push_back(m->address().String());
      return out;
    }
  }
  if (Err err = refreshSlots(generation_.load())) return err;
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& m : masters_) out.push_back(m->address().String());
  return out;
}

Result<Reply> Client::CommandOn(const std::string& target, std::span<const std::string_view> args) {
  if (target.empty()) return Command(args);
  if (Closed()) return RedisError("redis: client is closed");
  auto [address, err] = ParseAddress(target, "node");
  if (err) return err;
  if (!knows(address)) return RedisError(text::Sprintf("redis: %s is not a server of this deployment", target));
  return poolFor(address)->Command(args);
}

std::vector<std::vector<std::string_view>> Client::GroupBySlot(const std::vector<std::string>& keys) const {
  std::vector<std::vector<std::string_view>> groups;
  if (keys.empty()) return groups;
  if (topology_ != Topology::Cluster) {
    groups.emplace_back(keys.begin(), keys.end());
    return groups;
  }
  std::map<int, size_t> bySlot;
  for (const auto& k : keys) {
    auto [it, added] = bySlot.emplace(KeySlot(k), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(k);
  }
  return groups;
}

Result<Handle> Client::DialDedicated() {
  if (Closed()) return RedisError("redis: client is closed");
  switch (topology_) {
    case Topology::Single:
      return single_->Dial(false);
    case Topology::Sentinel: {
      auto [pool, err] = master();
      if (err) return err;
      auto h = pool->Dial(false);
      if (!h.err) return h;
      dropMaster(pool);
      auto again = master();
      if (again.err) return again.err;
      return again.value->Dial(false);
    }
    case Topology::Cluster: {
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
  }
  return RedisError("redis: unknown deployment");
}

void Client::Close() {
  std::map<std::string, PoolPtr> pools;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    pools.swap(pools_);
    single_.reset();
    master_.reset();
    slots_.assign(slots_.size(), nullptr);
    masters_.clear();
    nodes_.clear();
  }
  for (auto& [_, pool] : pools) pool->Close();
}

bool Client::Closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// ---- Sentinel ----

Result<Client::PoolPtr> Client::master() {
  const uint64_t seen = generation_.load();
  {
    std::shared_lock lock(mu_);
    if (closed_) return RedisError("redis: client is closed");
    if (master_) return master_;
  }
  if (Err err = resolveMaster(seen)) return err;
  std::shared_lock lock(mu_);
  if (!master_) return RedisError("redis: client is closed");
  return master_;
}

Err Client::resolveMaster(uint64_t seen) {
  std::lock_guard lookup(lookupMu_);
  if (generation_.load() != seen) {
    std::shared_lock lock(mu_);
    if (master_) return nullptr;
  }
  Err last;
  for (const auto& sentinel : options_.sentinels) {
    auto [h, err] = connectTo(sentinel, options_, true);
    if (err) {
      last = err;
      continue;
    }
    const std::string_view ask[] = {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", options_.masterName};
    auto [reply, rerr] = RunCommand(h.get(), ask);
    if (rerr) {
      last = rerr;
      continue;
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
      last = RedisError(
          text::Sprintf("redis: sentinel %s does not know master %s", sentinel.String(), options_.masterName));
      continue;
    }
    auto [address, aerr] =
        ParseAddress(text::Sprintf("%s:%s", replyText(reply->element[0]), replyText(reply->element[1])), "master");
    if (aerr) {
      last = aerr;
      continue;
    }
    // The sentinel may name a server that has not taken up the role yet (a
    // promotion under way) or no longer has it; only a master will do.
    PoolPtr pool = poolFor(address);
    const std::string_view role[] = {"ROLE"};
    auto [roleReply, roleErr] = pool->Command(role);
    if (roleErr) {
      last = roleErr;
      continue;
    }
    if (roleReply->type != REDIS_REPLY_ARRAY || roleReply->elements < 1 ||
        replyText(roleReply->element[0]) != "master") {
      last = RedisError(
          text::Sprintf("redis: %s, named by sentinel %s, is not a master", address.String(), sentinel.String()));
      continue;
    }
    {
      std::unique_lock lock(mu_);
      if (closed_) return RedisError("redis: client is closed");
      master_ = pool;
    }
    generation_.fetch_add(1);
    options_.logger.Debugf("Master %s is at %s", options_.masterName, address.String());
    return nullptr;
  }
  if (!last) last = RedisError("redis: no sentinel given");
  return RedisError(text::Sprintf("redis: no sentinel gave the master %s: %s", options_.masterName, last->Text()));
}

void Client::dropMaster(const PoolPtr& pool) {
  {
    std::unique_lock lock(mu_);
    if (master_ == pool) master_.reset();
    auto it = pools_.find(pool->address().String());
    if (it != pools_.end() && it->second == pool) pools_.erase(it);
  }
  // A server that stopped being the master keeps no pooled connection.
  pool->Close();
}

Result<Reply> Client::sentinelCommand(std::span<const std::string_view> args) {
  const auto deadline = std::chrono::steady_clock::now() + settle().Chrono();
  for (int attempt = 0;; ++attempt) {
    auto [pool, err] = master();
    if (!err) {
      auto reply = pool->Command(args);
      if (!notMaster(reply.err)) return reply;
      err = reply.err;
      options_.logger.Debugf("Master %s at %s failed (%s); asking the sentinels again", options_.masterName,
                             pool->address().String(), err);
      dropMaster(pool);
    }
    if (Closed() || std::chrono::steady_clock::now() >= deadline) return err;
    pause(attempt);
  }
}

// ---- Cluster ----

Err Client::refreshSlots(uint64_t seen) {
  std::lock_guard lookup(lookupMu_);
  if (generation_.load() != seen) return nullptr;
  std::vector<PoolPtr> candidates;
  {
    std::shared_lock lock(mu_);
    candidates = masters_;
  }
  for (const auto& seed : options_.cluster) candidates.push_back(poolFor(seed));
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
      std::string host(replyText(who->element[0]));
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
      PoolPtr owner = poolFor(*master);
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
      if (closed_) return RedisError("redis: client is closed");
      slots_ = std::move(slots);
      masters_ = std::move(masters);
      nodes_ = std::move(nodes);
    }
    generation_.fetch_add(1);
    options_.logger.Tracef("Read the slot map from %s", node->address().String());
    return nullptr;
  }
  if (!last) last = RedisError("redis: no cluster node given");
  return RedisError(text::Sprintf("redis: no cluster node gave the slot map: %s", last->Text()));
}

Client::PoolPtr Client::slotOwner(int slot) const {
  std::shared_lock lock(mu_);
  return slots_.empty() ? nullptr : slots_[static_cast<size_t>(slot)];
}

Client::PoolPtr Client::anyMaster() const {
  std::shared_lock lock(mu_);
  return masters_.empty() ? nullptr : masters_.front();
}

Result<Reply> Client::clusterCommand(std::span<const std::string_view> args) {
  const auto key = routingKey(args);
  const int slot = key ? KeySlot(*key) : -1;
  const auto deadline = std::chrono::steady_clock::now() + settle().Chrono();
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
          if (!knows(*target)) {
            (void)refreshSlots(seen);
            if (!knows(*target)) {
              return RedisError(text::Sprintf("redis: %s to %s refused: the cluster's slot map does not name it",
                                              moved ? "MOVED" : "ASK", target->String()));
            }
          }
          PoolPtr to = poolFor(*target);
          if (!moved) {
            askTarget = to;
            continue;
          }
          // The slot has a new owner: send this command there at once, and
          // read the whole map again since slots rarely move alone.
          {
            std::unique_lock lock(mu_);
            if (slot >= 0 && !slots_.empty()) slots_[static_cast<size_t>(slot)] = to;
          }
          options_.logger.Debugf("Slot %d moved to %s", slot, target->String());
          (void)refreshSlots(seen);
          {
            std::unique_lock lock(mu_);
            if (slot >= 0 && !slots_.empty() && !slots_[static_cast<size_t>(slot)]) {
              slots_[static_cast<size_t>(slot)] = to;
            }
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
    if (Closed() || std::chrono::steady_clock::now() >= deadline) return err;
    pause(attempt);
  }
}

}  // namespace tarn::db
