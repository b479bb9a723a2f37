#include "core/http/request.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "core/http/curl_handles.h"
#include "core/http/gzip.h"
#include "core/http/status_errors.h"
#include "core/json/writer.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "core/types/mime.h"
#include "core/types/size.h"
#include "core/types/url.h"
#include "core/types/uuid.h"

namespace tarn::http {

namespace {
std::atomic<uint64_t> answerLimit{uint64_t{1} << 30};
// Answer bytes received by every request of the process, as sent (before
// decompression): what a progress line counts while answers arrive.
std::atomic<uint64_t> bytesReceived{0};
// Set by InterruptCalls (from a signal handler: a lock-free flag only).
std::atomic<bool> interrupted{false};
// Connections refused so far (nothing listening, no proxy between).
std::atomic<uint64_t> refusedConnections{0};
static_assert(std::atomic<bool>::is_always_lock_free);

// What is left of the retry budget in nanoseconds; negative: no bound.
std::atomic<int64_t> budgetLeft{-1};
std::atomic<int64_t> budgetTotal{0};
std::atomic<bool> budgetSpent{false};

// Takes `d` from the retry budget; false when not that much is left (the
// budget is then spent).
bool takeFromBudget(Duration d) {
  int64_t left = budgetLeft.load();
  while (left >= 0) {
    if (left < d.Nanoseconds()) {
      budgetSpent.store(true);
      return false;
    }
    if (budgetLeft.compare_exchange_weak(left, left - d.Nanoseconds())) return true;
  }
  return true;
}

// Waits `d` unless the calls are interrupted meanwhile (and the wait is
// `stoppable`); true when it waited the whole time.
bool waitUnlessInterrupted(Duration d, bool stoppable) {
  const auto end = std::chrono::steady_clock::now() + d.Chrono();
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (!stoppable || !interrupted.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
  }
  return false;
}

// Abandons a transfer whose request has not gone out once the calls are
// interrupted (a connection still being made, a TLS handshake).
int abandonUnsent(void* handle, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (!interrupted.load()) return 0;
  long requestBytes = 0;
  curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_REQUEST_SIZE, &requestBytes);
  return requestBytes == 0 ? 1 : 0;
}
}  // namespace

const Error Interrupted{499, "error.interrupted", "Interrupted: not sent"};
uint64_t RefusedConnections() {
  return refusedConnections.load();
}

const Error RetryBudgetSpent{503, "error.retry.budget", "the run's retry budget of %s is spent"};

void SetRetryBudget(Duration total) {
  budgetTotal.store(total.Nanoseconds());
  budgetLeft.store(total.Nanoseconds() > 0 ? total.Nanoseconds() : -1);
  budgetSpent.store(false);
}

bool RetryBudgetExhausted() {
  return budgetSpent.load();
}

void InterruptCalls() {
  interrupted.store(true);
}

bool CallsInterrupted() {
  return interrupted.load();
}

uint64_t BytesReceived() {
  return bytesReceived.load(std::memory_order_relaxed);
}

uint64_t AnswerLimit() {
  return answerLimit.load();
}

void SetAnswerLimit(uint64_t bytes) {
  answerLimit.store(bytes == 0 ? uint64_t{1} << 30 : bytes);
}

bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

