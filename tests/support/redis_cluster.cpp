/*
 * Builds multi-server Redis deployments out of RedisServer children and drives them only through
 * redis-cli, parsing its text output. RedisCluster starts its nodes, joins them with redis-cli
 * --cluster create, then polls until every node reports a healthy state and the same slot
 * ownership. OwnerOf, ownership and WaitHealthy all read CLUSTER NODES through clusterNodes, and
 * MoveSlot uses OwnerOf. RedisSentinelSet starts a master, then a replica of it, then a sentinel
 * watching the master, and polls until the sentinel knows the synced replica. Both constructors
 * stop at the first failure and leave the reason in error_; servers already started are stopped
 * when their unique_ptr goes away.
 */
#include "support/redis_cluster.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace tarn::testing {

namespace {

// Splits on any run of whitespace, so leading, trailing and repeated blanks give no empty words.
std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Drops a trailing carriage return and every empty line, so an empty redis-cli reply gives no
// lines at all.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// One line of CLUSTER NODES: id, address (without the bus port), flags and
// the slot ranges it serves (migration markers left out).
struct NodeLine {
  std::string id;
  std::string address;
  bool master = false;
  std::vector<std::string> ranges;
};

// A CLUSTER NODES line has id, address, flags, master, ping-sent, pong-recv, config epoch and link
// state before its slots, hence at least eight words with slots from index 8; entries starting
// with '[' are slot migration markers and are skipped, while one like "0-5460" is kept.
std::vector<NodeLine> clusterNodes(int port) {
  std::vector<NodeLine> nodes;
  for (const auto& line : splitLines(RedisCli(port, {"CLUSTER", "NODES"}))) {
    auto w = splitWords(line);
    if (w.size() < 8) continue;
    NodeLine n;
    n.id = w[0];
    n.address = w[1].substr(0, w[1].find('@'));
    // A node whose flags contain "fail" (failing or possibly failing) does not count as a master,
    // so its slots are ignored.
    n.master = w[2].find("master") != std::string::npos && w[2].find("fail") == std::string::npos;
    for (size_t i = 8; i < w.size(); ++i) {
      if (w[i].front() != '[') n.ranges.push_back(w[i]);
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Accepts "lo-hi" or a single slot: for "5461-10922" and slot 6000, lo is 5461 and hi is 10922, so
// true; for "42", lo and hi are both 42.
bool inRange(const std::string& range, int slot) {
  const auto dash = range.find('-');
  const int lo = std::stoi(range.substr(0, dash));
  const int hi = dash == std::string::npos ? lo : std::stoi(range.substr(dash + 1));
  return slot >= lo && slot <= hi;
}

// Who serves what, as one node sees it; equal texts mean agreement.
std::string ownership(int port) {
  std::vector<std::string> parts;
  for (const auto& n : clusterNodes(port)) {
    // Replicas, failing masters and masters without slots are left out.
    if (!n.master || n.ranges.empty()) continue;
    std::string p = n.address;
    for (const auto& r : n.ranges) p += " " + r;
    parts.push_back(p);
  }
  // Sorting makes the text independent of the order in which a node lists its peers, so two nodes
  // with the same view give equal texts.
  std::sort(parts.begin(), parts.end());
  std::string all;
  for (const auto& p : parts) all += p + "\n";
  return all;
}

// Checks before looking at the deadline, so `done` runs at least once even with a zero timeout;
// sleeps 50 ms between checks.
bool pollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

RedisCluster::RedisCluster(int masters) {
  std::vector<std::string> create = {"--cluster", "create"};
  for (int i = 0; i < masters; ++i) {
    RedisServer::Options o;
    // Each server runs in its own folder, so the shared nodes.conf name does not clash; a 2000 ms
    // node timeout keeps failure detection short.
    o.args = {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", "2000"};
    nodes_.push_back(std::make_unique<RedisServer>(o));
    // Nodes already started stay in nodes_ and are stopped when the cluster goes away.
    if (!nodes_.back()->ok()) {
      error_ = nodes_.back()->error();
      return;
    }
    create.push_back(nodes_.back()->address());
  }
  create.push_back("--cluster-yes");
  // Looks for redis-cli's success line; an empty output from a failed run also counts as failure.
  if (RedisCli(nodes_[0]->port(), create).find("All 16384 slots covered") == std::string::npos) {
    error_ = "redis-cli --cluster create failed";
    return;
  }
  if (!WaitHealthy()) error_ = "the cluster did not become healthy";
}

std::string RedisCluster::seeds() const {
  std::string s;
  for (const auto& n : nodes_) s += (s.empty() ? "" : ",") + n->address();
  return s;
}

int RedisCluster::OwnerOf(int slot) const {
  for (const auto& n : clusterNodes(nodes_.at(0)->port())) {
    if (!n.master) continue;
    for (const auto& r : n.ranges) {
      if (inRange(r, slot)) return std::stoi(n.address.substr(n.address.rfind(':') + 1));
    }
  }
  return 0;
}

std::string RedisCluster::NodeId(int port) const {
  // The trailing newline and carriage return are stripped; a failed call gives an empty ID.
  std::string out = RedisCli(port, {"CLUSTER", "MYID"});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string RedisCluster::MoveSlot(int slot, int to, std::chrono::milliseconds pause) const {
  const int from = OwnerOf(slot);
  if (from == 0) return "nobody serves slot " + std::to_string(slot);
  if (from == to) return "slot " + std::to_string(slot) + " is already there";
  const std::string s = std::to_string(slot);
  const std::string fromId = NodeId(from);
  const std::string toId = NodeId(to);
  // The target is marked importing before the source starts migrating, so when the source answers
  // ASK for keys it no longer holds, the target already accepts them.
  if (RedisCli(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", fromId}) != "OK\n") return "SETSLOT IMPORTING failed";
  if (RedisCli(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", toId}) != "OK\n") return "SETSLOT MIGRATING failed";
  for (;;) {
    // redis-cli prints an empty line for an empty list: no keys left.
    const auto keys = splitLines(RedisCli(from, {"CLUSTER", "GETKEYSINSLOT", s, "50"}));
    if (keys.empty()) break;
    // The multi-key form of MIGRATE: empty key, database 0, a 5000 ms timeout, then the batch of
    // up to 50 keys after KEYS.
    std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", std::to_string(to), "", "0", "5000", "KEYS"};
    migrate.insert(migrate.end(), keys.begin(), keys.end());
    const std::string answer = RedisCli(from, migrate);
    // NOKEY is accepted because the listed keys may have been removed before MIGRATE ran.
    if (answer != "OK\n" && answer != "NOKEY\n") return "MIGRATE answered \"" + answer + "\"";
    std::this_thread::sleep_for(pause);
  }
  // The target first: once the source hands the slot over, the target must
  // already take it as its own, or the two send clients back and forth.
  std::vector<int> order = {to, from};
  for (const auto& n : nodes_) {
    // Every other node learns the new owner too, so all views agree for WaitHealthy.
    if (n->port() != to && n->port() != from) order.push_back(n->port());
  }
  for (int port : order) {
    if (RedisCli(port, {"CLUSTER", "SETSLOT", s, "NODE", toId}) != "OK\n") return "SETSLOT NODE failed";
  }
  return "";
}

bool RedisCluster::WaitHealthy(std::chrono::milliseconds timeout) const {
  return pollUntil(timeout, [&] {
    std::string first;
    for (const auto& n : nodes_) {
      const std::string info = RedisCli(n->port(), {"CLUSTER", "INFO"});
      // Every node must see the cluster as ok and count all of nodes_ as known.
      if (info.find("cluster_state:ok") == std::string::npos ||
          info.find("cluster_known_nodes:" + std::to_string(nodes_.size())) == std::string::npos) {
        return false;
      }
      const std::string own = ownership(n->port());
      // The first node's view is the reference; any node with a different view makes this round
      // fail.
      if (first.empty()) first = own;
      if (own != first) return false;
    }
    return true;
  });
}

RedisSentinelSet::RedisSentinelSet() {
  master_ = std::make_unique<RedisServer>();
  if (!master_->ok()) {
    error_ = master_->error();
    return;
  }
  RedisServer::Options r;
  // The replica follows the master from the moment it starts.
  r.args = {"--replicaof", master_->host(), std::to_string(master_->port())};
  replica_ = std::make_unique<RedisServer>(r);
  if (!replica_->ok()) {
    error_ = replica_->error();
    return;
  }
  // A single sentinel decides alone (quorum 1); short timings make a
  // failover take one to three seconds.
  RedisServer::Options s;
  s.sentinel = true;
  const std::string name = kMasterName;
  s.config = "sentinel monitor " + name + " " + master_->host() + " " + std::to_string(master_->port()) +
             " 1\n"
             "sentinel down-after-milliseconds " +
             name + " 500\nsentinel failover-timeout " + name + " 3000\nsentinel parallel-syncs " + name + " 1\n";
  sentinel_ = std::make_unique<RedisServer>(s);
  if (!sentinel_->ok()) {
    error_ = sentinel_->error();
    return;
  }
  // Ready when the replica has synced and the sentinel knows about it:
  // only then can it promote the replica.
  const bool ready = pollUntil(std::chrono::seconds(30), [&] {
    // A replica whose link to the master is not up cannot be promoted yet.
    if (RedisCli(replica_->port(), {"INFO", "replication"}).find("master_link_status:up") == std::string::npos) {
      return false;
    }
    // The replica counts as known when its port appears anywhere in the sentinel's answer.
    const std::string replicas = RedisCli(sentinel_->port(), {"SENTINEL", "REPLICAS", name});
    return replicas.find(std::to_string(replica_->port())) != std::string::npos;
  });
  if (!ready) error_ = "the sentinel set-up did not become ready";
}

int RedisSentinelSet::ReportedMasterPort() const {
  auto lines = splitLines(RedisCli(sentinel_->port(), {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", kMasterName}));
  // The answer is the host on one line and the port on the next; anything else, such as no known
  // master or a failed call, gives 0.
  if (lines.size() != 2) return 0;
  return std::atoi(lines[1].c_str());
}

bool RedisSentinelSet::WaitMaster(int port, std::chrono::milliseconds timeout) const {
  // The ROLE reply starts with the role name, so the server itself must say "master", not only the
  // sentinel.
  return pollUntil(timeout,
                   [&] { return ReportedMasterPort() == port && RedisCli(port, {"ROLE"}).rfind("master", 0) == 0; });
}

}  // namespace tarn::testing
