/*
 * Runs an HTTP test server that imitates a small JSON API in one of two modes, records every
 * request it gets and injects configured faults such as delays, hangs, dropped or reset
 * connections, redirect loops, odd or compressed bodies and slow chunked sending. Every routed
 * request enters through serve, which records it and picks a fault under mu_, then calls dispatch
 * to route it to control, quillon or braelgate. The entries, proxy, commander and storage live in
 * state_, and faults_, seen_ and stats_ hold the fault rules, recorded requests and counters; all
 * of them are guarded by mu_ and changed from many server threads. Shutdown sets stopping_ and
 * wakes every pause and slow send, and WaitIdle waits for active_ to reach zero.
 */
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "core/http/gzip.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/format.h"
#include "core/types/uuid.h"

namespace sandbox {

using tarn::Err;
namespace json = tarn::json;

namespace {

// The prefix every API path must carry; dispatch strips it, so "/api/v1/proxy" reaches quillon or
// braelgate as "proxy".
constexpr std::string_view kAPI = "/api/v1/";
// The only "type" values addEntry accepts for a destination; any other type, or none, gets a 400.
const char* const kDestinationTypes[] = {"slack", "discord", "pagerduty", "skyloom"};

// The bombs made so far, by size: a test asks for the same one many times.
std::shared_ptr<const std::string> gzipBomb(uint64_t size) {
  // The cache never evicts, and the mutex serialises both lookup and building, so a second caller
  // for a new size waits for the first to finish.
  static std::mutex mu;
  static std::map<uint64_t, std::shared_ptr<const std::string>> made;
  std::lock_guard<std::mutex> lock(mu);
  auto& bomb = made[size];
  if (!bomb) {
    auto r = tarn::http::GzipBomb(size);
    // When building fails an empty string is cached, so later requests for that size get an empty
    // body without a retry.
    bomb = std::make_shared<const std::string>(r.err ? std::string() : std::move(r.value));
  }
  return bomb;
}

std::string base64(std::string_view in) {
  // Four output characters per three input bytes, rounded up, plus one for the terminating NUL
  // that EVP_EncodeBlock writes; 5 input bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Cutting to the returned length drops that NUL.
  out.resize(static_cast<size_t>(n));
  return out;
}

// A missing member and a non-string member both read as the empty string, so callers cannot tell
// them from an empty value.
std::string jsonString(const json::Value& object, std::string_view name) {
  json::Value v = object.FindExact(name);
  return v.IsString() ? v.AsString() : std::string();
}

// The entry with "id" set to `id` (added when the client left it empty).
std::string withID(const json::Value& object, const std::string& id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  bool done = false;
  // Members keep their order and an existing "id" keeps its place with the new value; every other
  // value is rewritten in compact form.
  object.ForEachMember([&](const std::string& name, const json::Value& value) {
    w.Key(name);
    if (name == "id") {
      w.String(id);
      done = true;
    } else {
      w.Raw(value.Compact());
    }
    return true;
  });
  // With no "id" member the id is appended as the last member.
  if (!done) {
    w.Key("id");
    w.String(id);
  }
  w.EndObject();
  return out;
}

// Entries already hold compact JSON text, so they are written raw without parsing again.
void writeEntries(json::Writer& w, const EntryList& list) {
  w.BeginArray();
  for (const auto& e : list) w.Raw(e.json);
  w.EndArray();
}

// Reads an array of objects into entries; every entry needs an object.
[[nodiscard]] Err readEntries(const json::Value& v, EntryList& out, const char* what) {
  // The list is reset first, so an absent value gives an empty list and no error; on a bad element
  // the entries read before it stay in out.
  out = EntryList{};
  if (!v.HasValue()) return nullptr;
  if (!v.IsArray()) return tarn::NewPlain(tarn::text::Sprintf("%s must be an array", what));
  Err failure;
  v.ForEachElement([&](const json::Value& e) {
    if (!e.IsObject()) {
      failure = tarn::NewPlain(tarn::text::Sprintf("every entry of %s must be an object", what));
      return false;
    }
    // An entry without a string "id" is still added, under the empty id.
    out.Add(Entry{jsonString(e, "id"), e.Compact()});
    return true;
  });
  return failure;
}

bool pathMatches(const std::string& pattern, const std::string& path) {
  // A trailing '*' turns the pattern into a prefix: "storages*" matches "storages" and
  // "storages/abc", and "*" alone matches every path. Otherwise the match is exact.
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

int portOf(const sockaddr_storage& a) {
  // Ports come back in host order; families other than IPv4 and IPv6 give -1.
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Calls visit(fd, local port, peer port) for every socket of the process,
// the peer port -1 for one connected to no one (a listening socket), until
// it returns false.
template <typename Visit>
void forEachSocket(Visit visit) {
  // Each entry of /proc/self/fd names one open descriptor; "." and ".." parse as 0 and are skipped
  // with standard input, output and error by the check below.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    // getsockname fails for descriptors that are not sockets, such as files and pipes, so they are
    // skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    int peerPort = -1;
    // ENOTCONN marks an unconnected socket, which is still visited with peer port -1; any other
    // failure skips the descriptor.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) {
      peerPort = portOf(peer);
    } else if (errno != ENOTCONN) {
      continue;
    }
    // Returning false stops the walk early; the directory is closed either way.
    if (!visit(fd, portOf(local), peerPort)) break;
  }
  ::closedir(d);
}

// The same for every connected socket.
template <typename Visit>
void forEachConnection(Visit visit) {
  // Unconnected sockets answer true without calling visit, so the walk goes on past them.
  forEachSocket([&](int fd, int local, int peer) { return peer < 0 || visit(fd, local, peer); });
}

// The connection a request came on: the socket whose local and peer ports
// are the request's. -1 when none matches.
int requestSocket(const httplib::Request& req) {
  int found = -1;
  forEachConnection([&](int fd, int local, int peer) {
    // Every accepted connection shares the server's local port, so the client's port is what
    // really picks the socket.
    if (local != req.local_port || peer != req.remote_port) return true;
    found = fd;
    return false;
  });
  return found;
}

// Sends `head` and then aborts the connection: the peer sees what was sent
// followed by the end of the connection (a reset once the server closes the
// socket). The server's own answer afterwards goes nowhere.
void abortConnection(const httplib::Request& req, std::string_view head) {
  int fd = requestSocket(req);
  // When no socket matches, nothing is sent and the server's normal answer goes out.
  if (fd < 0) return;
  while (!head.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // loop until all is written or a send fails.
    ssize_t n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    head.remove_prefix(static_cast<size_t>(n));
  }
  // Linger on with a zero timeout makes the close discard unsent data and send a reset instead of
  // an orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

void EntryList::Add(Entry e) {
  // The id is copied before the entry is moved into the list.
  std::string id = e.id;
  entries_.push_back(std::move(e));
  // Each id maps to the positions of its entries in insertion order, so duplicate ids are kept
  // side by side.
  index_[std::move(id)].push_back(std::prev(entries_.end()));
}

bool EntryList::Remove(const std::string& id) {
  auto found = index_.find(id);
  if (found == index_.end()) return false;
  auto& same = found->second;
  // Only the oldest entry with the id goes; later duplicates stay under the same index key.
  entries_.erase(same.front());
  same.erase(same.begin());
  if (same.empty()) index_.erase(found);
  return true;
}

// The body of every error and injected-fault answer:
// {"http_status":status,"id":id,"error":message}.
std::string ErrorRecord(int status, const std::string& id, const std::string& message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("http_status");
  w.Int(status);
  w.Key("id");
  w.String(id);
  w.Key("error");
  w.String(message);
  w.EndObject();
  return out;
}

Sandbox::Sandbox(Settings settings) : settings_(std::move(settings)) {
  // Without a configured token a random one is made at each start, so a client can learn it only
  // by logging in.
  if (settings_.token.empty()) settings_.token = tarn::Uuid::New().String();
}

Err Sandbox::LoadConfig(const std::string& text) {
  auto [root, err] = json::Parse(text);
  if (err) return err;
  if (!root.IsObject()) return tarn::NewPlain("the configuration must be a JSON object");
  // The whole new state is built before the lock, so any parse error leaves the current state
  // untouched.
  State s;
  json::Value proxy = root.Find("proxy");
  if (proxy.IsString()) s.proxy = proxy.AsString();
  if (Err e = readEntries(root.Find("destinations"), s.destinations, "destinations")) return e;
  if (Err e = readEntries(root.Find("storages"), s.storages, "storages")) return e;
  if (Err e = readEntries(root.Find("tenants"), s.tenants, "tenants")) return e;
  json::Value commander = root.Find("defaultCommander");
  // "commander" is read only when "defaultCommander" is absent altogether; a value that is not an
  // object leaves no commander.
  if (!commander.HasValue()) commander = root.Find("commander");
  if (commander.IsObject()) s.commander = commander.Compact();
  json::Value storage = root.Find("storage");
  if (storage.IsObject()) s.legacyStorage = storage.Compact();
  std::lock_guard<std::mutex> lock(mu_);
  // Replacing and saving happen under the lock, as saveState reads state_ through stateJSONLocked.
  state_ = std::move(s);
  saveState();
  return nullptr;
}

Err Sandbox::LoadFaults(const std::string& text) {
  auto [root, err] = json::Parse(text);
  if (err) return err;
  if (!root.IsObject()) return tarn::NewPlain("the fault settings must be a JSON object");
  Faults f;
  json::Fields top(root, "faults");
  int64_t delay = 0, closeAfter = 0;
  // Integers are read as 64 bits and narrowed below to int.
  top.Int("delayMs", delay).StringList("refuseNames", f.refuseNames).Int("closeAfterPosts", closeAfter);
  top.Custom("rules", [&](const json::Value& rules) -> Err {
    Err failure;
    rules.ForEachElement([&](const json::Value& r) {
      Fault fault;
      // resetAfter starts at -1, which serve reads as half the body; times 0 means the rule never
      // expires.
      int64_t status = 0, delayMs = 0, times = 0, resetAfter = -1, chunkDelay = 0, chunkBytes = 0;
      std::string body;
      json::Fields rf(r, "fault");
      rf.String("method", fault.method).String("path", fault.path).Int("status", status);
      rf.String("contentType", fault.contentType).Int("delayMs", delayMs).Bool("hang", fault.hang);
      rf.Bool("gzip", fault.gzip).Bool("nonJSON", fault.nonJSON).Int("times", times);
      rf.Bool("drop", fault.drop)
          .Bool("reset", fault.reset)
          .Int("resetAfterBytes", resetAfter)
          .Int("chunkDelayMs", chunkDelay);
      rf.Int("chunkBytes", chunkBytes).Bool("truncateGzip", fault.truncateGzip);
      rf.Bool("redirectLoop", fault.redirectLoop).Int("padBytes", fault.padBytes).Int("gzipBomb", fault.gzipBomb);
      rf.Bool("store", fault.store);
      rf.Custom("headers", [&](const json::Value& h) -> Err {
        if (!h.IsObject()) return tarn::NewPlain("headers must be an object of texts");
        h.ForEachMember([&](const std::string& name, const json::Value& v) {
          if (v.IsString()) fault.headers[name] = v.AsString();
          return true;
        });
        return nullptr;
      });
      // The body is taken only when it is a string, and otherwise stays unset so the dispatched or
      // error body is used.
      if (r.Find("body").IsString()) fault.body = r.Find("body").AsString();
      // The first bad rule ends the walk and fails the whole load, so no partial rule set is
      // installed.
      if (rf.err()) {
        failure = rf.err();
        return false;
      }
      fault.status = static_cast<int>(status);
      fault.delayMs = static_cast<int>(delayMs);
      fault.times = static_cast<int>(times);
      fault.resetAfterBytes = static_cast<int>(resetAfter);
      fault.chunkDelayMs = static_cast<int>(chunkDelay);
      fault.chunkBytes = static_cast<int>(chunkBytes);
      f.rules.push_back(std::move(fault));
      return true;
    });
    return failure;
  });
  if (top.err()) return top.err();
  f.delayMs = static_cast<int>(delay);
  f.closeAfterPosts = static_cast<int>(closeAfter);
  std::lock_guard<std::mutex> lock(mu_);
  // Every fault setting is replaced at once, including countdowns left on earlier rules.
  faults_ = std::move(f);
  return nullptr;
}

void Sandbox::Install(httplib::Server& server) {
  // Answers are compressed only when asked to (see Settings::gzip and the
  // fault rules), so the library must not compress them on its own.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The header is removed through a cast because the hook receives the request as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // Unhandled lets routing continue to the handlers registered below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // Every path for these five methods reaches serve.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  // A kept connection holds a thread while it waits for its next request:
  // room for the most parallel jobs of a client, the control calls and more.
  server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  // Clients keep their connections for a whole run.
  server.set_keep_alive_max_count(1000000);
  // An idle kept connection is closed after 30 seconds.
  server.set_keep_alive_timeout(30);
  // An answer goes out as two writes (head, then body): without this the
  // body waits for the client's delayed acknowledgement of the head, up to
  // 40 ms on a kept connection, as no real service would make it wait.
  server.set_tcp_nodelay(true);
}

void Sandbox::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ is set under mu_ so the predicates in pause and the chunked content provider see
    // it when woken.
    stopping_ = true;
  }
  stopped_.notify_all();
}

bool Sandbox::WaitIdle(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mu_);
  // False when requests are still active once grace runs out.
  return idle_.wait_for(lock, grace, [this] { return active_ == 0; });
}

