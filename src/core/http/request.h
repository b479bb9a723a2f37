// The request helper: every HTTP call of the system goes through `Send`.
//
// One call sends one request, with retries of transport failures:
// - method: the given one, else POST when there is a body, GET otherwise;
// - headers, in order: User-Agent, Accept ("application/json" when the
//   answer is decoded into a record, "*" otherwise), Accept-Encoding ("gzip"
//   then "deflate"), Connection, X-Request-Id (a new lower-case UUID per call,
//   the same on every attempt), Authorization, Content-Type and
//   Content-Length (with a body), the caller's extra headers (replacing a
//   fixed header of the same name), X-Attempt (1, 2, ...);
// - the time-out bounds one whole attempt (redirects and body included);
//   transport failures that are time-outs, temporary, unexpected ends of the
//   connection or expired deadlines are retried (5 attempts, 1 s apart), then
//   the call fails with "Giving up after %d attempts" caused by the 408
//   status error; other transport failures fail at once as "error.runtime";
//   so do, with a line that names them and the caller's hint (Hints), a
//   refused connection, plain HTTP to a port that speaks TLS (seen from a
//   TLS record as answer, a 400 page that says so, or a connection closed
//   without an answer whose port then completes a TLS handshake), TLS to a
//   port that answers plain HTTP, and a client certificate the peer refused
//   or asked for;
//   an answer is retried only when its status is one the caller names, after
//   the answer's Retry-After (seconds or an HTTP date, at most
//   kMaxRetryAfter) or else the usual delay;
// - redirects are followed and logged, up to kMaxRedirects hops (well beyond
//   what real services chain; a loop then fails at once with "stopped after
//   %d redirects" instead of spinning until the time-out, attempt after
//   attempt); a redirect to another origin (scheme, host or port) drops
//   Authorization and Cookie; a 307 or 308 to another origin, which would
//   re-send the body (a password, records with their keys), and any
//   redirect from https to http fail the call instead; a write (POST, PUT,
//   PATCH, DELETE) follows only a 307 or 308 within its origin;
// - a write succeeds only with a 2xx answer: any other below 400 (a
//   redirect it does not follow, 300, 304) fails the call with an error
//   whose code is the status;
// - answers are bounded: the body, and its decompressed form, may not pass
//   the answer limit; decompression counts against the time-out;
// - TLS peers are always verified, against the caller's authorities only,
//   else SSL_CERT_FILE / SSL_CERT_DIR only, else the system store; a failed
//   verification names the check that failed; no cookies are kept between
//   calls;
// - each thread keeps its connections open between calls (keep-alive) and
//   closes them when it ends, so a worker reuses one connection per peer;
// - the standard proxy variables apply unless a proxy is given (never for
//   loopback targets);
// - an answer of 400 or above fails with its status error (status_errors.h)
//   and still returns the answer's Content;
// - bodies are never logged, only their type and size; Authorization is
//   masked in the logged headers; URLs are logged (and named in transport
//   failures) as LoggedURL gives them, since webhook URLs carry their token
//   in the path;
// - a request with AWS credentials (Request::aws) is signed by libcurl
//   (Signature Version 4) on every attempt, and carries
//   x-amz-content-sha256 (the body's SHA-256 in hex, that of the empty body
//   included) and, with a session token, x-amz-security-token (masked in
//   logs like Authorization); the signature never reaches a log, and a
//   redirect to another origin is sent unsigned. Such a request sends a
//   repeated header name as one line (values joined with ", "), and no
//   Connection, Accept (libcurl's "*/*" goes instead) or "Expect:" line, so
//   that every signed header reaches S3 as it was signed; its User-Agent is
//   sent but not signed.
//
// Thread-safety: `Send` is reentrant; a `Request` is read, never changed.
// Connections are kept per thread and never shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/result.h"
#include "core/log/logger.h"
#include "core/types/byte_sink.h"
#include "core/types/content.h"
#include "core/types/duration.h"
#include "core/types/url.h"