bool AppendHeader(CurlSlist& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Header names as the answer's header map holds them ("content-type" gives
// "Content-Type"), so that lookups do not depend on the server's casing.
std::string canonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// An ordered header list: one entry per name, values in order.
struct HeaderList {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;

  std::vector<std::string>* find(std::string_view name) {
    for (auto& [k, v] : entries) {
      if (ascii::EqualFold(k, name)) return &v;
    }
    return nullptr;
  }
  void set(std::string name, std::vector<std::string> values) {
    if (auto* v = find(name)) {
      *v = std::move(values);
    } else {
      entries.emplace_back(std::move(name), std::move(values));
    }
  }
  void remove(std::string_view name) {
    std::erase_if(entries, [&](const auto& e) { return ascii::EqualFold(e.first, name); });
  }
  Headers forLog() const {
    Headers out;
    for (const auto& [k, v] : entries) {
      auto& dst = out[k];
      for (const auto& value : v) dst.push_back(IsSecretHeader(k) ? MaskedValue(value) : value);
    }
    return out;
  }
};

enum class BodyMode { Buffer, Stream, Discard };

// A new request identifier (a random version 4 UUID). The random bytes
// come from the cryptographic source in batches, not one call (and one
// fork check of the source) per request.
// A forked child draws new bytes rather than repeat its parent's.
std::atomic<unsigned> forks{0};

std::string newRequestID() {
  static const bool watched = [] { return pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0; }();
  constexpr size_t kBatch = 64;
  thread_local std::array<uint8_t, 16 * kBatch> pool;
  thread_local size_t used = kBatch;
  thread_local unsigned drawnIn = 0;
  if (!watched) return Uuid::New().String();
  if (used == kBatch || drawnIn != forks.load(std::memory_order_relaxed)) {
    drawnIn = forks.load(std::memory_order_relaxed);
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return Uuid::New().String();
    used = 0;
  }
  Uuid::Bytes b;
  std::memcpy(b.data(), pool.data() + 16 * used++, b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(b).String();
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods that change something on the service: their answer must say it
// was done (2xx), and they follow no redirect that could land elsewhere.
bool isWrite(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// One answer as curl delivers it: the status line, the headers and the body
// of the last response of a hop (interim 1xx answers are dropped).
struct Answer {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  bool headersDone = false;
  BodyMode mode = BodyMode::Buffer;
  const SinkFn* sink = nullptr;
  // Whether a streamed body that the peer compressed is decompressed, and
  // what does it.
  bool inflate = false;
  std::unique_ptr<Inflater> inflater;
  std::string body;
  int64_t copied = 0;
  Err sinkErr;
  // The body may not pass this many bytes; tooLarge records that it tried.
  uint64_t limit = UINT64_MAX;
  bool tooLarge = false;
  // Whether the peer sent anything at all.
  bool received = false;
  // The first bytes of an answer that has no HTTP status line.
  std::string foreign;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (ascii::EqualFold(k, name)) return v;
    }
    return {};
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    const SinkFn* sink = a->sink;
    const uint64_t limit = a->limit;
    const bool inflate = a->inflate;
    *a = Answer{};
    a->sink = sink;
    a->inflate = inflate;
    a->limit = limit;
    a->received = true;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      a->status = std::atoi(std::string(code).c_str());
      if (sp2 != std::string_view::npos) a->reason = std::string(ascii::TrimSpace(rest.substr(sp2 + 1)));
    }
    return len;
  }
  std::string_view t = ascii::TrimSpace(line);
  if (t.empty()) {
    if (a->status >= 200) {
      a->headersDone = true;
      if (isRedirect(a->status) && !a->header("Location").empty()) {
        a->mode = BodyMode::Discard;
      } else if (a->sink && *a->sink && a->status < 400) {
        a->mode = BodyMode::Stream;
        const std::string encoding = a->header("Content-Encoding");
        if (a->inflate && (encoding == "gzip" || encoding == "deflate")) {
          a->inflater = std::make_unique<Inflater>(encoding == "gzip");
        }
      } else {
        a->mode = BodyMode::Buffer;
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !a->headers.empty()) {
    a->headers.back().second += " ";
    a->headers.back().second += t;
    return len;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  a->headers.emplace_back(canonicalKey(ascii::TrimSpace(t.substr(0, colon))),
                          std::string(ascii::TrimSpace(t.substr(colon + 1))));
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t len = size * count;
  bytesReceived.fetch_add(len, std::memory_order_relaxed);
  a->received = true;
  if (!a->headersDone) {
    // No status line came first: whatever speaks here is not HTTP (a TLS
    // alert, a banner). Its first bytes tell what it is; the rest is not
    // waited for.
    a->foreign.assign(data, std::min<size_t>(len, 16));
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  switch (a->mode) {
    case BodyMode::Discard:
      return len;
    case BodyMode::Stream: {
      Err e = a->inflater ? a->inflater->Feed(std::string_view(data, len), *a->sink)
                          : (*a->sink)(std::string_view(data, len));
      if (e) {
        a->sinkErr = std::move(e);
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
      }
      a->copied += static_cast<int64_t>(len);
      return len;
    }
    case BodyMode::Buffer:
      if (len > a->limit - a->body.size()) {
        a->tooLarge = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
      }
      a->body.append(data, len);
      return len;
  }
  return len;
}

// The proxy of one hop. A proxy given to the request is used as it is;
// otherwise libcurl reads the proxy variables itself (http_proxy,
// https_proxy, ALL_PROXY and NO_PROXY; NO_PROXY applies to a given proxy
// too). Loopback targets never go through a proxy from the environment, so
// local peers stay local. libcurl leaves out the upper-case HTTP_PROXY on
// purpose, as under CGI it may come from a request header; outside CGI it
// is honoured here, before http_proxy.
void applyProxy(CURL* c, const Url& target, const std::string& explicitProxy) {
  const char* proxy = nullptr;  // libcurl's reading of the variables
  if (!explicitProxy.empty()) {
    proxy = explicitProxy.c_str();
  } else if (IsLoopbackHost(target.Hostname())) {
    proxy = "";  // no proxy, and no reading of the variables either
  } else if (target.Scheme == "http" && !std::getenv("REQUEST_METHOD")) {
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper && *upper) proxy = upper;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy);
}

std::string effectivePort(const Url& u) {
  std::string p = u.Port();
  if (!p.empty()) return p;
  return u.Scheme == "https" ? "443" : "80";
}

bool sameOrigin(const Url& a, const Url& b) {
  return a.Scheme == b.Scheme && ascii::EqualFold(a.Hostname(), b.Hostname()) && effectivePort(a) == effectivePort(b);
}

// "GET" gives "Get", as transport failures name their operation.
std::string opName(const std::string& method) {
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// A failure before an answer arrived.
struct TransportFailure {
  Err err;
  bool timeout = false;
  bool temporary = false;
  bool unexpectedEnd = false;
  std::string detail;  // the underlying failure's text
  // The request went out, so the peer may have carried it out.
  bool sent = false;

  bool retryable() const { return timeout || temporary || unexpectedEnd; }
};

// What kind of failure a transport failure is; none set: final.
struct FailureKind {
  bool timeout = false;
  bool temporary = false;
  bool unexpectedEnd = false;
};

TransportFailure makeFailure(const std::string& method, const Url& url, std::string detail, FailureKind kind = {}) {
  TransportFailure f;
  f.err = NewPlain(text::Sprintf("%s %q: %s", opName(method), LoggedURL(url), detail), "url.Error");
  f.timeout = kind.timeout;
  f.temporary = kind.temporary;
  f.unexpectedEnd = kind.unexpectedEnd;
  f.detail = std::move(detail);
  return f;
}

// Failures of the peer's certificate (and of our own authorities or client
// certificate): never retried, and told how to fix.
bool isCertificateFailure(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CERTPROBLEM ||
         rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

// "host:port" of a URL as a user names it, the scheme's port when it has
// none ("[::1]:8443" for IPv6).
std::string hostPort(const Url& u) {
  return JoinHostPort(u.Hostname(), std::atoi(effectivePort(u).c_str()));
}

// The TLS alert an OpenSSL failure text names ("... tlsv13 alert
// certificate required, errno 0" gives "certificate required"); empty when
// it names none.
std::string alertName(std::string_view detail) {
  const auto at = detail.find("alert ");
  if (at == std::string_view::npos) return {};
  std::string_view rest = detail.substr(at + 6);
  return std::string(ascii::TrimSpace(rest.substr(0, rest.find(','))));
}

// The alerts a server sends about the one certificate it judges: the
// client's.
bool isClientCertificateAlert(std::string_view alert) {
  for (std::string_view a : {"certificate required", "unknown ca", "bad certificate", "certificate unknown",
                             "certificate revoked", "certificate expired", "unsupported certificate"}) {
    if (alert == a) return true;
  }
  return false;
}

// Whether bytes start a TLS record: an alert (21) or a handshake (22) of
// version 3.x (SSL 3, TLS 1.0 to 1.3).
bool looksLikeTLS(std::string_view bytes) {
  return bytes.size() >= 2 && (bytes[0] == 0x15 || bytes[0] == 0x16) && bytes[1] == 0x03;
}

// The SHA-256 of `data` in lower-case hex.
Result<std::string> sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return NewPlain("cannot compute the SHA-256 of the request body");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// A failure that says what is wrong and how to fix it, on a line of its
// own above the text of what was seen (`cause`).
Err namedError(std::string text, const std::string& hint, const Err& cause) {
  if (!hint.empty()) text += "; " + hint;
  return Error(500, "error.runtime", "%s").WithCause(std::move(text), {}, cause);
}

// A transport failure made a named one: it ends the call at once.
TransportFailure namedFailure(TransportFailure f, std::string text, const std::string& hint) {
  f.err = namedError(std::move(text), hint, f.err);
  f.timeout = f.temporary = f.unexpectedEnd = false;
  return f;
}

// Whether an answer's page is a TLS server's word that plain HTTP reached
// it (nginx, Go's net/http): they answer 400 with that text.
bool saysHTTPSPort(std::string_view body) {
  return body.find("The plain HTTP request was sent to HTTPS port") != std::string_view::npos ||
         body.find("Client sent an HTTP request to an HTTPS server") != std::string_view::npos;
}

// The peer's refusal of the client certificate (its alert), or of its
// absence.
TransportFailure clientCertificateFailure(TransportFailure f, const std::string& alert, const TLS& tls) {
  return namedFailure(std::move(f),
                      tls.clientCert.empty()
                          ? "the server requires a client certificate and none was given (" + alert + ")"
                          : "the server refused the client certificate (" + alert + ")",
                      tls.hints.clientCertificate);
}

// What curl tells of a failed transfer.
struct CurlFailure {
  CURLcode rc = CURLE_OK;
  long osErrno = 0;
  std::string errbuf;
};

// Whether a connection to `target` may go through a proxy: one given, or
// one of the variables libcurl reads (a failure then may be the proxy's).
bool mayUseProxy(const Url& target, const std::string& explicitProxy) {
  if (!explicitProxy.empty()) return true;
  if (IsLoopbackHost(target.Hostname())) return false;
  const std::string scheme = target.Scheme == "https" ? "https_proxy" : "http_proxy";
  for (const std::string& name : {scheme, ascii::ToUpper(scheme), std::string("all_proxy"), std::string("ALL_PROXY")}) {
    const char* v = std::getenv(name.c_str());
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

TransportFailure classify(const CurlFailure& c, const std::string& method, const Url& url, const Request& req,
                          const Answer& a) {
  std::string detail = c.errbuf.empty() ? curl_easy_strerror(c.rc) : c.errbuf;
  const Hints& hints = req.tls.hints;
  TransportFailure f = makeFailure(method, url, detail);
  if (!a.foreign.empty()) {
    if (url.Scheme == "http" && looksLikeTLS(a.foreign))
      return namedFailure(f, hostPort(url) + " answers HTTPS", hints.addTLS);
    return namedFailure(f, hostPort(url) + " answers in a protocol other than HTTP", {});
  }
  if (c.rc == CURLE_COULDNT_CONNECT && c.osErrno == ECONNREFUSED && !mayUseProxy(url, req.proxy)) {
    refusedConnections.fetch_add(1);
    return namedFailure(f, "nothing is listening on " + hostPort(url), hints.refused);
  }
  const std::string alert = alertName(detail);
  if (url.Scheme == "https") {
    if (isClientCertificateAlert(alert)) return clientCertificateFailure(std::move(f), alert, req.tls);
    // The peer's first bytes are no TLS record: most plain HTTP servers
    // answer a ClientHello with "HTTP/1.1 400".
    if (c.rc == CURLE_SSL_CONNECT_ERROR && detail.find("wrong version number") != std::string::npos) {
      return namedFailure(f, hostPort(url) + " does not speak TLS", hints.removeTLS);
    }
  }
  if (isCertificateFailure(c.rc) || !alert.empty()) {
    // A refused handshake (the peer's TLS alert) ends the call at once,
    // like a refused certificate.
    const std::string& hint = c.rc == CURLE_PEER_FAILED_VERIFICATION ? hints.verification
                              : c.rc == CURLE_SSL_CERTPROBLEM        ? hints.clientCertificate
                                                                     : std::string();
    if (!hint.empty()) detail += "; " + hint;
    return makeFailure(method, url, std::move(detail));
  }
  const bool timeout = c.rc == CURLE_OPERATION_TIMEDOUT;
  const bool temporary = timeout || c.osErrno == EINTR || c.osErrno == EMFILE || c.osErrno == ENFILE ||
                         c.osErrno == ECONNRESET || c.osErrno == ECONNABORTED || c.osErrno == EAGAIN ||
                         c.osErrno == ETIMEDOUT;
  // CURLE_SEND_FAIL_REWIND: a kept connection died under a request that
  // may not be sent twice, and libcurl was not allowed to send it again.
  const bool unexpectedEnd = c.rc == CURLE_GOT_NOTHING || c.rc == CURLE_RECV_ERROR || c.rc == CURLE_SEND_ERROR ||
                             c.rc == CURLE_PARTIAL_FILE || c.rc == CURLE_SEND_FAIL_REWIND;
  return makeFailure(method, url, std::move(detail),
                     {.timeout = timeout, .temporary = temporary, .unexpectedEnd = unexpectedEnd});
}

// The content type of a successful answer: the answer's own ("image/jpg"
// read as "image/jpeg"); when it says nothing useful, the type that was
// asked for, else the type of the URL path's extension.
std::string responseType(const std::string& sent, const std::string& accept, const Url& url) {
  std::string type = sent == "image/jpg" ? "image/jpeg" : sent;
  if (!type.empty() && type != "application/octet-stream") return type;
  if (accept.find('/') != std::string::npos) return accept;
  const std::string& path = url.Path;
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string byExt = mime::TypeByExtension(path.substr(dot));
    if (!byExt.empty()) return byExt;
  }
  return type;
}

std::vector<Cookie> parseCookies(const std::vector<Header>& headers) {
  std::vector<Cookie> out;
  for (const auto& [k, v] : headers) {
    if (k != "Set-Cookie") continue;
    std::string_view rest = v;
    Cookie c;
    bool first = true;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = ascii::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = part.find('=');
      std::string_view name = ascii::TrimSpace(part.substr(0, eq));
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : ascii::TrimSpace(part.substr(eq + 1));
      if (first) {
        if (name.empty()) break;
        c.Name = std::string(name);
        c.Value = std::string(value);
        first = false;
      } else if (ascii::EqualFold(name, "path")) {
        c.Path = std::string(value);
      } else if (ascii::EqualFold(name, "domain")) {
        c.Domain = std::string(value);
      }
    }
    if (!c.Name.empty()) out.push_back(std::move(c));
  }
  return out;
}

// The transfer handle of the calling thread. Its connection cache keeps
// connections open between calls (keep-alive), so a thread talks to a peer
// over one connection; the thread's end closes them. A call made while the
// thread's handle is busy (from inside a sink) gets a handle of its own.
class Session {
 public:
  Session() {
    Slot& slot = threadSlot();
    if (!slot.busy) {
      if (!slot.easy) slot.easy.reset(curl_easy_init());
      if (slot.easy) {
        curl_easy_reset(slot.easy.get());
        slot.busy = true;
        slot_ = &slot;
        handle_ = slot.easy.get();
        return;
      }
    }
    own_.reset(curl_easy_init());
    handle_ = own_.get();
  }
  ~Session() {
    if (slot_) slot_->busy = false;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CURL* handle() const { return handle_; }

  // Drops the thread's handle, and with it its connections, unless a call
  // is using it.
  static void Close() {
    Slot& slot = threadSlot();
    if (!slot.busy) slot.easy.reset();
  }

 private:
  struct Slot {
    CurlEasy easy;
    bool busy = false;
  };
  static Slot& threadSlot() {
    thread_local Slot slot;
    return slot;
  }
  Slot* slot_ = nullptr;
  CurlEasy own_;
  CURL* handle_ = nullptr;
};

// TARN_HTTP_FRESH_CONNECTIONS=1: a new connection for every request, closed
// after it, as before connections were kept; only for measuring what
// keeping them saves (bench/transport).
bool freshConnections() {
  static const bool fresh = [] {
    const char* v = std::getenv("TARN_HTTP_FRESH_CONNECTIONS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return fresh;
}

// Which authorities verify the peer, and the client's own certificate.
// Authorities that are named are the only ones trusted: the others curl
// was built with (a bundle file, a folder such as /etc/ssl/certs) are
// cleared, so nothing else slips in whatever the build's defaults are.
void applyTLS(CURL* h, const TLS& tls) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (!tls.caFile.empty()) {
    file = tls.caFile.c_str();
    dir = nullptr;
  } else {
    if (file != nullptr && *file == '\0') file = nullptr;
    if (dir != nullptr && *dir == '\0') dir = nullptr;
  }
  if (file != nullptr || dir != nullptr) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  if (!tls.clientCert.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, tls.clientCert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.clientKey.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLKEY, tls.clientKey.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// Everything one attempt needs, fixed for the whole call.
struct Call {
  const Request& req;
  Url url;
  std::string method;
  bool idempotent = true;
  std::string body;
  std::string requestID;
  std::string accept;
  std::string userAgent;
  Duration timeout;
  log::Logger log;
  uint64_t limit = UINT64_MAX;
  // The body's SHA-256 in hex, for a signed request.
  std::string bodyHash;
};

HeaderList buildHeaders(const Call& call, int attempt, bool withBody, bool trustedOrigin) {
  HeaderList h;
  h.set("User-Agent", {call.userAgent});
  h.set("Accept", {call.accept});
  h.set("Accept-Encoding", {"gzip", "deflate"});
  h.set("Connection", {"keep-alive"});
  h.set("X-Request-Id", {call.requestID});
  if (!call.req.authorization.empty() && trustedOrigin) h.set("Authorization", {call.req.authorization});
  if (withBody && !call.body.empty()) {
    h.set("Content-Type", {"application/json"});
    h.set("Content-Length", {std::to_string(call.body.size())});
  }
  // The caller's headers replace fixed ones of the same name; repeated
  // names add values.
  std::vector<std::string> seen;
  for (const auto& [name, value] : call.req.headers) {
    if (!trustedOrigin && (ascii::EqualFold(name, "Authorization") || ascii::EqualFold(name, "Cookie") ||
                           ascii::EqualFold(name, "Proxy-Authorization"))) {
      continue;
    }
    std::string key = canonicalKey(name);
    bool again = false;
    for (const auto& s : seen) again = again || ascii::EqualFold(s, key);
    if (again) {
      h.find(key)->push_back(value);
    } else {
      seen.push_back(key);
      h.set(key, {value});
    }
  }
  if (call.req.aws && trustedOrigin) {
    // The signature covers the body through this header, which libcurl
    // takes as the payload's hash.
    h.set("X-Amz-Content-Sha256", {call.bodyHash});
    if (!call.req.aws->sessionToken.empty()) h.set("X-Amz-Security-Token", {call.req.aws->sessionToken});
  }
  h.remove("X-Attempt");
  h.set("X-Attempt", {std::to_string(attempt)});
  return h;
}

// The outcome of one attempt: an answer, or a failure before or while
// reading it.
struct AttemptOutcome {
  Answer answer;
  Url finalURL;
  std::optional<TransportFailure> transport;  // no answer at all
  Err readErr;                                // the answer's body could not be read
};

// A request sent once goes out whole with its headers (one write), and
// libcurl must not send it again on a new connection by itself, which it
// does when a kept connection ends before any answer. Each sending of the
// request on a connection passes here first; the second is stopped.
struct SendGuard {
  int sendings = 0;
  bool stopped = false;
};

int guardSending(void* user, char*, char*, int, int) {
  auto* g = static_cast<SendGuard*>(user);
  if (++g->sendings > 1) {
    g->stopped = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Hands libcurl the rest of a request body.
[[maybe_unused]] size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto* left = static_cast<std::string_view*>(user);
  const size_t n = std::min(size * count, left->size());
  std::memcpy(buffer, left->data(), n);
  left->remove_prefix(n);
  return n;
}

// A TLS handshake alone with the host and port of `url`, no request: what
// the diagnoses below ask of a peer after a call to it failed.
struct Handshake {
  CurlEasy handle;
  CURLcode rc = CURLE_FAILED_INIT;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Every failure text of the handle, in order: the error buffer keeps
  // only the first (such as the peer closing before curl asked for its
  // address), not the alert read afterwards.
  std::string failures;

  std::string alert() const {
    std::string_view rest = failures;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.find("error:") != std::string_view::npos) {
        if (std::string a = alertName(line); !a.empty()) return a;
      }
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return alertName(errbuf);
  }
};

int collectFailures(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_TEXT) static_cast<std::string*>(user)->append(data, size);
  return 0;
}

std::unique_ptr<Handshake> handshake(const Call& call, const Url& url, Clock::time_point deadline) {
  auto hs = std::make_unique<Handshake>();
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto target = Url::Parse("https://" + hostPort(url) + "/");
  hs->handle.reset(curl_easy_init());
  if (remaining.count() <= 0 || target.err || !hs->handle) return hs;
  CURL* h = hs->handle.get();
  const std::string text = target.value.String();
  curl_easy_setopt(h, CURLOPT_URL, text.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, hs->errbuf);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, collectFailures);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &hs->failures);
  applyProxy(h, target.value, call.req.proxy);
  applyTLS(h, call.req.tls);
  hs->rc = curl_easy_perform(h);
  return hs;
}

// Whether the peer behind a plain-HTTP URL speaks TLS instead: a handshake
// that completes, or that fails on the peer's certificate or with the
// peer's alert, says it does.
bool speaksTLS(const Call& call, const Url& url, Clock::time_point deadline) {
  auto hs = handshake(call, url, deadline);
  return hs->rc == CURLE_OK || hs->rc == CURLE_PEER_FAILED_VERIFICATION || !hs->alert().empty();
}

// How long a peer that took the handshake is given to send its alert.
constexpr auto kVerdictWait = std::chrono::seconds(2);

// The alert a TLS peer sends once it has judged the client's certificate
// (or its absence). TLS 1.3 judges it after the handshake, so a request
// sent meanwhile meets a connection the peer has already closed, and its
// alert goes unread; a handshake alone, then a read, hears it. Empty when
// none comes: a peer that took the certificate just waits for a request.
std::string certificateVerdict(const Call& call, const Url& url, Clock::time_point deadline) {
  auto hs = handshake(call, url, deadline);
  if (hs->rc != CURLE_OK) return hs->alert();
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(hs->handle.get(), CURLINFO_ACTIVESOCKET, &fd);
  const auto until = std::min(deadline, Clock::now() + kVerdictWait);
  for (;;) {
    char buf[256];
    size_t n = 0;
    if (curl_easy_recv(hs->handle.get(), buf, sizeof buf, &n) != CURLE_AGAIN) return hs->alert();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (fd == CURL_SOCKET_BAD || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
  }
}

AttemptOutcome runAttempt(const Call& call, const log::Logger& log, int attempt, Clock::time_point deadline) {
  AttemptOutcome out;
#if LIBCURL_VERSION_NUM < 0x075000
  std::string_view bodyLeft;
#endif
  SendGuard guard;
  Url current = call.url;
  std::string method = call.method;
  bool withBody = true;
  bool trusted = true;
  std::vector<Url> via;

  for (;;) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      out.transport = makeFailure(method, current, "Client.Timeout exceeded while awaiting headers",
                                  {.timeout = true, .temporary = true});
      return out;
    }
    HeaderList headers = buildHeaders(call, attempt, withBody, trusted);
    if (log.Enabled(log::Level::Trace)) log.Tracef("Request Headers: %#v", headers.forLog());

    Session session;
    CurlSlist list;
    if (!session.handle()) {
      out.transport = makeFailure(method, current, "cannot create a transfer");
      return out;
    }
    // libcurl signs every line of the list as it stands, and S3 leaves some
    // headers out of its check (User-Agent, Expect) or sees them changed on
    // the way (Connection), so a signed request carries those outside the
    // list, and one line per name.
    const bool signing = call.req.aws.has_value();
    std::string agent;
    bool listOK = signing || AppendHeader(list, "Expect:");
    for (const auto& [name, values] : headers.entries) {
      if (signing && ascii::EqualFold(name, "User-Agent")) {
        agent = values.empty() ? std::string() : values.front();
        continue;
      }
      // libcurl 7.88 orders the signed names with their ':', so "accept"
      // would come after "accept-encoding" where S3 puts it before: Accept
      // is left to libcurl ("*/*").
      if (signing && (ascii::EqualFold(name, "Connection") || ascii::EqualFold(name, "Accept"))) continue;
      if (signing && !values.empty()) {
        std::string joined;
        for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
        std::string line = joined.empty() ? name + ";" : name + ": " + joined;
        listOK = listOK && AppendHeader(list, line.c_str());
        continue;
      }
      for (const auto& v : values) {
        std::string line = v.empty() ? name + ";" : name + ": " + v;
        listOK = listOK && AppendHeader(list, line.c_str());
      }
    }
    if (!listOK) {
      out.transport = makeFailure(method, current, "cannot allocate the header list");
      return out;
    }

    Answer& a = out.answer;
    a = Answer{};
    a.sink = &call.req.sink;
    a.inflate = call.req.inflateSink;
    a.limit = call.limit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string target = current.String();
    CURL* h = session.handle();
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An answer without a status line reaches onBody, which keeps its first
    // bytes and ends the transfer: it is never taken for an answer.
    curl_easy_setopt(h, CURLOPT_HTTP09_ALLOWED, 1L);
    if (freshConnections()) {
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    if (!call.req.cleanup) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abandonUnsent);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, h);
    }
    applyProxy(h, current, call.req.proxy);
    applyTLS(h, call.req.tls);
    const std::string sigv4 = call.req.aws ? "aws:amz:" + call.req.aws->region + ":" + call.req.aws->service : "";
    if (call.req.aws && trusted) {
      // libcurl signs the request as sent, headers and all; the secret
      // stays with libcurl.
      curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
      curl_easy_setopt(h, CURLOPT_USERNAME, call.req.aws->accessKeyID.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, call.req.aws->secretAccessKey.c_str());
    }
    if (signing) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    }

    const bool sendBody = withBody && !call.body.empty();
    if (method == "GET" && !sendBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      if (sendBody || method == "POST") {
        const std::string_view b = sendBody ? std::string_view(call.body) : std::string_view();
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
        if (call.idempotent) {
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
        } else {
#if LIBCURL_VERSION_NUM >= 0x075000
          // Sent once: when a kept connection dies under the request,
          // libcurl's own second sending on a new connection is stopped
          // (guardSending), the call fails as the connection's end, and
          // the rules of Send decide. The body still goes out in the same
          // write as the headers.
          guard = SendGuard{};
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
          curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, guardSending);
          curl_easy_setopt(h, CURLOPT_PREREQDATA, &guard);
#else
          // Given through a reader that cannot rewind, the body is sent
          // once: when a kept connection dies under the request, libcurl
          // fails instead of sending it again on a new one, and the rules
          // of Send decide.
          bodyLeft = b;
          curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
          curl_easy_setopt(h, CURLOPT_READDATA, &bodyLeft);
#endif
        }
      }
    }

    CURLcode rc = curl_easy_perform(h);
    if (guard.stopped) {
      // The connection ended under the request, which was not sent again.
      rc = CURLE_SEND_FAIL_REWIND;
      errbuf[0] = '\0';
    }
    if (rc != CURLE_OK) {
      if (a.tooLarge) {
        out.readErr = TooLarge.With(FormatSize(call.limit));
        out.finalURL = current;
        return out;
      }
      if (a.sinkErr) {
        out.readErr = a.sinkErr;
        return out;
      }
      CurlFailure failure{rc, 0, errbuf};
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &failure.osErrno);
      if (rc == CURLE_ABORTED_BY_CALLBACK && interrupted.load() && !call.req.cleanup) {
        out.transport = TransportFailure{};
        out.transport->err = Interrupted.New();
        return out;
      }
      TransportFailure f = classify(failure, method, current, call.req, a);
      long requestBytes = 0;
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes);
      f.sent = requestBytes > 0 || rc == CURLE_SEND_FAIL_REWIND;
      // A connection that ends without a byte of answer is what an OpenSSL
      // server does with plain HTTP (no alert, no answer), and with a client
      // certificate it refuses after a TLS 1.3 handshake: on the first
      // attempt, a handshake alone asks which it is.
      if (f.retryable() && !a.received && attempt == 1 &&
          (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR)) {
        if (current.Scheme == "http" && speaksTLS(call, current, deadline)) {
          f = namedFailure(std::move(f), hostPort(current) + " answers HTTPS", call.req.tls.hints.addTLS);
        } else if (current.Scheme == "https") {
          if (const std::string alert = certificateVerdict(call, current, deadline); isClientCertificateAlert(alert)) {
            f = clientCertificateFailure(std::move(f), alert, call.req.tls);
          }
        }
      }
      if (a.headersDone) {
        // The answer arrived; only its body is missing.
        out.readErr = f.err;
        out.finalURL = current;
        return out;
      }
      out.transport = std::move(f);
      return out;
    }

    if (!(isRedirect(a.status) && !a.header("Location").empty())) {
      out.finalURL = current;
      return out;
    }

    std::string location = a.header("Location");
    auto next = current.ParseRef(location);
    if (next.err) {
      out.transport = makeFailure(
          method, current, text::Sprintf("failed to parse Location header %q: %s", MaskedURL(location), next.err));
      return out;
    }
    if (next.value.Scheme != "http" && next.value.Scheme != "https") {
      out.transport =
          makeFailure(method, next.value, text::Sprintf("unsupported protocol scheme %q", next.value.Scheme));
      return out;
    }
    if (std::string why = RedirectRefusal(call.url, current, next.value, a.status, withBody && !call.body.empty());
        !why.empty()) {
      out.transport = makeFailure(method, current, std::move(why));
      return out;
    }
    // A write goes where it was sent or nowhere: a 301, 302 or 303 would
    // turn it into a read of another page (a proxy's login form) that
    // answers 200. Only a 307 or 308 within the origin repeats it; any
    // other redirect is the answer, and not a success.
    if (isWrite(call.method) && !((a.status == 307 || a.status == 308) && sameOrigin(call.url, next.value))) {
      out.finalURL = current;
      return out;
    }
    if (static_cast<int>(via.size()) >= kMaxRedirects) {
      out.transport = makeFailure(method, current, text::Sprintf("stopped after %d redirects", kMaxRedirects));
      return out;
    }
    via.push_back(current);
    log.Tracef("Following WEB Link: %s", LoggedURL(next.value));
    for (const auto& v : via) log.Tracef("Via: %s", LoggedURL(v));
    if (a.status == 301 || a.status == 302 || a.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      withBody = false;
    }
    // Credentials stay with the origin they were given for, for the rest of
    // the chain.
    if (!sameOrigin(call.url, next.value)) trusted = false;
    current = std::move(next.value);
  }
}