bool Sandbox::pause(int ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // True when the full time passed; false when Shutdown woke it, at once if stopping already.
  return !stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void WidenBacklog(int port) {
  // Calling listen again on a listening socket raises its backlog to SOMAXCONN.
  forEachSocket([&](int fd, int local, int peer) {
    // Listening: bound to the port and connected to no one.
    if (local == port && peer < 0) ::listen(fd, SOMAXCONN);
    return true;
  });
}

void EndConnections(int port, int how) {
  forEachConnection([&](int fd, int local, int) {
    // how goes straight to shutdown (read, write or both sides) for every connection accepted on
    // the port.
    if (local == port) ::shutdown(fd, how);
    return true;
  });
}

std::string Sandbox::StateJSON() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Takes mu_, so callers that already hold it use stateJSONLocked instead.
  return stateJSONLocked();
}

std::string Sandbox::stateJSONLocked() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("proxy");
  // The proxy is always written, empty when unset; commander and storage appear only when present.
  w.String(state_.proxy);
  w.Key("destinations");
  writeEntries(w, state_.destinations);
  w.Key("storages");
  writeEntries(w, state_.storages);
  w.Key("tenants");
  writeEntries(w, state_.tenants);
  if (state_.commander) {
    w.Key("defaultCommander");
    w.Raw(*state_.commander);
  }
  if (state_.legacyStorage) {
    w.Key("storage");
    w.Raw(*state_.legacyStorage);
  }
  w.EndObject();
  return out;
}

