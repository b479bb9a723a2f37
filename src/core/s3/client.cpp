/*
 * Talks to S3 over signed HTTP requests, with settings read from the environment and locations
 * parsed and checked before anything is sent. Each Client method builds a request with newRequest
 * and URL, sends it through send, and turns the outcome into a typed error with failure. Put
 * streams a producer's bytes into a buffer of partSize bytes. An object that fits in one part goes
 * up as a single PUT; a larger one becomes a multipart upload, created on the first overflow, sent
 * part by part, then completed, or aborted on any failure. List and ListMultipartUploads page
 * through answers by token or marker until S3 says the listing is not truncated.
 */
#include "core/s3/client.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

#include "core/http/request.h"
#include "core/s3/xml.h"
#include "core/text/format.h"

namespace tarn::s3 {

namespace errors {
// Each of these errors takes its whole text as the one "%s" argument. failure copies ServerFailure
// and RequestFailure and sets the answer's HTTP status as their code.
const Error InvalidLocation(400, "error.s3.location", "%s");
const Error CredentialsMissing(400, "error.s3.credentials.missing", "%s");
const Error BadCredentials(401, "error.s3.credentials", "%s");
const Error AccessDenied(403, "error.s3.denied", "%s");
const Error NoSuchBucket(404, "error.s3.bucket.notfound", "%s");
const Error NoSuchKey(404, "error.s3.key.notfound", "%s");
const Error Unreachable(503, "error.s3.unreachable", "%s");
const Error ServerFailure(500, "error.s3.server", "%s");
const Error RequestFailure(400, "error.s3.request", "%s");
}  // namespace errors

namespace {

// Answers the request helper tries again: S3 asks for that with 503
// SlowDown, and 500 InternalError is worth another attempt too.
const std::vector<int> kRetried = {429, 500, 502, 503, 504};

// Given to the request helper as the hint for a refused connection. It names the same variables
// SettingsFromEnvironment reads the endpoint from.
constexpr std::string_view kEndpointHint = "check the S3 endpoint (AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL)";

// RFC 3986's unreserved characters, the only ones uriEncode passes through unchanged.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// AWS's URI encoding; `keepSlash` for paths.
std::string uriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Bytes are taken unsigned, so a UTF-8 byte above 0x7F becomes two upper-case hex digits. For
    // example, 'é' (C3 A9) gives "%C3%A9", and a space gives "%20", never "+".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A query string in the canonical form SigV4 signs: names in order, every
// name with "=", names and values encoded. libcurl signs the query as it
// stands, so it is built that way.
std::string query(std::vector<std::pair<std::string, std::string>> params) {
  // Pairs sort by raw name, then by value for equal names. For example,
  // {{"uploadId","x"},{"partNumber","2"}} becomes "partNumber=2&uploadId=x", and {"uploads",""}
  // becomes "uploads=".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += uriEncode(name, false) + "=" + uriEncode(value, false);
  }
  return out;
}

// Checks each lead byte and its continuations. C0, C1 and F5 to FF are refused as leads, and every
// lead must be followed by its count of 10xxxxxx bytes.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    if (c < 0x80) {
      more = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused. For "\xC3" alone: i=0 and more=1, so
    // 0+1 >= 1.
    if (i + more >= s.size() && more > 0) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

Err invalid(std::string_view uri, std::string_view why) {
  return errors::InvalidLocation.With(text::Sprintf("invalid S3 location %q: %s", uri, why));
}

// The key rules for any location: at most 1024 bytes, valid UTF-8. `needed` also refuses an empty
// key, which a listing prefix and ParseLocation allow.
Err checkKey(const Location& at, bool needed) {
  if (needed && at.key.empty()) return invalid(at.String(), "an object needs a key");
  if (at.key.size() > 1024) return invalid(at.String(), "the key is longer than 1024 bytes");
  if (!validUTF8(at.key)) return invalid(at.String(), "the key is not UTF-8");
  return nullptr;
}

Err checkObject(const std::string& bucket, const std::string& key, bool keyNeeded) {
  if (Err e = CheckBucketName(bucket)) return e;
  return checkKey(Location{bucket, key}, keyNeeded);
}

// An unset variable and an empty one both give "", and SettingsFromEnvironment treats either as
// missing.
std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The text of an error on one line: its causes follow after ": ".
std::string oneLine(const Err& err) {
  std::string t = err->Text();
  // Each 13-character "\nCaused by:\n\t" separator becomes ": ", so "a\nCaused by:\n\tb" reads "a:
  // b". Any remaining line feeds then become spaces.
  for (size_t at; (at = t.find("\nCaused by:\n\t")) != std::string::npos;) t.replace(at, 13, ": ");
  std::replace(t.begin(), t.end(), '\n', ' ');
  return t;
}

// S3's message, made safe to put on a line: one line, bounded.
std::string shortMessage(std::string m) {
  std::replace(m.begin(), m.end(), '\n', ' ');
  std::replace(m.begin(), m.end(), '\r', ' ');
  // A message over 300 bytes keeps its first 300 and gains "...".
  if (m.size() > 300) m = m.substr(0, 300) + "...";
  return m;
}

// Reason phrases that failure adds to a status. Any other status is shown as its number alone.
std::string reasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// One request's outcome.
struct Outcome {
  // status stays 0 unless the request helper writes one through Request::status, and failure reads
  // 0 as no answer at all.
  Content answer;
  Err err;
  int status = 0;
};

// The failure of `op` on `at` from an answer (or none).
Err failure(std::string_view op, const Location& at, const Outcome& o, int attempts) {
  if (!o.err) return nullptr;
  // An interruption or a spent retry budget is returned unchanged, keeping its own kind rather
  // than becoming an S3 error.
  if (Is(o.err, http::Interrupted) || Is(o.err, http::RetryBudgetSpent)) return o.err;
  const std::string target = text::Sprintf("%s %s", op, at.String());
  // No status means no answer came. This is reported as Unreachable, with the cause flattened onto
  // one line.
  if (o.status == 0) {
    return errors::Unreachable.With(text::Sprintf("cannot reach S3 for %s: %s", target, oneLine(o.err)));
  }
  // An answer that came (below 400) and failed later: the caller's sink.
  if (o.status < 400) return o.err;

  // code and message come from S3's <Error> body when it parses. An empty or unreadable body
  // leaves both empty, and the status alone then picks the error below.
  std::string code;
  std::string message;
  if (!o.answer.Data.empty()) {
    auto doc = xml::Parse(o.answer.Data);
    if (!doc.err && doc.value.name == "Error") {
      code = doc.value.ChildText("Code");
      message = shortMessage(doc.value.ChildText("Message"));
    }
  }
  const std::string reason = reasonOf(o.status);
  const std::string statusText = reason.empty() ? std::to_string(o.status) : text::Sprintf("%d %s", o.status, reason);
  // Credential codes are checked first, so a bad signature answered with 403 counts as
  // BadCredentials, not AccessDenied.
  if (code == "SignatureDoesNotMatch" || code == "InvalidAccessKeyId" || code == "InvalidClientTokenId" ||
      code == "ExpiredToken" || code == "InvalidToken" || code == "TokenRefreshRequired") {
    return errors::BadCredentials.With(
        text::Sprintf("S3 refused the credentials (%s) for %s: check AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY "
                      "and AWS_SESSION_TOKEN",
                      code, target));
  }
  if (code == "NoSuchBucket") {
    return errors::NoSuchBucket.With(text::Sprintf("bucket %q does not exist (%s)", at.bucket, target));
  }
  // A 404 without a code means a missing object only when there is a key. A bucket-wide 404
  // without a code falls through to RequestFailure with "404 Not Found".
  if (code == "NoSuchKey" || (code.empty() && o.status == 404 && !at.key.empty())) {
    return errors::NoSuchKey.With(text::Sprintf("%s does not exist", at.String()));
  }
  if (code == "AccessDenied" || (code.empty() && o.status == 403)) {
    return errors::AccessDenied.With(text::Sprintf(
        "S3 denied %s: %s", target, message.empty() ? "access denied (or the credentials are wrong)" : message));
  }
  // With a code: for status 400, code "InvalidRequest" and message "m", detail is "400 Bad Request
  // InvalidRequest: m". Without a code, only the status text is used.
  const std::string detail = code.empty() ? statusText : text::Sprintf("%s %s: %s", statusText, code, message);
  // Statuses of 500 and above become ServerFailure and quote the attempt count; the rest become
  // RequestFailure. Both carry the answer's status as their code.
  if (o.status >= 500) {
    Error e = errors::ServerFailure;
    e.code = o.status;
    return e.With(text::Sprintf("S3 failed %s after %d attempts: %s", target, attempts, detail));
  }
  Error e = errors::RequestFailure;
  e.code = o.status;
  return e.With(text::Sprintf("S3 refused %s: %s", target, detail));
}

Outcome send(http::Request& r) {
  Outcome o;
  // The helper fills o.status through this pointer. It is cleared after sending so the caller's
  // request keeps no pointer into o.
  r.status = &o.status;
  auto res = http::Send(r);
  r.status = nullptr;
  o.answer = std::move(res.value);
  o.err = std::move(res.err);
  return o;
}

// Gives the request `body` (moved out when it is sent) of type `type`.
void setBody(http::Request& r, std::string& body, std::string type) {
  // The payload captures `body` by reference, so the caller's string must outlive the send.
  if (body.empty()) {
    // S3 wants the length of a write, even an empty one.
    r.headers.emplace_back("Content-Length", "0");
  }
  r.payload = [&body]() -> Result<std::string> { return std::move(body); };
  r.headers.emplace_back("Content-Type", std::move(type));
}

// Escapes the characters that would break element text. An ETag like "abc", quotes included,
// becomes &quot;abc&quot;.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "Wed, 21 Oct 2015 07:28:00 GMT"; a zero Time when unreadable.
Time parseHTTPDate(const std::string& text) {
  std::tm tm{};
  // The whole text must match, since trailing text makes end point past the format. An empty or
  // missing header also gives a zero Time.
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return Time();
  // timegm reads tm as UTC. "Wed, 21 Oct 2015 07:28:00 GMT" gives 1445412480 seconds, which is
  // then scaled to nanoseconds.
  return Time::FromUnixNano(static_cast<int64_t>(::timegm(&tm)) * 1'000'000'000);
}

Result<uint64_t> parseSize(std::string_view text) {
  // At most 19 digits keeps the value below 2^64, so strtoull cannot overflow. Signs, spaces and
  // empty text are refused.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return NewPlain(text::Sprintf("S3 gave an unreadable size %q", text));
  }
  return std::strtoull(std::string(text).c_str(), nullptr, 10);
}

// Reads an answer's XML document whose root must be `root`.
Result<xml::Element> document(const Outcome& o, std::string_view root, std::string_view target) {
  // Unreadable XML and an unexpected root both count as ServerFailure: S3 answered, but not in the
  // form this call needs.
  auto doc = xml::Parse(o.answer.Data);
  if (doc.err) {
    return errors::ServerFailure.With(text::Sprintf("S3 answered %s with unreadable XML: %s", target, doc.err));
  }
  if (doc.value.name != root) {
    return errors::ServerFailure.With(
        text::Sprintf("S3 answered %s with <%s> instead of <%s>", target, doc.value.name, root));
  }
  return doc;
}

}  // namespace

