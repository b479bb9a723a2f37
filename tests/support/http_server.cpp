/*
 * Provides loopback HTTP peers for tests. In HttpServer, record wraps every route handler so the
 * request is appended to requests_ under mu_ before the test's handler runs. The constructor binds
 * the port, and Start runs listen_after_bind on its own thread. RawServer owns a listening socket
 * and one thread. Its loop accepts one connection at a time and hands it to serve, which reads a
 * single request, stores its bytes and then hangs, closes or replies according to mode_. RawHeader
 * and RawHeaderNames scan the header lines of such stored bytes.
 */
#include "support/http_server.h"

#include "core/http/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tarn::testing {

namespace {

// Compares ASCII case-insensitively. Each char is cast to unsigned char because tolower on a
// negative char value is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  // A missing header and an empty value both give ""; use Has to tell them apart.
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> RecordedRequest::Values(const std::string& name) const {
  std::vector<std::string> out;
  auto [b, e] = headers.equal_range(name);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

HttpServer::HttpServer() {
  // Binds at construction so port() and URL() work before Start. A failed bind yields a
  // non-positive port and throws.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

HttpServer::~HttpServer() {
  Stop();
}

HttpServer::Handler HttpServer::record(Handler h) {
  // The request is recorded before the test's handler runs, so it appears even if the handler
  // throws. The lock is released first, so a handler may call Requests without deadlocking.
  return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(RecordedRequest{req.method, req.path, req.target, req.body, req.headers});
    }
    h(req, res);
  };
}

HttpServer& HttpServer::Get(const std::string& pattern, Handler h) {
  server_.Get(pattern, record(std::move(h)));
  return *this;
}
HttpServer& HttpServer::Post(const std::string& pattern, Handler h) {
  server_.Post(pattern, record(std::move(h)));
  return *this;
}
HttpServer& HttpServer::Delete(const std::string& pattern, Handler h) {
  server_.Delete(pattern, record(std::move(h)));
  return *this;
}
HttpServer& HttpServer::Any(const std::string& pattern, Handler h) {
  // One wrapped handler is shared by all five methods, so a request is recorded once whichever
  // method it uses.
  Handler r = record(std::move(h));
  server_.Get(pattern, r);
  server_.Post(pattern, r);
  server_.Put(pattern, r);
  server_.Patch(pattern, r);
  server_.Delete(pattern, r);
  return *this;
}

HttpServer& HttpServer::Start() {
  // A second Start while the thread exists does nothing.
  if (thread_.joinable()) return *this;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits at most about one second (500 × 2 ms) for the server to run, then returns whether or not
  // it is running.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return *this;
}

void HttpServer::Stop() {
  // The request helper keeps this thread's connections open; a server
  // stops only once its connections are closed or idle past its keep-alive
  // time-out.
  tarn::http::CloseConnections();
  // Connections are closed even when the server never started; only the join needs the thread.
  if (!thread_.joinable()) return;
  // stop() makes listen_after_bind return on the server thread, so the join can finish.
  server_.stop();
  thread_.join();
}

std::string HttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

HttpServer::Handler Answer(int status, std::string body, std::string contentType) {
  return
      [status, body = std::move(body), type = std::move(contentType)](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, type);
      };
}

RawServer::RawServer(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
  // SOCK_CLOEXEC keeps the listening socket out of programs the test starts.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads back the chosen one.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts only after every field it reads is set.
  thread_ = std::thread([this] { loop(); });
}

RawServer::~RawServer() {
  // The loop sees stop_ within one 20 ms poll, but a serve in progress can hold the join for up to
  // its 2 s limit.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Connections kept by Hang mode stay open until here.
  for (int fd : held_) ::close(fd);
  ::close(listenFd_);
}

std::string RawServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawServer::loop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms poll lets the loop notice stop_ while no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before reading, so a client that connects and sends nothing still counts.
    ++connections_;
    // Served on the loop thread, so connections are handled one after another.
    serve(fd);
  }
}

void RawServer::serve(int fd) {
  // Read the head, then as much body as Content-Length announces; give up
  // after a short while so a silent client cannot stall the loop.
  std::string data;
  // npos means the blank line ending the head has not arrived yet.
  size_t need = std::string::npos;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    if (need == std::string::npos) {
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t bodyLen = 0;
        // end + 2 keeps the last header's CRLF so RawHeader can see it. For "GET /
        // HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", end is 33 and need is 33 + 4 + 3 = 40, the
        // whole text.
        std::string cl = RawHeader(data.substr(0, end + 2), "Content-Length");
        if (!cl.empty()) bodyLen = std::stoul(cl);
        need = end + 4 + bodyLen;
      }
    }
    // Bytes read past need in the same chunk stay in data.
    if (need != std::string::npos && data.size() >= need) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // End of stream or a read error stops reading; the bytes so far are still recorded.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every accepted connection adds one entry, even an empty or timed-out one.
    requests_.push_back(data);
  }
  switch (mode_) {
    case Mode::Hang:
      held_.push_back(fd);
      return;
    case Mode::Close:
      ::close(fd);
      return;
    case Mode::Reply: {
      size_t off = 0;
      while (off < reply_.size()) {
        ssize_t n = ::write(fd, reply_.data() + off, reply_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return;
    }
  }
}

std::string RawHeader(std::string_view request, std::string_view name) {
  // The first CRLF ends the request line; scanning starts at the line after it.
  size_t pos = request.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    size_t end = request.find("\r\n", start);
    // An empty line ends the head. A last line without a CRLF is also never read.
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = request.substr(start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

std::vector<std::string> RawHeaderNames(std::string_view request) {
  std::vector<std::string> out;
  size_t pos = request.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    size_t end = request.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = request.substr(start, end - start);
    auto colon = line.find(':');
    // Names keep their case as sent, and repeated headers appear once per occurrence.
    if (colon != std::string_view::npos) out.emplace_back(line.substr(0, colon));
    pos = end;
  }
  return out;
}

}  // namespace tarn::testing