void Sandbox::saveState() const {
  // Without a state file the state lives only in memory.
  if (settings_.stateFile.empty()) return;
  // Write beside and rename, so a reader never sees half a file.
  std::string tmp = settings_.stateFile + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << stateJSONLocked() << "\n";
  }
  // The rename replaces the old file in one step.
  std::rename(tmp.c_str(), settings_.stateFile.c_str());
}

// Called with mu_ held; the first matching rule in order wins.
std::optional<Fault> Sandbox::matchFault(const std::string& method, const std::string& path) {
  for (auto it = faults_.rules.begin(); it != faults_.rules.end(); ++it) {
    // An empty method matches every method.
    if (!it->method.empty() && it->method != method) continue;
    if (!pathMatches(it->path, path)) continue;
    Fault f = *it;
    // The copy is taken before erasing. With times 2 the first match leaves 1, the second reaches
    // 0 and removes the rule, and a third request finds no match; times 0 or less never counts
    // down.
    if (it->times > 0 && --it->times == 0) faults_.rules.erase(it);
    return f;
  }
  return std::nullopt;
}

void Sandbox::serve(const httplib::Request& req, httplib::Response& res) {
  std::optional<Fault> fault;
  int delayMs = 0;
  bool closed = false;
  // Control requests are neither recorded, counted nor faulted.
  const bool isControl = req.path.starts_with("/_sandbox/");
  // What is recorded is made before taking the lock, so that concurrent
  // requests wait on each other only for the bookkeeping itself.
  Seen seen;
  std::string connection;
  if (!isControl) {
    seen = Seen{req.method, req.path, {}, req.body, req.target};
    for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
    // Address and port name one client connection, so the set below counts distinct connections.
    connection = req.remote_addr + ":" + std::to_string(req.remote_port);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++active_;
    if (!isControl) {
      seen_.push_back(std::move(seen));
      fault = matchFault(req.method, req.path);
      // The global fault delay plus the configured latency; a rule's own delay is added later.
      delayMs = faults_.delayMs + settings_.latencyMs;
      ++stats_.requests;
      connections_.insert(std::move(connection));
      stats_.connections = static_cast<int64_t>(connections_.size());
      stats_.maxInFlight = std::max(stats_.maxInFlight, ++stats_.inFlight);
      if (faults_.closeAfterPosts > 0) {
        // With closeAfterPosts 2, the first two POSTs other than login pass and are counted; from
        // then on every request, of any method, has its connection aborted. Login POSTs are never
        // counted.
        closed = posts_ >= faults_.closeAfterPosts;
        if (!closed && req.method == "POST" && req.path != std::string(kAPI) + "auth/login") ++posts_;
      }
    }
  }
  // The destructor runs on every return below, undoing the counts taken above and waking WaitIdle;
  // control requests never raised inFlight, so they do not lower it.
  struct InFlight {
    Sandbox* box;
    bool counted;
    ~InFlight() {
      {
        std::lock_guard<std::mutex> lock(box->mu_);
        if (counted) --box->stats_.inFlight;
        --box->active_;
      }
      box->idle_.notify_all();
    }
  } inFlight{this, !isControl};
  if (settings_.verbose) std::cerr << req.method << " " << req.path << std::endl;
  if (closed) {
    // The connection is reset, so the 503 set here is never seen.
    abortConnection(req, {});
    res.status = 503;
    return;
  }
  // A write carried out before its answer is late, lost or never sent.
  std::optional<Answer> stored;
  // With store the request is carried out first, so its effect remains even when the answer is
  // delayed, dropped or replaced.
  if (fault && fault->store) stored = dispatch(req);
  if (fault && fault->delayMs > 0) delayMs += fault->delayMs;
  // A delay or a hang ends when the sandbox stops: the request is then
  // refused, not carried out.
  if ((delayMs > 0 && !pause(delayMs)) || (fault && fault->hang)) {
    // A hang waits up to ten minutes or until Shutdown; after any hang or an interrupted delay the
    // answer is 503.
    if (fault && fault->hang) pause(10 * 60 * 1000);
    res.status = 503;
    res.set_content(ErrorRecord(503, "error.sandbox", "The sandbox is stopping"), "application/json");
    return;
  }

  if (fault && fault->drop) {
    abortConnection(req, {});
    res.status = 503;
    return;
  }
  if (fault && fault->redirectLoop) {
    res.status = 302;
    // Redirecting to the same target, query included, makes a client that follows redirects go
    // round forever.
    res.set_header("Location", req.target.empty() ? req.path : req.target);
    return;
  }

  Answer a;
  if (fault && fault->nonJSON) {
    // The fault status is kept when set, otherwise 200.
    a = Answer{fault->status ? fault->status : 200, "text/html", "<html><body>This is not JSON</body></html>"};
  } else if (fault && fault->status) {
    a.status = fault->status;
    a.contentType = fault->contentType.empty() ? "application/json" : fault->contentType;
    // With a status fault the request is not dispatched unless store already did it.
    a.body = fault->body ? *fault->body : ErrorRecord(fault->status, "error.sandbox", "Injected fault");
  } else {
    // A stored answer is reused so the request is not carried out twice.
    a = stored ? std::move(*stored) : dispatch(req);
  }
  // A body without a status keeps the real status and content type and only swaps the body.
  if (fault && fault->body && !fault->status && !fault->nonJSON) a.body = *fault->body;

  // Leading spaces keep a JSON body valid: padBytes 3 turns "{}" into "   {}".
  if (fault && fault->padBytes > 0) a.body.insert(0, static_cast<size_t>(fault->padBytes), ' ');

  res.status = a.status;
  bool gzipped = false;
  if (fault && fault->gzipBomb > 0) {
    // The bomb replaces any body and forces a JSON content type while the status stays.
    a.body = *gzipBomb(static_cast<uint64_t>(fault->gzipBomb));
    a.contentType = "application/json";
    gzipped = true;
  } else if ((settings_.gzip || (fault && (fault->gzip || fault->truncateGzip))) && !a.body.empty()) {
    auto z = tarn::http::Gzip(a.body);
    if (!z.err) {
      a.body = std::move(z.value);
      gzipped = true;
      if (fault && fault->truncateGzip) a.body.resize(a.body.size() / 2);
    }
  }

  if (fault && fault->reset) {
    // The whole answer is announced, part of it is sent.
    size_t part = fault->resetAfterBytes < 0 ? a.body.size() / 2
                                             : std::min(a.body.size(), static_cast<size_t>(fault->resetAfterBytes));
    // Content-Length announces the whole body, so the client sees the connection end early; the
    // fault's extra headers are not sent in this path.
    std::string head = tarn::text::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n", a.status,
                                           a.status < 400 ? "OK" : "Error", a.contentType, a.body.size());
    if (gzipped) head += "Content-Encoding: gzip\r\n";
    head += "\r\n";
    head.append(a.body, 0, part);
    abortConnection(req, head);
    return;
  }

  if (gzipped) res.set_header("Content-Encoding", "gzip");
  if (fault) {
    for (const auto& [name, value] : fault->headers) res.set_header(name, value);
  }
  if (fault && fault->chunkDelayMs > 0) {
    // Without chunkBytes the body goes out one byte at a time.
    const size_t step = fault->chunkBytes > 0 ? static_cast<size_t>(fault->chunkBytes) : 1;
    const auto wait = std::chrono::milliseconds(fault->chunkDelayMs);
    auto body = std::make_shared<std::string>(std::move(a.body));
    // The provider is called again for each offset: a 10-byte body with chunkBytes 4 and
    // chunkDelayMs 100 goes out as 4, 4 and 2 bytes over about 300 ms. The shared body outlives
    // serve, and returning false on Shutdown aborts the send.
    res.set_content_provider(body->size(), a.contentType.c_str(),
                             [this, body, step, wait](size_t offset, size_t length, httplib::DataSink& sink) {
                               {
                                 std::unique_lock<std::mutex> lock(mu_);
                                 if (stopped_.wait_for(lock, wait, [this] { return stopping_; })) return false;
                               }
                               return sink.write(body->data() + offset, std::min(step, length));
                             });
    return;
  }
  res.set_content(a.body, a.contentType.c_str());
}

