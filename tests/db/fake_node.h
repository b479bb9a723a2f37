// A stand-in for a Redis node that misbehaves: a TCP listener on a loopback
// address that reads commands (arrays of bulk strings, as hiredis sends
// them), records them, and writes whatever its answer function gives, byte
// for byte. For replies no real server would send, and for redirects to
// addresses nothing configured names.
//
// Thread-safety: one thread of its own serves every connection; the answer
// function runs on it. The records may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::db::testing {

class FakeNode {
 public:
  // The raw bytes that answer one command (its words).
  using Answer = std::function<std::string(const std::vector<std::string>& command)>;

  // Listens on `host` (any 127.x.y.z address) and a free port.
  explicit FakeNode(Answer answer, const std::string& host = "127.0.0.1");
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "HOST:PORT".
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Every command received, in arrival order.
  std::vector<std::vector<std::string>> Commands() const;
  // How many commands began with `word` (case-insensitive).
  int Count(const std::string& word) const;

 private:
  struct Peer {
    int fd;
    std::string in;
  };
  void loop();
  // Answers every whole command in `p.in`; false when the peer is gone.
  bool serve(Peer& p);

  Answer answer_;
  std::string host_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
  std::thread thread_;
};

// RESP texts for answers.
std::string Bulk(const std::string& s);
std::string Int(long long n);
// A CLUSTER SLOTS answer: every slot served by the first node, the others
// listed as its replicas (each "HOST:PORT").
std::string AllSlotsTo(const std::vector<std::string>& nodes);

}  // namespace tarn::db::testing