Result<Settings> SettingsFromEnvironment() {
  Settings s;
  s.accessKeyID = getenv("AWS_ACCESS_KEY_ID");
  s.secretAccessKey = getenv("AWS_SECRET_ACCESS_KEY");
  s.sessionToken = getenv("AWS_SESSION_TOKEN");
  std::vector<std::string> missing;
  // Only the key ID and the secret are required; the session token may be empty. If both are
  // missing, the text names "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY".
  if (s.accessKeyID.empty()) missing.emplace_back("AWS_ACCESS_KEY_ID");
  if (s.secretAccessKey.empty()) missing.emplace_back("AWS_SECRET_ACCESS_KEY");
  if (!missing.empty()) {
    std::string names = missing.front();
    if (missing.size() > 1) names += " and " + missing.back();
    return errors::CredentialsMissing.With(text::Sprintf("no S3 credentials: set %s", names));
  }
  // The region comes from AWS_REGION, then AWS_DEFAULT_REGION, then "us-east-1".
  s.region = getenv("AWS_REGION");
  if (s.region.empty()) s.region = getenv("AWS_DEFAULT_REGION");
  if (s.region.empty()) s.region = "us-east-1";
  // The S3-specific endpoint wins over the general one. No endpoint at all makes Client::URL build
  // AWS's virtual-hosted address.
  s.endpoint = getenv("AWS_ENDPOINT_URL_S3");
  if (s.endpoint.empty()) s.endpoint = getenv("AWS_ENDPOINT_URL");
  if (!s.endpoint.empty() && !s.endpoint.starts_with("http://") && !s.endpoint.starts_with("https://")) {
    return errors::InvalidLocation.With(text::Sprintf(
        "the S3 endpoint %q is not an http:// or https:// URL (AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL)", s.endpoint));
  }
  s.caBundle = getenv("AWS_CA_BUNDLE");
  return s;
}