Sandbox::Answer Sandbox::dispatch(const httplib::Request& req) {
  // Ten characters strip "/_sandbox/", leaving for example "state".
  if (req.path.starts_with("/_sandbox/")) return control(req.method, req.path.substr(10), req);
  if (!req.path.starts_with(kAPI)) return Answer{404, "text/plain", "404 page not found"};
  const std::string path = req.path.substr(kAPI.size());
  // The configured mode picks which API imitation answers.
  return settings_.mode == Mode::Quillon ? quillon(req.method, path, req) : braelgate(req.method, path, req);
}

Sandbox::Answer Sandbox::control(const std::string& method, const std::string& path, const httplib::Request& req) {
  if (path == "state" && method == "GET") return Answer{200, "application/json", StateJSON()};
  if (path == "state" && (method == "POST" || method == "PUT")) {
    // LoadConfig and StateJSON take mu_ themselves, which is why control is called without the
    // lock.
    if (Err e = LoadConfig(req.body)) return Answer{400, "application/json", ErrorRecord(400, "error.json", e->Text())};
    return Answer{200, "application/json", StateJSON()};
  }
  if (path == "faults" && (method == "POST" || method == "PUT")) {
    if (Err e = LoadFaults(req.body)) return Answer{400, "application/json", ErrorRecord(400, "error.json", e->Text())};
    return Answer{204, "application/json", ""};
  }
  if (path == "faults" && method == "DELETE") {
    std::lock_guard<std::mutex> lock(mu_);
    faults_ = Faults{};
    return Answer{204, "application/json", ""};
  }
  if (path == "requests" && method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    json::Writer w(out);
    w.BeginArray();
    for (const auto& s : seen_) {
      w.BeginObject();
      w.Key("method");
      w.String(s.method);
      w.Key("path");
      w.String(s.path);
      w.Key("target");
      w.String(s.target);
      w.Key("headers");
      json::WriteSortedMap(w, s.headers, [](json::Writer& ww, const std::string& v) { ww.String(v); });
      w.Key("body");
      w.String(s.body);
      w.EndObject();
    }
    w.EndArray();
    return Answer{200, "application/json", out};
  }
  if (path == "stats" && method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    return Answer{200, "application/json",
                  tarn::text::Sprintf(R"({"requests":%d,"connections":%d,"inFlight":%d,"maxInFlight":%d})",
                                      stats_.requests, stats_.connections, stats_.inFlight, stats_.maxInFlight)};
  }
  if (path == "stats" && method == "DELETE") {
    std::lock_guard<std::mutex> lock(mu_);
    connections_.clear();
    // inFlight survives the reset so the destructors of requests still running bring it back to
    // zero rather than below.
    const int current = stats_.inFlight;
    stats_ = Stats{};
    stats_.inFlight = current;
    return Answer{204, "application/json", ""};
  }
  if (path == "requests" && method == "DELETE") {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
    return Answer{204, "application/json", ""};
  }
  return Answer{404, "text/plain", "unknown sandbox control"};
}