std::string statusText(const Answer& a) {
  if (a.reason.empty()) return std::to_string(a.status);
  return std::to_string(a.status) + " " + a.reason;
}

Content makeContent(const AttemptOutcome& o) {
  Content c;
  for (const auto& [k, v] : o.answer.headers) c.Headers[k].push_back(v);
  c.Cookies = parseCookies(o.answer.headers);
  c.URL = o.finalURL;
  return c;
}

// Decompresses `data` in place as the answer's Content-Encoding says; keeps
// the bytes as received when that fails. Gives whether it decompressed, or
// the failure that ends the call: an answer beyond `limit` once inflated,
// or an inflation that outlasts the attempt's deadline.
Result<bool> decompress(const log::Logger& log, const std::string& encoding, std::string& data, uint64_t limit,
                        Deadline deadline) {
  const size_t cap = limit > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit);
  auto fatal = [](const Err& e) { return Is(e, TooLarge) || Is(e, errors::RequestTimeout); };
  const bool gzip = encoding == "gzip";
  if (!gzip && encoding != "deflate") return false;
  if (gzip) {
    log.Tracef("Content is gzipped (%d bytes)", data.size());
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
      WithError(log, NewPlain("gzip: invalid header")).Errorf("Failed to create a GZIP reader");
      return false;
    }
  } else {
    log.Tracef("Content is deflated (%d bytes)", data.size());
  }
  auto r = gzip ? Gunzip(data, cap, deadline) : Inflate(data, cap, deadline);
  if (r.err) {
    WithError(log, r.err).Errorf("Failed to uncompress data");
    if (fatal(r.err)) return r.err;
    return false;
  }
  data = std::move(r.value);
  log.Tracef("Uncompressed data (%d bytes)", data.size());
  return true;
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
  return ascii::EqualFold(name, "Authorization") || ascii::EqualFold(name, "Proxy-Authorization") ||
         ascii::EqualFold(name, "Cookie") || ascii::EqualFold(name, "Set-Cookie") ||
         ascii::EqualFold(name, "X-Amz-Security-Token");
}

