// An S3 object-storage client: objects written piece by piece (one PUT, or a
// multipart upload when they pass one part), read as a stream, described,
// listed page by page and deleted. Every call goes through the request
// helper (http::Send), signed by libcurl with AWS Signature Version 4; the
// helper's retries (5xx and 429 answers, after their Retry-After), time-outs,
// TLS settings and answer limits apply.
//
// Failures are one line each and carry these codes and IDs (callers match
// them with Is):
//   400 "error.s3.location"             an s3:// location or bucket name that is not valid
//   400 "error.s3.credentials.missing"  no access key or secret in the settings or the environment
//   401 "error.s3.credentials"          S3 refused the credentials (a wrong secret, an unknown
//                                       key, an expired token)
//   403 "error.s3.denied"               the credentials may not do this
//   404 "error.s3.bucket.notfound"      the bucket does not exist
//   404 "error.s3.key.notfound"         the object does not exist (Get)
//   503 "error.s3.unreachable"          no answer from the endpoint (refused, time-out, TLS)
//   5xx "error.s3.server"               S3 kept failing (the status of its last answer)
//   4xx "error.s3.request"              any other refusal (the status of the answer)
// plus http::Interrupted (499) after http::InterruptCalls, and the failure of
// the caller's own producer or sink, returned as they are. Secrets never
// appear in a failure or a log record.
//
// Thread-safety: a Client is read-only after construction; its operations
// may run from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/log/logger.h"
#include "core/types/byte_sink.h"
#include "core/types/duration.h"
#include "core/types/time.h"

namespace tarn::s3 {

namespace errors {
extern const Error InvalidLocation;     // 400 "error.s3.location"
extern const Error CredentialsMissing;  // 400 "error.s3.credentials.missing"
extern const Error BadCredentials;      // 401 "error.s3.credentials"
extern const Error AccessDenied;        // 403 "error.s3.denied"
extern const Error NoSuchBucket;        // 404 "error.s3.bucket.notfound"
extern const Error NoSuchKey;           // 404 "error.s3.key.notfound"
extern const Error Unreachable;         // 503 "error.s3.unreachable"
extern const Error ServerFailure;       // 5xx "error.s3.server"
extern const Error RequestFailure;      // 4xx "error.s3.request"
}  // namespace errors

// Object sizes: S3's smallest part (all but the last), our default part and
// S3's limit on the number of parts.
inline constexpr uint64_t kMinPartSize = uint64_t{5} << 20;
inline constexpr uint64_t kDefaultPartSize = uint64_t{8} << 20;
inline constexpr int kMaxParts = 10000;
// Time-out of one request attempt when the settings give none: a part has to
// cross the network in it.
inline constexpr Duration kDefaultTimeout = Duration(int64_t{120} * 1'000'000'000);

// Where and as whom the client talks to S3.
struct Settings {
  std::string accessKeyID;
  std::string secretAccessKey;
  // Temporary credentials only; empty: none.
  std::string sessionToken;
  std::string region = "us-east-1";
  // An S3-compatible endpoint ("http://127.0.0.1:9000"): objects are then
  // addressed path-style, ENDPOINT/BUCKET/KEY. Empty: AWS itself,
  // https://BUCKET.s3.REGION.amazonaws.com/KEY.
  std::string endpoint;
  // PEM bundle of the authorities that verify the endpoint; empty: the
  // request helper's default.
  std::string caBundle;
  // Time-out of one request attempt; zero or less: kDefaultTimeout.
  Duration timeout;
  // Attempts of each request; below 1: the request helper's default.
  int attempts = 0;
  // Parent logger of the calls; empty: the request helper's own.
  log::Logger logger;
  // Bytes buffered per part of an upload; at least kMinPartSize.
  uint64_t partSize = kDefaultPartSize;
  // Entries asked for per page of a listing; zero: S3's default (1000).
  int maxKeys = 0;
};

// Settings from the standard AWS variables: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION (else
// AWS_DEFAULT_REGION, else us-east-1), AWS_ENDPOINT_URL_S3 (else
// AWS_ENDPOINT_URL) and AWS_CA_BUNDLE. Fails with CredentialsMissing when
// the key or the secret is not set.
Result<Settings> SettingsFromEnvironment();

// An object's place: s3://BUCKET/KEY.
struct Location {
  std::string bucket;
  // May be empty ("s3://bucket") or end with '/' (a prefix).
  std::string key;

  // "s3://BUCKET/KEY".
  std::string String() const;
};

// Parses "s3://BUCKET/KEY" (the key as written, not percent-decoded).
Result<Location> ParseLocation(std::string_view uri);
// Whether `bucket` follows S3's naming rules; InvalidLocation when not.
Err CheckBucketName(std::string_view bucket);
// A key as it goes into a URL path: every byte but A-Z a-z 0-9 - _ . ~ and
// '/' percent-encoded, as S3 signs it.
std::string EncodeKey(std::string_view key);

// One object of a listing.
struct ObjectInfo {
  std::string key;
  uint64_t size = 0;
  Time lastModified;
};

// What Head tells of an object.
struct ObjectHead {
  bool exists = false;
  uint64_t size = 0;
  Time lastModified;
};

// A multipart upload that was started and neither completed nor aborted.
struct MultipartUpload {
  std::string key;
  std::string uploadID;
  Time initiated;
};

// Makes an object's bytes, handing them to the sink piece by piece; a
// failure of the sink is returned (or wrapped) by the producer.
using Producer = std::function<Err(const ByteSink&)>;

class Client {
 public:
  explicit Client(Settings settings);

  // Writes the object from what `produce` makes. Memory stays within about
  // one part: an object of one part goes up as a single PUT, a bigger one as
  // a multipart upload. On any failure (the producer's, a request's, an
  // interruption) a started multipart upload is aborted and the first
  // failure is returned; no object is written.
  Err Put(const std::string& bucket, const std::string& key, const Producer& produce) const;
  // Streams the object's bytes to `sink` as they arrive; NoSuchKey when
  // there is no such object.
  Err Get(const std::string& bucket, const std::string& key, const ByteSink& sink) const;
  // Describes the object; a missing object is `exists == false`, not a
  // failure.
  Result<ObjectHead> Head(const std::string& bucket, const std::string& key) const;
  // Every object whose key starts with `prefix`, in key order, read page by
  // page (ListObjectsV2).
  Result<std::vector<ObjectInfo>> List(const std::string& bucket, const std::string& prefix) const;
  // Deletes the object; deleting a missing object succeeds.
  Err Delete(const std::string& bucket, const std::string& key) const;
  // The multipart uploads under `prefix` that are still open.
  Result<std::vector<MultipartUpload>> ListMultipartUploads(const std::string& bucket, const std::string& prefix) const;
  // Aborts an open multipart upload.
  Err AbortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadID) const;

  // The URL of an object (or of the bucket, for an empty key) with the query
  // `query` (already encoded, without "?").
  std::string URL(const std::string& bucket, const std::string& key, const std::string& query = {}) const;

 private:
  Settings settings_;
  log::Logger log_;
};

}  // namespace tarn::s3