Sandbox::Answer Sandbox::quillon(const std::string& method, const std::string& path, const httplib::Request& req) {
  // Bad credentials and a bad token get the same answer.
  const Answer unauthorized{401, "application/json", ErrorRecord(401, "error.unauthorized", "Invalid Credentials")};
  if (path == "auth/login") {
    if (method != "POST")
      return Answer{405, "application/json", ErrorRecord(405, "error.http.notallowed", "Method Not Allowed")};
    auto [root, err] = json::Parse(req.body);
    if (err || !root.IsObject())
      return Answer{400, "application/json", ErrorRecord(400, "error.json.unmarshal", "Invalid login body")};
    // Both values must match exactly; a missing field reads as empty.
    if (jsonString(root, "user") != settings_.user || jsonString(root, "password") != settings_.password) {
      return unauthorized;
    }
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("type");
    w.String("bearer");
    w.Key("token");
    w.String(settings_.token);
    w.EndObject();
    return Answer{200, "application/json", out};
  }
  // Every other path needs exactly "Bearer " followed by the token.
  if (req.get_header_value("Authorization") != "Bearer " + settings_.token) return unauthorized;

  struct Resource {
    std::string_view path;
    EntryList* list;
    const char* kind;
    // bare lists are a plain array; the others are wrapped as {"data":[...]}.
    bool bare;
  };
  const Resource resources[] = {
      {"notifier/emitters", &state_.destinations, "destination", true},
      {"storages", &state_.storages, "storage", false},
      {"tenants", &state_.tenants, "tenant", false},
  };
  // An addition reads its body before it takes the lock.
  if (method == "POST") {
    for (const auto& r : resources) {
      // addEntry takes mu_ itself, so it must run before the lock below.
      if (path == r.path) return addEntry(*r.list, req.body, r.kind);
    }
  }

  // The rest runs under mu_, which deleteEntry and saveState expect to be held.
  std::lock_guard<std::mutex> lock(mu_);
  if (path == "proxy") {
    // Other methods on proxy fall through to the final 404.
    if (method == "GET" || method == "POST") {
      if (method == "POST") {
        auto [root, err] = json::Parse(req.body);
        if (err || !root.IsObject() || !root.Find("proxy").IsString()) {
          return Answer{400, "application/json", ErrorRecord(400, "error.argument.invalid", "Invalid proxy body")};
        }
        state_.proxy = root.Find("proxy").AsString();
        saveState();
      }
      std::string out;
      json::Writer w(out);
      w.BeginObject();
      w.Key("proxy");
      w.String(state_.proxy);
      w.EndObject();
      return Answer{200, "application/json", out};
    }
  }
  auto listAnswer = [](const EntryList& list, bool bare) {
    std::string out;
    json::Writer w(out);
    if (!bare) {
      w.BeginObject();
      w.Key("data");
    }
    writeEntries(w, list);
    if (!bare) w.EndObject();
    return Answer{200, "application/json", out};
  };
  for (const auto& r : resources) {
    if (path == r.path && method == "GET") return listAnswer(*r.list, r.bare);
    // "tenants/abc" deletes id "abc"; "tenantsabc" fails the '/' check and "tenants" alone is not
    // a deletion.
    if (method == "DELETE" && path.size() > r.path.size() && path.starts_with(r.path) && path[r.path.size()] == '/') {
      return deleteEntry(*r.list, path.substr(r.path.size() + 1), r.kind);
    }
  }
  if (path == "commander") {
    if (method == "GET") {
      if (!state_.commander) {
        return Answer{404, "application/json", ErrorRecord(404, "error.notfound", "No default commander")};
      }
      return Answer{200, "application/json", *state_.commander};
    }
    if (method == "POST") {
      auto [root, err] = json::Parse(req.body);
      // The commander must be an object with "type" "commander"; it replaces any earlier one in
      // compact form.
      if (err || !root.IsObject() || jsonString(root, "type") != "commander") {
        return Answer{400, "application/json", ErrorRecord(400, "error.argument.invalid", "Invalid commander")};
      }
      state_.commander = root.Compact();
      saveState();
      return Answer{200, "application/json", *state_.commander};
    }
  }
  return Answer{404, "application/json", ErrorRecord(404, "error.http.notfound", "Not Found")};
}