namespace tarn::http {

// The user agent of callers that do not set one.
inline constexpr std::string_view kDefaultUserAgent = "Request 0.7.10";
inline constexpr Duration kDefaultTimeout = Duration(2'000'000'000);
inline constexpr int kDefaultAttempts = 5;
inline constexpr int kMaxRedirects = 100;
inline constexpr Duration kMinimumDelay = Duration(1'000'000'000);
// The longest wait a Retry-After header can ask for.
inline constexpr Duration kMaxRetryAfter = Duration(60'000'000'000);

// Answers that mean "not now" (rate limit, overload), for callers that
// retry them.
inline const std::vector<int> kBusyStatuses = {429, 503};

// Writes a payload record's compact JSON form (its own writer), or fails.
using PayloadFn = std::function<Result<std::string>()>;
// Reads the JSON answer body into the caller's record.
using DecodeFn = std::function<Err(std::string_view body)>;
// Receives the answer body as it arrives; a failure ends the call.
using SinkFn = ByteSink;

// One header line; the same name may appear several times.
using Header = std::pair<std::string, std::string>;

// How to fix a failure to reach the peer, in the caller's terms (the
// options of a command line); each is appended to its failure's text after
// "; ", empty ones are left out.
struct Hints {
  // The peer's certificate was refused.
  std::string verification;
  // Nothing listens at the peer's address and port.
  std::string refused;
  // Plain HTTP went to a port that speaks TLS.
  std::string addTLS;
  // TLS went to a port that does not speak it.
  std::string removeTLS;
  // The peer refused the client certificate, or asked for one.
  std::string clientCertificate;
};

// How the peer of an https URL is verified and how the client proves who it
// is. Verification itself cannot be switched off.
struct TLS {
  // PEM bundle of the authorities to trust, and the only ones trusted;
  // empty: SSL_CERT_FILE and SSL_CERT_DIR when set (only they), else the
  // system store.
  std::string caFile;
  // PEM client certificate and its key, for peers that require one.
  std::string clientCert;
  std::string clientKey;
  // How to fix failures to reach the peer, http or https.
  Hints hints;
};

// AWS credentials that sign a request with Signature Version 4; they are
// given to libcurl, which computes the Authorization header of each attempt.
struct AwsSigning {
  std::string accessKeyID;
  std::string secretAccessKey;
  // Temporary credentials only; empty: none.
  std::string sessionToken;
  // The region and the service of the credential scope ("us-east-1", "s3").
  std::string region;
  std::string service = "s3";
};

struct Request {
  // Required; a request without one fails with "error.argument.missing".
  std::string url;
  // Empty: POST when the body is not empty, GET otherwise.
  std::string method;
  // The payload record; unset gives an empty body.
  PayloadFn payload;
  // The Authorization value ("Bearer ...", "Basic ..."); empty: none.
  std::string authorization;
  // Extra headers; a name that matches a fixed header replaces it.
  std::vector<Header> headers;
  // Empty: kDefaultUserAgent.
  std::string userAgent;
  // Time-out of one attempt; zero or less: kDefaultTimeout.
  Duration timeout;
  // Proxy URL text; empty: the process's proxy environment variables.
  std::string proxy;
  // Answer targets (at most one is used; `sink` wins). Only answers below
  // 400 stream to `sink` (others are read whole, as without a sink), as
  // they come over the wire unless `inflateSink` is set.
  DecodeFn decode;
  SinkFn sink;
  // A body streamed to `sink` is decompressed on the way when the peer
  // compressed it ("gzip" or "deflate"), for callers that read the content
  // rather than keep the bytes.
  bool inflateSink = false;
  // Called before an attempt after the first, when the answer streams to
  // `sink`: what the earlier attempt streamed no longer counts.
  std::function<void()> restart;
  // Parent logger; empty: a new logger named "request".
  log::Logger logger;
  // Attempts in total; below 1 means kDefaultAttempts.
  int attempts = 0;
  // Delay between attempts; anything below kMinimumDelay is raised to it.
  Duration delay;
  // Statuses that are retried like transport failures (none by default),
  // waiting as the answer's Retry-After says when it has one.
  std::vector<int> retryStatuses;
  // Certificate settings of https URLs.
  TLS tls;
  // When set, receives the status of the last answer (0 when none came);
  // for callers whose success is one particular status.
  int* status = nullptr;
  // The request must not be carried out twice (it creates an entry). It is
  // then sent again only when its earlier attempt certainly did not reach
  // the peer (no connection, a refused TLS handshake, 429 or 503), or when
  // `confirm` says that it did not take effect; and libcurl never re-sends
  // it by itself on a new connection.
  bool sendOnce = false;
  // For a request sent once: asked before it would be sent
  // again after an attempt that may have reached the peer (a time-out or a
  // connection lost after the request went out), and when a later attempt
  // is answered 409. true: the earlier attempt took effect, and the call
  // succeeds without an answer body; false: it did not, and the request
  // is sent again. Without it, such a request is not sent again.
  std::function<Result<bool>()> confirm;
  // The largest answer body accepted, before and after decompression;
  // zero: AnswerLimit(). A bigger answer fails the call with TooLarge
  // (gzip.h) as soon as it passes the limit, so memory stays bounded.
  uint64_t maxAnswerSize = 0;
  // Set: the request is signed with these credentials (see above).
  std::optional<AwsSigning> aws;
  // A clean-up request (undoing what a failed or interrupted operation left
  // half done): sent even after InterruptCalls, which neither abandons it
  // nor cuts its waits short.
  bool cleanup = false;
};

// Answer body bytes received so far by every request of the process, as
// they came over the wire; for progress lines. Thread-safe.
uint64_t BytesReceived();

// Ends the waits of every call at once (between attempts, Retry-After)
// and abandons the requests not yet sent; requests already sent run to
// their end. Later attempts are not started: such calls fail with
// Interrupted. Safe to call from a signal handler.
void InterruptCalls();
// Whether InterruptCalls was called.
bool CallsInterrupted();
// The failure of a call cut short by InterruptCalls.
extern const Error Interrupted;

// How long the waits between attempts of all calls of the process may last
// together (zero or less: no bound, the default). Once it is spent, a call
// that would wait again fails with RetryBudgetSpent instead.
void SetRetryBudget(Duration total);
// Whether the retry budget is spent.
bool RetryBudgetExhausted();
// How many connections of the process were refused so far (nothing
// listening at the address, no proxy between); thread-safe.
uint64_t RefusedConnections();
extern const Error RetryBudgetSpent;  // "error.retry.budget": "the run's retry budget of %s is spent"

// The process-wide answer limit (default 1 GiB); the command line sets it.
uint64_t AnswerLimit();
void SetAnswerLimit(uint64_t bytes);

// Sends the request. On success the Content describes the answer (type,
// length, headers, cookies, and the body as data unless it was streamed to
// `sink`). A status of 400 or above gives both the status error and the
// answer's Content (when its body could be read).
Result<Content> Send(const Request& request);

// Credentials and cookies (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie, X-Amz-Security-Token): header values that never reach a log
// as they are.
bool IsSecretHeader(std::string_view name);

// A secret header's value as a log shows it: "Bearer abc" gives
// "Bearer REDACTED", so the scheme still shows; a value without a scheme
// gives "REDACTED".
std::string MaskedValue(std::string_view value);

// A header map as a log shows it: the values of secret headers masked.
// `Map` maps names to a text or to a list of texts (Headers).
template <typename Map>
Map MaskHeaders(Map headers) {
  for (auto& [name, value] : headers) {
    if (!IsSecretHeader(name)) continue;
    if constexpr (std::is_convertible_v<decltype(value), std::string_view>) {
      value = MaskedValue(value);
    } else {
      for (auto& v : value) v = MaskedValue(v);
    }
  }
  return headers;
}

// The form of a URL that may be logged (MaskedURL of its text): scheme,
// host and port, the leading path segments that are plain words ("api",
// "v1", "storages"), and "[REDACTED]" for the rest of the path; never the
// user information, the query or the fragment. Webhook tokens
// ("/services/T0/B0/xyz", "/api/webhooks/12/abc") and signed query strings
// stay out of logs.
std::string LoggedURL(const Url& url);

// Closes the connections the calling thread keeps (they close anyway when
// the thread ends).
void CloseConnections();

// Whether a host name or address stays on this machine: "localhost" (and
// names below it), 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// The wait a Retry-After value asks for (delta seconds or an HTTP date),
// capped at kMaxRetryAfter; nullopt when the value is absent or unreadable.
std::optional<Duration> RetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// Why a redirect from `current` to `next` (status `status`; `bodyFollows`
// when the request body would be sent again) is not followed, for a call
// addressed to `origin`; empty when it is followed.
std::string RedirectRefusal(const Url& origin, const Url& current, const Url& next, int status, bool bodyFollows);

// `logger` with the error's JSON form under "err", for records whose
// message does not name the error itself.
log::Logger WithError(const log::Logger& logger, const Err& err);

// Adds a payload from any record with `Result<std::string> MarshalJSON() const`.
template <typename T>
PayloadFn JSONPayload(const T& record) {
  return [&record]() -> Result<std::string> { return record.MarshalJSON(); };
}

}  // namespace tarn::http