std::string Location::String() const {
  return "s3://" + bucket + "/" + key;
}

Err CheckBucketName(std::string_view b) {
  const std::string uri = "s3://" + std::string(b) + "/";
  // The rules are checked in order and the first failure is reported. The character check comes
  // before the front and back checks, so those see only allowed characters.
  if (b.size() < 3 || b.size() > 63) return invalid(uri, "a bucket name has 3 to 63 characters");
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
      return invalid(uri, "a bucket name has only lower-case letters, digits, '.' and '-'");
    }
  }
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) {
    return invalid(uri, "a bucket name starts and ends with a letter or a digit");
  }
  if (b.find("..") != std::string_view::npos) return invalid(uri, "a bucket name has no \"..\"");
  if (b.find_first_not_of("0123456789.") == std::string_view::npos) {
    return invalid(uri, "a bucket name is not an IP address");
  }
  if (b.starts_with("xn--") || b.starts_with("sthree-") || b.ends_with("-s3alias") || b.ends_with("--ol-s3")) {
    return invalid(uri, "the bucket name uses a reserved prefix or suffix");
  }
  return nullptr;
}

Result<Location> ParseLocation(std::string_view uri) {
  if (!uri.starts_with("s3://")) return invalid(uri, "it does not start with s3://");
  std::string_view rest = uri.substr(5);
  const auto slash = rest.find('/');
  Location at;
  at.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) at.key = std::string(rest.substr(slash + 1));
  if (at.bucket.empty()) return invalid(uri, "no bucket");
  if (Err e = CheckBucketName(at.bucket)) return e;
  if (Err e = checkKey(at, false)) return e;
  return at;
}