// The body is parsed before the lock; the refusal and duplicate checks and the addition run under
// it.
Sandbox::Answer Sandbox::addEntry(EntryList& list, const std::string& body, const char* kind) {
  auto [root, err] = json::Parse(body);
  if (err || !root.IsObject()) {
    return Answer{400, "application/json",
                  ErrorRecord(400, "error.json.unmarshal", tarn::text::Sprintf("Invalid %s body", kind))};
  }
  if (std::string_view(kind) == "destination") {
    bool known = false;
    for (const char* t : kDestinationTypes) known = known || jsonString(root, "type") == t;
    if (!known) {
      return Answer{400, "application/json",
                    ErrorRecord(400, "error.type.invalid", "Invalid destination type " + jsonString(root, "type"))};
    }
  }
  std::string id = jsonString(root, "id");
  std::string name = jsonString(root, "name");
  std::string stored = root.Compact();
  const bool given = !id.empty();
  // Without an id a new one is made and written into the stored JSON, so the 201 answer tells the
  // client its id.
  if (!given) {
    id = tarn::Uuid::New().String();
    stored = withID(root, id);
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& refused : faults_.refuseNames) {
    // A refused value matches the name, or the id only when the client gave one.
    if ((!name.empty() && refused == name) || (given && refused == id)) {
      return Answer{409, "application/json",
                    ErrorRecord(409, "error.http.conflict",
                                tarn::text::Sprintf("The %s %s is refused", kind, name.empty() ? id : name))};
    }
  }
  // A repeated id gets 409 here, though LoadConfig accepts duplicates.
  if (list.Contains(id)) {
    return Answer{409, "application/json",
                  ErrorRecord(409, "error.http.conflict", tarn::text::Sprintf("The %s %s already exists", kind, id))};
  }
  list.Add(Entry{id, stored});
  saveState();
  return Answer{201, "application/json", stored};
}

