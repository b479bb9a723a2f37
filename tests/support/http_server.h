// Small HTTP peers for tests, all on 127.0.0.1 and a free port:
// - HttpServer: a cpp-httplib server in its own thread that records every
//   request its routes receive;
// - RawServer: a bare TCP listener that accepts connections and then hangs,
//   closes them at once, or writes a fixed answer, recording the bytes of
//   each request; for transport failures and exact header checks.
//
// Thread-safety: set routes before Start(); the recorded requests may be
// read from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn::testing {

// One request as a route saw it.
struct RecordedRequest {
  std::string method;
  // The path, decoded, without the query.
  std::string path;
  // The request target as sent: the path with its query, or the absolute
  // URL a proxy is asked for.
  std::string target;
  std::string body;
  httplib::Headers headers;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(const std::string& name) const;
  // Every value of a header, in order.
  std::vector<std::string> Values(const std::string& name) const;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes (regular-expression patterns, as cpp-httplib takes them).
  HttpServer& Get(const std::string& pattern, Handler h);
  HttpServer& Post(const std::string& pattern, Handler h);
  HttpServer& Delete(const std::string& pattern, Handler h);
  // GET, POST, PUT, PATCH and DELETE.
  HttpServer& Any(const std::string& pattern, Handler h);

  // Starts serving; routes added afterwards are not seen reliably.
  HttpServer& Start();
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string URL(std::string_view path = "/") const;
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  httplib::Server& server() { return server_; }

 private:
  Handler record(Handler h);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

// A handler that answers every request with `status`, `body` and
// `contentType` (a webhook, an API that always says the same).
HttpServer::Handler Answer(int status, std::string body, std::string contentType = "text/plain");

class RawServer {
 public:
  enum class Mode {
    Hang,   // read the request, never answer; the connection stays open
    Close,  // read the request, close the connection without a word
    Reply,  // read the request, write `reply`, close
  };

  explicit RawServer(Mode mode, std::string reply = {});
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string URL(std::string_view path = "/") const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // The bytes of each request (headers and body), in arrival order.
  std::vector<std::string> Requests() const;

 private:
  void loop();
  void serve(int fd);

  Mode mode_;
  std::string reply_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// The value of header `name` in a raw request text ("" when absent).
std::string RawHeader(std::string_view request, std::string_view name);
// The header names of a raw request, in the order they were sent.
std::vector<std::string> RawHeaderNames(std::string_view request);

}  // namespace tarn::testing
