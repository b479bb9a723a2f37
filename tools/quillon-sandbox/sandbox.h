// A local stand-in for the Quillon admin API (and, in legacy mode, for the
// Braelgate 2.x API), for tests and the demo. It keeps the configuration
// entries as the clients send them (compact JSON), serves them back, and can
// be told to misbehave (fault rules) from a file or over HTTP.
//
// Thread-safety: the server's threads share one Sandbox; every access to the
// state and the fault settings takes the sandbox's lock.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors/result.h"

namespace sandbox {

enum class Mode { Quillon, Braelgate };

struct Settings {
  Mode mode = Mode::Quillon;
  std::string user = "admin";
  std::string password = "admin";
  // The bearer token handed out at login; empty: a random one.
  std::string token;
  // Written after every change when not empty.
  std::string stateFile;
  // Compress every answer with gzip.
  bool gzip = false;
  // A delay before every API answer, imitating a distant service.
  int latencyMs = 0;
  bool verbose = false;
};

// One configuration entry as received: its identifier and compact JSON.
struct Entry {
  std::string id;
  std::string json;
};

// The entries of one resource in the order they came, with an index by
// identifier: finding, adding and deleting an entry cost the same whatever
// the number held. A configuration may hold several entries with one
// identifier; a deletion takes the first of them.
class EntryList {
 public:
  using const_iterator = std::list<Entry>::const_iterator;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }

  bool Contains(const std::string& id) const { return index_.contains(id); }
  void Add(Entry e);
  // Removes the first entry with that identifier; false when there is none.
  bool Remove(const std::string& id);

 private:
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::vector<std::list<Entry>::iterator>> index_;
};

struct State {
  std::string proxy;
  EntryList destinations;
  EntryList storages;
  EntryList tenants;
  std::optional<std::string> commander;
  // Legacy mode: the one legacy storage object, served under "cobaltdesk".
  std::optional<std::string> legacyStorage;
};

// A fault rule: requests matching method (empty: any) and path (exact, or a
// prefix when it ends in "*") are answered as the rule says.
struct Fault {
  std::string method;
  std::string path;
  int status = 0;  // 0: the normal status
  std::optional<std::string> body;
  std::string contentType;  // default "application/json"
  int delayMs = 0;
  bool hang = false;     // never answer (until the sandbox stops)
  bool gzip = false;     // compress the answer
  bool nonJSON = false;  // answer 200 with a body that is not JSON
  int times = 0;         // how many requests it applies to; 0: all
  // Abort the connection before answering anything.
  bool drop = false;
  // Send the headers and part of the body (resetAfterBytes; negative: half
  // of it), then abort the connection.
  bool reset = false;
  int resetAfterBytes = -1;
  // Send the body chunkBytes at a time (default 1), waiting chunkDelayMs
  // before each piece.
  int chunkDelayMs = 0;
  int chunkBytes = 0;
  // Send the gzip form of the body cut to its first half.
  bool truncateGzip = false;
  // Answer 302 with a Location naming the request itself.
  bool redirectLoop = false;
  // Spaces put before the body (still the same JSON), for large answers.
  int64_t padBytes = 0;
  // Above 0: answer with a gzip stream that inflates to that many bytes of
  // spaces (whole MiB), a few MB on the wire.
  int64_t gzipBomb = 0;
  // Headers added to the answer (such as Retry-After).
  std::map<std::string, std::string> headers;
  // Carry the request out (store the entry) before the delay, the drop or
  // the hang: the client's write took effect, though it may never hear so.
  bool store = false;
};

struct Faults {
  std::vector<Fault> rules;
  // Entries (by "name" or "id") that additions refuse with 409.
  std::vector<std::string> refuseNames;
  // A delay before every answer.
  int delayMs = 0;
  // Above 0: once that many API POSTs (the login excepted) were answered,
  // every later API request has its connection aborted without an answer.
  int closeAfterPosts = 0;
};

// One request as seen, for tests (GET /_sandbox/requests).
struct Seen {
  std::string method;
  std::string path;  // decoded
  std::map<std::string, std::string> headers;
  std::string body;
  std::string target;  // the request target as sent: escaped path and query
};

// What the API saw, for tests and benchmarks (GET /_sandbox/stats).
struct Stats {
  int64_t requests = 0;
  // Connections the API requests came on (distinct client ports).
  int64_t connections = 0;
  int inFlight = 0;
  // The most API requests being answered at the same time.
  int maxInFlight = 0;
};

class Sandbox {
 public:
  explicit Sandbox(Settings settings);

  // Loads the initial configuration (the backup document's shape).
  [[nodiscard]] tarn::Err LoadConfig(const std::string& text);
  // Reads fault settings from their JSON form.
  [[nodiscard]] tarn::Err LoadFaults(const std::string& text);

  void Install(httplib::Server& server);
  // Wakes hanging handlers, delays and slow bodies so the server can stop;
  // requests answered from then on that would wait get 503 at once.
  void Shutdown();
  // Waits until no request is being answered (API and control alike), at
  // most `grace`; true when none is.
  bool WaitIdle(std::chrono::milliseconds grace);

  std::string StateJSON() const;

 private:
  struct Answer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
  };

  void serve(const httplib::Request& req, httplib::Response& res);
  Answer dispatch(const httplib::Request& req);
  Answer quillon(const std::string& method, const std::string& path, const httplib::Request& req);
  Answer braelgate(const std::string& method, const std::string& path, const httplib::Request& req);
  Answer control(const std::string& method, const std::string& path, const httplib::Request& req);

  Answer addEntry(EntryList& list, const std::string& body, const char* kind);
  Answer deleteEntry(EntryList& list, const std::string& id, const char* kind);
  std::optional<Fault> matchFault(const std::string& method, const std::string& path);
  // Sleeps `ms` unless the sandbox stops first; false when it stopped.
  bool pause(int ms);
  void saveState() const;
  std::string stateJSONLocked() const;

  Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  // Requests inside serve() now, control calls included.
  int active_ = 0;
  std::condition_variable idle_;
  State state_;
  Faults faults_;
  std::deque<Seen> seen_;
  // API POSTs answered so far (the login excepted), for closeAfterPosts.
  int posts_ = 0;
  Stats stats_;
  std::set<std::string> connections_;
};

// Lets the socket listening on `port` queue as many connections as the
// system allows. The HTTP library listens with a backlog of 5: a client
// opening 16 connections at once had the ones beyond it wait a second for
// the retransmission of their SYN.
void WidenBacklog(int port);

// Shuts down (`how`: SHUT_RD, SHUT_RDWR) every connection the server
// accepted on `port` that is still open. After Server::stop, SHUT_RD ends
// the workers waiting for a kept connection's next request at once, while
// an answer being written still goes out whole.
void EndConnections(int port, int how);

// The JSON error record of the service.
std::string ErrorRecord(int status, const std::string& id, const std::string& message);

}  // namespace sandbox