Sandbox::Answer Sandbox::deleteEntry(EntryList& list, const std::string& id, const char* kind) {
  if (list.Remove(id)) {
    saveState();
    // A successful deletion answers 200 with an empty body.
    return Answer{200, "application/json", ""};
  }
  return Answer{404, "application/json",
                ErrorRecord(404, "error.notfound", tarn::text::Sprintf("%s %s Not Found", kind, id))};
}

Sandbox::Answer Sandbox::braelgate(const std::string& method, const std::string& path, const httplib::Request& req) {
  // A Braelgate 2.x server has no login endpoint: this is how the client
  // recognises it.
  if (path == "auth/login") return Answer{404, "text/html", "<html><body><h1>404 Not Found</h1></body></html>"};
  // The header must equal the Basic encoding of "user:password" exactly.
  if (req.get_header_value("Authorization") != "Basic " + base64(settings_.user + ":" + settings_.password)) {
    return Answer{401, "text/plain", "Unauthorized"};
  }
  // Only reads are served in this mode.
  if (method != "GET") return Answer{405, "text/plain", "Method Not Allowed"};
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  json::Writer w(out);
  if (path == "proxy") {
    w.BeginObject();
    w.Key("proxy");
    w.String(state_.proxy);
    w.EndObject();
  } else if (path == "notifier/destinations") {
    writeEntries(w, state_.destinations);
  } else if (path == "cobaltdesk") {
    w.BeginObject();
    if (state_.legacyStorage) {
      w.Key("storage");
      w.Raw(*state_.legacyStorage);
    }
    w.EndObject();
  } else if (path == "tenants") {
    writeEntries(w, state_.tenants);
  } else {
    return Answer{404, "text/plain", "404 page not found"};
  }
  return Answer{200, "application/json", out};
}

}  // namespace sandbox
