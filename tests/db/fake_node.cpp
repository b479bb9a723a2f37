/*
 * Runs a TCP server on a loopback address with one thread that polls the listening socket and
 * every accepted peer, gathers each peer's bytes and cuts them into whole RESP arrays of bulk
 * strings. Each command is recorded under `mu_` before the answer function's bytes are sent back.
 * The constructor must succeed for `ok()` to hold: on any socket error `listenFd_` stays -1 and no
 * thread starts. The destructor sets `stop_` and joins the thread before closing the listener. The
 * free functions build RESP texts for answers.
 */
#include "fake_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "core/text/ascii.h"

namespace tarn::db::testing {

namespace {

// "<digits>\r\n" at `pos` after the marker `kind`; advances `pos`.
std::optional<size_t> header(std::string_view in, size_t& pos, char kind) {
  // Returns nothing when the marker is missing or the line has no CRLF yet, so the caller waits
  // for more bytes; e.g. "*2\r\n" at 0 gives 2 and moves `pos` to 4.
  if (pos >= in.size() || in[pos] != kind) return std::nullopt;
  const auto end = in.find("\r\n", pos);
  if (end == std::string_view::npos) return std::nullopt;
  size_t n = 0;
  std::from_chars(in.data() + pos + 1, in.data() + end, n);
  pos = end + 2;
  return n;
}

// One whole command at the start of `in`, and its length; nothing while it
// is incomplete.
std::optional<std::pair<std::vector<std::string>, size_t>> command(std::string_view in) {
  size_t pos = 0;
  const auto words = header(in, pos, '*');
  if (!words) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < *words; ++i) {
    const auto len = header(in, pos, '$');
    // A bulk whose bytes or trailing CRLF have not all arrived yet leaves the whole command
    // unparsed: "*1\r\n$4\r\nPING\r\n" parses to {"PING"} and 14 bytes, while any shorter prefix
    // gives nothing.
    if (!len || pos + *len + 2 > in.size()) return std::nullopt;
    out.emplace_back(in.substr(pos, *len));
    pos += *len + 2;
  }
  return std::pair{std::move(out), pos};
}

}  // namespace

FakeNode::FakeNode(Answer answer, const std::string& host) : answer_(std::move(answer)), host_(host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, read back by getsockname below.
  addr.sin_port = 0;
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  // Started last, so the thread sees `listenFd_` and `port_` already set.
  thread_ = std::thread([this] { loop(); });
}

FakeNode::~FakeNode() {
  // The loop checks `stop_` at least every 20 ms (its poll timeout), which bounds this join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<std::vector<std::string>> FakeNode::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

int FakeNode::Count(const std::string& word) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : commands_) n += !c.empty() && ascii::EqualFold(c.front(), word) ? 1 : 0;
  return n;
}

void FakeNode::loop() {
  std::vector<Peer> peers;
  while (!stop_) {
    // `fds[0]` is the listener and `fds[i]` is `peers[i - 1]`; a peer accepted in this pass is
    // polled from the next pass on.
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
    // A timeout or an interrupted poll only rechecks `stop_`.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
        peers.push_back({fd, {}});
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Peer& p = peers[i - 1];
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) p.in.append(buf, static_cast<size_t>(n));
      // A read of 0 or less, or a failed send, closes the peer; it is marked -1 rather than erased
      // so the index mapping holds until the loop ends.
      if (n <= 0 || !serve(p)) {
        ::close(p.fd);
        p.fd = -1;
      }
    }
    std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
  }
  for (const auto& p : peers) ::close(p.fd);
}

bool FakeNode::serve(Peer& p) {
  // Pipelined commands are answered one after another; an incomplete tail stays in `p.in` for the
  // next read.
  while (auto c = command(p.in)) {
    p.in.erase(0, c->second);
    {
      std::lock_guard lock(mu_);
      commands_.push_back(c->first);
    }
    // Called after the lock is released, so an answer function may call Count or Commands without
    // deadlocking on `mu_`.
    const std::string out = answer_(c->first);
    for (size_t sent = 0; sent < out.size();) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends
      // continue from `sent`.
      const ssize_t n = ::send(p.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
  }
  return true;
}

std::string Bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

std::string Int(long long n) {
  return ":" + std::to_string(n) + "\r\n";
}

std::string AllSlotsTo(const std::vector<std::string>& nodes) {
  std::string out = "*1\r\n*" + std::to_string(2 + nodes.size()) + "\r\n" + Int(0) + Int(16383);
  for (const auto& n : nodes) {
    const auto colon = n.rfind(':');
    out += "*2\r\n" + Bulk(n.substr(0, colon)) + Int(std::stoll(n.substr(colon + 1)));
  }
  return out;
}

}  // namespace tarn::db::testing