std::string EncodeKey(std::string_view key) {
  return uriEncode(key, true);
}

Client::Client(Settings settings)
    : settings_(std::move(settings)), log_(settings_.logger ? settings_.logger : log::Logger::Create("s3")) {}

std::string Client::URL(const std::string& bucket, const std::string& key, const std::string& q) const {
  std::string url;
  if (!settings_.endpoint.empty()) {
    std::string_view base = settings_.endpoint;
    while (base.ends_with('/')) base.remove_suffix(1);
    url = std::string(base) + "/" + bucket;
    if (!key.empty()) url += "/" + EncodeKey(key);
  } else {
    url = "https://" + bucket + ".s3." + settings_.region + ".amazonaws.com/" + EncodeKey(key);
  }
  if (!q.empty()) url += "?" + q;
  return url;
}

namespace {

http::Request newRequest(const Settings& s, const log::Logger& log, std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.aws = http::AwsSigning{s.accessKeyID, s.secretAccessKey, s.sessionToken, s.region, "s3"};
  // A timeout of zero or less falls back to kDefaultTimeout.
  r.timeout = s.timeout.Nanoseconds() > 0 ? s.timeout : kDefaultTimeout;
  // The configured count goes to the helper as it is. attemptsOf only supplies the number quoted
  // in error texts, using http::kDefaultAttempts when the count is below 1.
  r.attempts = s.attempts;
  r.logger = log;
  r.retryStatuses = kRetried;
  r.tls.caFile = s.caBundle;
  r.tls.hints.refused = std::string(kEndpointHint);
  r.tls.hints.verification = "check AWS_CA_BUNDLE";
  // Objects are kept byte for byte: nothing is asked to be compressed on
  // the way (and a single Accept-Encoding line keeps the signed headers
  // plain).
  r.headers = {{"Accept-Encoding", "identity"}};
  return r;
}

int attemptsOf(const Settings& s) {
  return s.attempts < 1 ? http::kDefaultAttempts : s.attempts;
}

}  // namespace