std::string MaskedValue(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return "REDACTED";
  return std::string(value.substr(0, space)) + " REDACTED";
}

std::string LoggedURL(const Url& url) {
  return MaskedURL(url.String());
}

void CloseConnections() {
  Session::Close();
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (ascii::EqualFold(host, "localhost") || host.ends_with(".localhost")) return true;
  return host == "::1" || host.starts_with("127.");
}

std::optional<Duration> RetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = ascii::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  std::chrono::seconds wait{};
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    if (value.size() > 6) {
      wait = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter.Chrono());
    } else {
      wait = std::chrono::seconds(std::atoi(std::string(value).c_str()));
    }
  } else {
    // An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT"); a date in the past
    // means no wait.
    std::tm tm{};
    const std::string text(value);
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    wait = at > now ? std::chrono::ceil<std::chrono::seconds>(at - now) : std::chrono::seconds(0);
  }
  const Duration d(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
  return d > kMaxRetryAfter ? kMaxRetryAfter : d;
}

std::string RedirectRefusal(const Url& origin, const Url& current, const Url& next, int status, bool bodyFollows) {
  if (current.Scheme == "https" && next.Scheme == "http") {
    return text::Sprintf("refused a redirect from https to http (%s)", LoggedURL(next));
  }
  // A 307 or 308 repeats the request with its body; the body (a password,
  // records with their keys) is for the origin it was addressed to.
  if ((status == 307 || status == 308) && bodyFollows && !sameOrigin(origin, next)) {
    return text::Sprintf("refused a %d redirect to another origin (%s): it would re-send the request body", status,
                         LoggedURL(next));
  }
  return {};
}

