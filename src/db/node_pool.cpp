#include "db/node_pool.h"

#include <poll.h>

#include <algorithm>
#include <thread>

namespace tarn::db {

namespace {

// Idle connections kept for reuse, per server.
constexpr size_t kPoolSize = 16;

// An idle connection whose socket is readable has been closed by the server
// (or holds data nobody asked for): either way it cannot be trusted.
bool looksAlive(const redisContext* c) {
  if (c->err) return false;
  pollfd p{c->fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

}  // namespace

// ---- NodePool ----

Result<Handle> NodePool::Dial(bool withReadTimeout) {
  const int attempts = 1 + std::max(0, settings_.MaxRetries);
  Err last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      // Short, growing pauses: a server that restarts is usually back within
      // a fraction of a second.
      auto pause = std::chrono::milliseconds(std::min(512, 8 << std::min(i - 1, 6)));
      std::this_thread::sleep_for(pause);
    }
    auto [h, err] = ConnectTo(address_, settings_, withReadTimeout);
    if (err) {
      last = err;
      continue;
    }
    if (!settings_.Password.empty() || !settings_.Username.empty()) {
      std::vector<std::string_view> auth = {"AUTH"};
      if (!settings_.Username.empty()) auth.push_back(settings_.Username);
      auth.push_back(settings_.Password);
      auto r = RunCommand(h.get(), auth);
      if (r.err) {
        // A refused password (or reply) will not get better by trying again.
        if (IsServerReplyError(r.err) || IsReplyLimitError(r.err)) return r.err;
        last = r.err;
        continue;
      }
    }
    if (settings_.DBID != 0) {
      const std::string db = std::to_string(settings_.DBID);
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
  const auto probeAfter = settings_.IdleProbeAfter.Chrono();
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
    if (std::chrono::steady_clock::now() - idle.since < probeAfter ? !h->err : looksAlive(h.get())) {
      return std::move(h);
    }
    // Dropped here; try the next idle one or dial anew.
  }
  return Dial(true);
}

void NodePool::release(Handle h) {
  if (!h || h->err) return;
  std::lock_guard lock(mu_);
  if (!closed_ && idle_.size() < kPoolSize) idle_.push_back({std::move(h), std::chrono::steady_clock::now()});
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

// ---- Pools ----

Pools::PoolPtr Pools::For(const Address& a) {
  const std::string key = a.String();
  std::lock_guard lock(mu_);
  auto& pool = pools_[key];
  if (!pool || pool->Closed()) pool = std::make_shared<NodePool>(a, settings_);
  return pool;
}

void Pools::Drop(const PoolPtr& pool) {
  {
    std::lock_guard lock(mu_);
    auto it = pools_.find(pool->address().String());
    if (it != pools_.end() && it->second == pool) pools_.erase(it);
  }
  pool->Close();
}

void Pools::Close() {
  std::map<std::string, PoolPtr> pools;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pools.swap(pools_);
  }
  for (auto& [_, pool] : pools) pool->Close();
}

bool Pools::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tarn::db