Err Client::Put(const std::string& bucket, const std::string& key, const Producer& produce) const {
  if (Err e = checkObject(bucket, key, true)) return e;
  const uint64_t partSize = settings_.partSize;
  // Checked before anything is sent, so a bad size never starts an upload.
  if (partSize < kMinPartSize) {
    return tarn::errors::ArgumentInvalid.With("partSize", static_cast<uint64_t>(partSize));
  }
  const Location at{bucket, key};
  const int attempts = attemptsOf(settings_);

  // These are shared by the lambdas below. uploadID stays empty until create runs, etags holds one
  // entry per part in number order, and sinkErr keeps the first failure seen by the sink.
  std::string buffer;
  std::string uploadID;
  std::vector<std::string> etags;
  Err sinkErr;

  auto create = [&]() -> Err {
    http::Request r = newRequest(settings_, log_, "POST", URL(bucket, key, query({{"uploads", ""}})));
    // A second sending would start a second upload that nobody aborts.
    r.sendOnce = true;
    Outcome o = send(r);
    if (Err e = failure("CreateMultipartUpload", at, o, attempts)) return e;
    auto doc = document(o, "InitiateMultipartUploadResult", "CreateMultipartUpload " + at.String());
    if (doc.err) return doc.err;
    uploadID = doc.value.ChildText("UploadId");
    if (uploadID.empty()) {
      return errors::ServerFailure.With(text::Sprintf("S3 started an upload of %s without an upload ID", at.String()));
    }
    log_.Debugf("Started multipart upload of %s", at.String());
    return nullptr;
  };

  // Sends what the buffer holds as the next part.
  auto uploadPart = [&]() -> Err {
    // The upload is created lazily, by the first part, so an object that fits in one part never
    // starts one.
    if (uploadID.empty()) {
      if (Err e = create()) return e;
    }
    // The check runs before sending, so the error comes while the upload can still be aborted.
    if (etags.size() >= static_cast<size_t>(kMaxParts)) {
      return errors::RequestFailure.With(text::Sprintf(
          "%s is larger than S3's %d parts of %d bytes: raise the part size", at.String(), kMaxParts, partSize));
    }
    // Part numbers start at 1 and follow the parts already taken.
    const int number = static_cast<int>(etags.size()) + 1;
    // The buffer moves into body and is reset for the next part. body lives until send returns, as
    // setBody requires.
    std::string body = std::move(buffer);
    buffer = std::string();
    const size_t size = body.size();
    http::Request r =
        newRequest(settings_, log_, "PUT",
                   URL(bucket, key, query({{"partNumber", std::to_string(number)}, {"uploadId", uploadID}})));
    setBody(r, body, "application/octet-stream");
    Outcome o = send(r);
    if (Err e = failure(text::Sprintf("UploadPart %d", number), at, o, attempts)) return e;
    // complete needs every part's ETag in order, so a part without one fails the upload.
    std::string etag = o.answer.Header("ETag");
    if (etag.empty()) {
      return errors::ServerFailure.With(text::Sprintf("S3 took part %d of %s without an ETag", number, at.String()));
    }
    etags.push_back(std::move(etag));
    log_.Debugf("Uploaded part %d of %s (%d bytes)", number, at.String(), size);
    // The part sent is freed: the next one takes its place.
    buffer.reserve(partSize);
    return nullptr;
  };

  auto complete = [&]() -> Err {
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (size_t i = 0; i < etags.size(); ++i) {
      // Part i+1 pairs with etags[i], matching the number uploadPart sent it under.
      body += text::Sprintf("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", i + 1, xmlEscape(etags[i]));
    }
    body += "</CompleteMultipartUpload>";
    http::Request r = newRequest(settings_, log_, "POST", URL(bucket, key, query({{"uploadId", uploadID}})));
    setBody(r, body, "application/xml");
    Outcome o = send(r);
    if (Err e = failure("CompleteMultipartUpload", at, o, attempts)) return e;
    // S3 may answer 200 and still fail: the answer's body tells.
    auto doc = xml::Parse(o.answer.Data);
    // A parsed <Error> body is given status 500 and run through failure, so its code and message
    // shape the error. The attempt count is given as 1.
    if (!doc.err && doc.value.name == "Error") {
      o.err = NewPlain("completion failed");
      o.status = 500;
      return failure("CompleteMultipartUpload", at, o, 1);
    }
    if (doc.err) {
      return errors::ServerFailure.With(
          text::Sprintf("S3 answered CompleteMultipartUpload %s with unreadable XML: %s", at.String(), doc.err));
    }
    // (moto names the root CompleteMultipartUploadResponse.)
    if (!doc.value.name.starts_with("CompleteMultipartUpload")) {
      return errors::ServerFailure.With(
          text::Sprintf("S3 answered CompleteMultipartUpload %s with <%s> instead of <CompleteMultipartUploadResult>",
                        at.String(), doc.value.name));
    }
    return nullptr;
  };

  const ByteSink sink = [&](std::string_view data) -> Err {
    // Once a part fails, every later write returns the same error and nothing more is sent.
    if (sinkErr) return sinkErr;
    while (!data.empty()) {
      // A full part goes up only once more bytes come, so the last part
      // is never empty and an object of exactly one part is one PUT.
      if (buffer.size() >= partSize) {
        if ((sinkErr = uploadPart())) return sinkErr;
      }
      // With part size P and P-10 bytes buffered, a 25-byte write appends 10 bytes. Since data
      // remains, the full part goes up and the other 15 bytes start the next one.
      const size_t n = std::min<uint64_t>(partSize - buffer.size(), data.size());
      buffer.append(data.data(), n);
      data.remove_prefix(n);
    }
    return nullptr;
  };

  Err err;
  try {
    // A producer's exception becomes an error, so the abort below still runs.
    err = produce(sink);
  } catch (const std::exception& e) {
    err = FromException(e);
  }
  // A producer that dropped the sink's failure still failed.
  if (!err) err = sinkErr;
  // Nothing overflowed, so the whole object, even an empty one, goes up in one PUT.
  if (!err && uploadID.empty()) {
    http::Request r = newRequest(settings_, log_, "PUT", URL(bucket, key));
    setBody(r, buffer, "application/octet-stream");
    return failure("PUT", at, send(r), attempts);
  }
  if (!err) {
    // Here the buffer holds the last part, since the sink uploads a full part only when more bytes
    // follow.
    if (!buffer.empty()) err = uploadPart();
    if (!err) err = complete();
  }
  // Any failure after the upload was created aborts it, including a producer's failure. The
  // original error is still returned.
  if (err && !uploadID.empty()) {
    // Parts of an upload that is neither completed nor aborted stay (and
    // are billed) forever.
    if (Err e = AbortMultipartUpload(bucket, key, uploadID)) {
      http::WithError(log_, e).Errorf("Could not abort the multipart upload of %s", at.String());
    } else {
      log_.Infof("Aborted the multipart upload of %s", at.String());
    }
  }
  return err;
}

