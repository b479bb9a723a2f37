// Test fixtures for deliveries: a loopback HTTP server that records what it
// receives and answers with a fixed status and body, and a log stream that
// keeps every record in memory.
#pragma once

#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/log/stream.h"

namespace tarn::notifier::testing {

class HookServer {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  explicit HookServer(int status = 200, std::string body = "ok", std::string type = "text/plain")
      : status_(status), body_(std::move(body)), type_(std::move(type)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.method, req.target, req.body, req.headers});
      }
      res.status = status_;
      res.set_content(body_, type_.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;  // requests then fail to connect
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that is already running, so wait for it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HookServer() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  int status_;
  std::string body_;
  std::string type_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

// Keeps every record, at every level, as parsed JSON.
class CaptureStream : public log::Stream {
 public:
  bool Accepts(log::Level, std::string_view, std::string_view) override { return true; }
  Err Write(const log::Record& record) override {
    std::string line;
    log::AppendRecord(line, record, log::Converter::Bunyan, false);
    std::lock_guard lock(mu_);
    lines_.push_back(nlohmann::json::parse(line));
    return nullptr;
  }
  std::string String() const override { return "Stream to memory"; }

  std::vector<nlohmann::json> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records whose message is `msg`.
  std::vector<nlohmann::json> find(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines()) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace tarn::notifier::testing