log::Logger WithError(const log::Logger& logger, const Err& err) {
  if (!err) return logger;
  std::string out;
  json::Writer w(out);
  err->WriteJSON(w);
  return logger.With("err", log::RawJSON{std::move(out)});
}

Result<Content> Send(const Request& req) {
  if (req.url.empty()) return tarn::errors::ArgumentMissing.With("URL");
  GlobalInit();

  auto parsed = Url::Parse(req.url);
  if (parsed.err) return tarn::errors::InvalidURL.WithCause("URL", {}, parsed.err);

  Call call{req, std::move(parsed.value), {}, true, {}, {}, {}, {}, Duration(), log::Logger(), UINT64_MAX, {}};
  std::string requestID = newRequestID();
  call.requestID = requestID;
  call.userAgent = req.userAgent.empty() ? std::string(kDefaultUserAgent) : req.userAgent;
  call.accept = req.decode && !req.sink ? "application/json" : "*";
  call.timeout = req.timeout.Nanoseconds() <= 0 ? kDefaultTimeout : req.timeout;
  call.limit = req.maxAnswerSize == 0 ? AnswerLimit() : req.maxAnswerSize;

  Err payloadErr;
  if (req.payload) {
    auto r = req.payload();
    if (r.err) {
      auto e = std::dynamic_pointer_cast<const Error>(r.err);
      if (e && e->id == tarn::errors::JSONMarshal.id) return r.err;
      return tarn::errors::JSONMarshal.Wrap(r.err);
    }
    call.body = std::move(r.value);
  }
  if (req.aws) {
    auto hash = sha256Hex(call.body);
    if (hash.err) return hash.err;
    call.bodyHash = std::move(hash.value);
  }
  const bool computed = req.method.empty();
  call.method = computed ? (call.body.empty() ? "GET" : "POST") : req.method;
  call.idempotent = !req.sendOnce;

  log::Logger parent = req.logger ? req.logger : log::Logger::Create("request");
  call.log = parent.Child(parent.Topic(), "request", {{"reqid", requestID}, {"method", call.method}});
  const log::Logger& base = call.log;

  if (base.Enabled(log::Level::Debug)) base.Debugf("HTTP %s %s", call.method, LoggedURL(call.url));
  if (req.payload) base.Tracef("Payload is a Struct, JSONifying it");
  base.Tracef("Request body %d bytes", call.body.size());
  if (computed) base.Tracef("Computed HTTP method: %s", call.method);

  const int attempts = req.attempts < 1 ? kDefaultAttempts : req.attempts;
  const Duration delay = req.delay < kMinimumDelay ? kMinimumDelay : req.delay;
  // An earlier attempt of a request sent once may have been carried out by
  // the peer.
  bool mayHaveTakenEffect = false;
  // Whether that attempt took effect after all: the call then succeeds
  // without an answer.
  auto tookEffect = [&](const log::Logger& log) -> Result<bool> {
    auto [there, err] = req.confirm();
    if (err) return err;
    if (there) log.Infof("An earlier attempt took effect: not sending the request again");
    return there;
  };

  for (int attempt = 1;; ++attempt) {
    if (interrupted.load() && !req.cleanup) return Interrupted.New();
    base.Tracef("Attempt #%d/%d", attempt, attempts);
    // What an earlier attempt streamed no longer counts.
    if (attempt > 1 && req.sink && req.restart) req.restart();
    const auto start = Clock::now();
    AttemptOutcome o = runAttempt(call, base, attempt, start + call.timeout.Chrono());
    const Duration took(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
    // The attempt's records carry its duration; the logger that adds it is
    // made only when a record is written (a call that succeeds quietly
    // writes none).
    std::optional<log::Logger> timed;
    auto log = [&]() -> const log::Logger& {
      if (!timed) timed = base.With("duration", took.Milliseconds());
      return *timed;
    };

    if (o.transport) {
      const TransportFailure& f = *o.transport;
      if (Is(f.err, Interrupted)) return f.err;
      if (!f.retryable()) {
        log().Errorf("URL Error, temporary=%t, timeout=%t, unwrap=%s", f.temporary, f.timeout, f.detail);
        return WithStack(f.err);
      }
      log().Warnf("Temporary failed to send request (duration: %s/%s), Error: %s", took, call.timeout, f.err);
      if (!call.idempotent && f.sent) {
        // Sent again, a create would make a second entry.
        mayHaveTakenEffect = true;
        if (!req.confirm) {
          return Error(500, "error.runtime", "Not sent again: the request may have taken effect").Wrap(f.err);
        }
        auto [there, cerr] = tookEffect(log());
        if (cerr) {
          return Error(500, "error.runtime", "Not sent again: cannot tell whether the request took effect").Wrap(cerr);
        }
        if (there) return Content{};
      }
      if (attempt >= attempts) {
        return Error(500, "error.runtime", text::Sprintf("Giving up after %d attempts", attempts))
            .Wrap(errors::RequestTimeout.New());
      }
      if (!takeFromBudget(delay)) return RetryBudgetSpent.WithCause(Duration(budgetTotal.load()).String(), {}, f.err);
      log().Infof("Waiting for %s before trying again", delay);
      if (!waitUnlessInterrupted(delay, !req.cleanup)) return Interrupted.New();
      continue;
    }

    const Answer& a = o.answer;
    if (req.status) *req.status = a.status;
    if (base.Enabled(log::Level::Debug)) log().Debugf("Response %s in %s", statusText(a), took);
    if (base.Enabled(log::Level::Trace)) {
      Headers shown;
      for (const auto& [k, v] : a.headers) shown[k].push_back(IsSecretHeader(k) ? MaskedValue(v) : v);
      log().Tracef("Response Headers: %#v", shown);
    }

    if (o.readErr) {
      log().Errorf("Failed to read response body: %v%s", o.readErr, "");
      if (a.status >= 400) return StatusError(a.status);
      return o.readErr;
    }

    // A conflict with what an earlier attempt may have created.
    if (a.status == 409 && mayHaveTakenEffect && req.confirm) {
      auto [there, cerr] = tookEffect(log());
      if (!cerr && there) return Content{};
    }

    bool retryStatus = false;
    for (int s : req.retryStatuses) retryStatus = retryStatus || s == a.status;
    if (retryStatus && attempt < attempts) {
      log().Warnf("Temporary failed to send request (duration: %s/%s), Error: %s", took, call.timeout,
                  StatusError(a.status));
      const Duration wait = RetryAfter(a.header("Retry-After"), std::chrono::system_clock::now()).value_or(delay);
      if (!takeFromBudget(wait)) {
        return RetryBudgetSpent.WithCause(Duration(budgetTotal.load()).String(), {}, StatusError(a.status));
      }
      log().Infof("Waiting for %s before trying again", wait);
      if (!waitUnlessInterrupted(wait, !req.cleanup)) return Interrupted.New();
      continue;
    }

    // A write not answered 2xx was not done, whatever the answer says (a
    // redirect that was not followed, 300, 304).
    if (isWrite(call.method) && a.status < 400 && (a.status < 200 || a.status >= 300)) {
      std::string seen = statusText(a);
      if (const std::string location = a.header("Location"); !location.empty()) {
        auto to = o.finalURL.ParseRef(location);
        seen += text::Sprintf(", to %s, not followed", to.err ? MaskedURL(location) : LoggedURL(to.value));
      }
      return Error(a.status, "error.http." + std::to_string(a.status), "%s")
          .With(text::Sprintf("%s %q answered %s: a write succeeds only with a 2xx answer", opName(call.method),
                              LoggedURL(o.finalURL), seen));
    }

    Content content = makeContent(o);
    const std::string sentType = a.header("Content-Type");

    if (a.mode == BodyMode::Stream) {
      // A compressed body that stops early is logged as a whole one is; what
      // the sink made of it tells whether it was enough.
      if (a.inflater && !a.inflater->Complete()) {
        WithError(log(), NewPlain("unexpected EOF")).Errorf("Failed to uncompress data");
      } else if (a.inflater) {
        content.Headers.erase("Content-Encoding");
        content.Headers.erase("Content-Length");
      }
      content.Type = responseType(sentType, call.accept, call.url);
      content.Length = a.copied;
      if (base.Enabled(log::Level::Trace)) log().Tracef("Computed Response Content-Type: %s", content.Type);
      if (base.Enabled(log::Level::Trace))
        log().Tracef("Response body: %s", text::Sprintf("%s, %d bytes", content.Type, content.Length));
      return content;
    }

    // The answer is not read again: hand its body over instead of copying.
    content.Data = std::move(o.answer.body);
    const std::string encoding = a.header("Content-Encoding");
    auto [inflated, derr] = encoding.empty()
                                ? Result<bool>(false)
                                : decompress(log(), encoding, content.Data, call.limit, start + call.timeout.Chrono());
    if (derr) {
      if (a.status >= 400) return StatusError(a.status);
      return WithStack(derr);
    }
    if (inflated) {
      // The headers describe the bytes as received; the data is now plain.
      content.Headers.erase("Content-Encoding");
      content.Headers.erase("Content-Length");
    }
    content.Length = static_cast<int64_t>(content.Data.size());

    if (a.status == 400 && o.finalURL.Scheme == "http" && saysHTTPSPort(content.Data)) {
      return namedError(hostPort(o.finalURL) + " answers HTTPS", req.tls.hints.addTLS, StatusError(a.status));
    }
    if (a.status >= 400) {
      content.Type = sentType;
      if (base.Enabled(log::Level::Trace))
        log().Tracef("Response body: %s", text::Sprintf("%s, %d bytes", content.Type, content.Length));
      return Result<Content>(std::move(content), StatusError(a.status));
    }

    content.Type = responseType(sentType, call.accept, call.url);
    if (base.Enabled(log::Level::Trace)) log().Tracef("Computed Response Content-Type: %s", content.Type);
    if (base.Enabled(log::Level::Trace))
      log().Tracef("Response body: %s", text::Sprintf("%s, %d bytes", content.Type, content.Length));
    if (req.decode && !req.sink) {
      if (Err e = req.decode(content.Data)) {
        if (base.Enabled(log::Level::Debug))
          log().Debugf("Failed to unmarshal response body, use the Content, JSON Error: %s", e);
      }
    }
    return content;
  }
}

}  // namespace tarn::http