Err Client::AbortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadID) const {
  if (Err e = checkObject(bucket, key, true)) return e;
  http::Request r = newRequest(settings_, log_, "DELETE", URL(bucket, key, query({{"uploadId", uploadID}})));
  // It cleans up after a failure or an interruption: sent even then.
  r.cleanup = true;
  // The abort gets at most three attempts, so cleanup after a failure stays short.
  r.attempts = std::min(attemptsOf(settings_), 3);
  return failure("AbortMultipartUpload", Location{bucket, key}, send(r), r.attempts);
}

Err Client::Get(const std::string& bucket, const std::string& key, const ByteSink& sink) const {
  if (Err e = checkObject(bucket, key, true)) return e;
  http::Request r = newRequest(settings_, log_, "GET", URL(bucket, key));
  // The body streams into the caller's sink. If the sink fails after the answer came, the status
  // is below 400 and failure returns that error unchanged.
  r.sink = sink;
  return failure("GET", Location{bucket, key}, send(r), attemptsOf(settings_));
}

Result<ObjectHead> Client::Head(const std::string& bucket, const std::string& key) const {
  if (Err e = checkObject(bucket, key, true)) return e;
  http::Request r = newRequest(settings_, log_, "HEAD", URL(bucket, key));
  Outcome o = send(r);
  // Checked before failure: a missing object is an ObjectHead with exists false, not an error.
  if (o.status == 404) return ObjectHead{};
  if (Err e = failure("HEAD", Location{bucket, key}, o, attemptsOf(settings_))) return e;
  ObjectHead head;
  head.exists = true;
  // Content-Length must be present and numeric. An unreadable Last-Modified leaves a zero time.
  auto size = parseSize(o.answer.Header("Content-Length"));
  if (size.err)
    return errors::ServerFailure.With(text::Sprintf("HEAD %s: %s", Location{bucket, key}.String(), size.err));
  head.size = size.value;
  head.lastModified = parseHTTPDate(o.answer.Header("Last-Modified"));
  return head;
}

Result<std::vector<ObjectInfo>> Client::List(const std::string& bucket, const std::string& prefix) const {
  // The prefix may be empty, which lists the whole bucket. URL gets an empty key, so the request
  // addresses the bucket itself.
  if (Err e = checkObject(bucket, prefix, false)) return e;
  const Location at{bucket, prefix};
  std::vector<ObjectInfo> out;
  std::string token;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> params = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) params.emplace_back("continuation-token", token);
    // A positive maxKeys sets the page size; otherwise S3 chooses it.
    if (settings_.maxKeys > 0) params.emplace_back("max-keys", std::to_string(settings_.maxKeys));
    http::Request r = newRequest(settings_, log_, "GET", URL(bucket, "", query(std::move(params))));
    Outcome o = send(r);
    if (Err e = failure("ListObjectsV2", at, o, attemptsOf(settings_))) return e;
    auto doc = document(o, "ListBucketResult", "ListObjectsV2 " + at.String());
    if (doc.err) return doc.err;
    for (const xml::Element* c : doc.value.Children("Contents")) {
      ObjectInfo info;
      info.key = c->ChildText("Key");
      auto size = parseSize(c->ChildText("Size"));
      if (size.err) return errors::ServerFailure.With(text::Sprintf("ListObjectsV2 %s: %s", at.String(), size.err));
      info.size = size.value;
      // An unreadable LastModified leaves the default value rather than failing the listing.
      if (auto t = ParseRFC3339(c->ChildText("LastModified")); !t.err) info.lastModified = t.value;
      out.push_back(std::move(info));
    }
    if (doc.value.ChildText("IsTruncated") != "true") return out;
    std::string next = doc.value.ChildText("NextContinuationToken");
    // A truncated page that repeats the old token, or gives none, would loop forever, so it counts
    // as a server failure.
    if (next.empty() || next == token) {
      return errors::ServerFailure.With(
          text::Sprintf("S3 cut the listing of %s short without a new continuation token", at.String()));
    }
    token = std::move(next);
  }
}

Err Client::Delete(const std::string& bucket, const std::string& key) const {
  if (Err e = checkObject(bucket, key, true)) return e;
  http::Request r = newRequest(settings_, log_, "DELETE", URL(bucket, key));
  return failure("DELETE", Location{bucket, key}, send(r), attemptsOf(settings_));
}

Result<std::vector<MultipartUpload>> Client::ListMultipartUploads(const std::string& bucket,
                                                                  const std::string& prefix) const {
  if (Err e = checkObject(bucket, prefix, false)) return e;
  const Location at{bucket, prefix};
  std::vector<MultipartUpload> out;
  std::string keyMarker;
  std::string idMarker;
  for (;;) {
    // Pages continue from a key marker plus an upload-ID marker, since one key can have several
    // uploads.
    std::vector<std::pair<std::string, std::string>> params = {{"prefix", prefix}, {"uploads", ""}};
    if (!keyMarker.empty()) params.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) params.emplace_back("upload-id-marker", idMarker);
    if (settings_.maxKeys > 0) params.emplace_back("max-uploads", std::to_string(settings_.maxKeys));
    http::Request r = newRequest(settings_, log_, "GET", URL(bucket, "", query(std::move(params))));
    Outcome o = send(r);
    if (Err e = failure("ListMultipartUploads", at, o, attemptsOf(settings_))) return e;
    auto doc = document(o, "ListMultipartUploadsResult", "ListMultipartUploads " + at.String());
    if (doc.err) return doc.err;
    for (const xml::Element* u : doc.value.Children("Upload")) {
      MultipartUpload up;
      up.key = u->ChildText("Key");
      up.uploadID = u->ChildText("UploadId");
      if (auto t = ParseRFC3339(u->ChildText("Initiated")); !t.err) up.initiated = t.value;
      out.push_back(std::move(up));
    }
    if (doc.value.ChildText("IsTruncated") != "true") return out;
    std::string nextKey = doc.value.ChildText("NextKeyMarker");
    std::string nextID = doc.value.ChildText("NextUploadIdMarker");
    // The listing must move forward: a missing key marker, or both markers unchanged, would repeat
    // the same page.
    if (nextKey.empty() || (nextKey == keyMarker && nextID == idMarker)) {
      return errors::ServerFailure.With(
          text::Sprintf("S3 cut the upload listing of %s short without a new marker", at.String()));
    }
    keyMarker = std::move(nextKey);
    idMarker = std::move(nextID);
  }
}

}  // namespace tarn::s3
