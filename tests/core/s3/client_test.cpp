// The S3 client against a real moto_server with signature checks on, boto3
// as the reference client, and small loopback servers for the failures S3
// itself does not stage.
#include "core/s3/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/http/request.h"
#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/redis_server.h"
#include "support/s3_server.h"

namespace tarn::s3 {
namespace {

using testing::CapturedLog;
using testing::HttpServer;
using testing::S3Server;

// The same seed always yields the same bytes, so each test's data is reproducible; every byte is
// the low 8 bits of one 32-bit draw, so NULs and bytes above 0x7F occur too.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Hands `data` to the sink in pieces of `chunk` bytes.
Producer pieces(const std::string& data, size_t chunk) {
  // The lambda holds `data` by reference, so the string must outlive the Producer. Each call
  // starts again at offset 0, and substr clamps the last piece: 7 bytes in pieces of 3 go as 3, 3,
  // 1. Empty data calls the sink zero times. The first error from the sink stops the loop and is
  // returned.
  return [&data, chunk](const ByteSink& sink) -> Err {
    for (size_t at = 0; at < data.size(); at += chunk) {
      if (Err e = sink(std::string_view(data).substr(at, chunk))) return e;
    }
    return nullptr;
  };
}

// Appends every chunk Get delivers; on failure the partial text is dropped, so a caller sees
// either the whole object or only the error.
Result<std::string> getAll(const Client& c, const std::string& bucket, const std::string& key) {
  std::string out;
  Err e = c.Get(bucket, key, [&out](std::string_view d) -> Err {
    out.append(d);
    return nullptr;
  });
  if (e) return e;
  return out;
}

// The failure's text, empty for success: assertions on it show the text.
std::string failed(const Err& e) {
  return e ? e->Text() : std::string();
}

// False on success too, so EXPECT_TRUE(oneLine(e)) also asserts that there was a failure.
bool oneLine(const Err& e) {
  return e && e->Text().find('\n') == std::string::npos;
}

class S3ClientTest : public ::testing::Test {
 protected:
  // One signature-checking server serves the whole suite; tests keep apart through their own
  // buckets, not their own servers.
  static void SetUpTestSuite() { server_ = new S3Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    // Also frees the unsigned server if a test started it; deleting a null pointer does nothing
    // when none did.
    delete unsigned_;
    unsigned_ = nullptr;
  }
  // The server without signature checks, started on first use.
  static S3Server& unsignedServer() {
    if (!unsigned_) unsigned_ = new S3Server(S3Server::Options{.signatures = false});
    return *unsigned_;
  }
  void SetUp() override {
    // The message after << is evaluated only when the assertion fails, which is also why
    // created->Text() below never runs on a null Err.
    ASSERT_TRUE(server_->ok()) << server_->error();
    // One bucket per test, so that tests do not see each other's objects.
    bucket_ = "t-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Bucket names must be lower case (see location_test), so the test name is folded:
    // PutGetHeadDelete gives "t-putgetheaddelete".
    std::transform(bucket_.begin(), bucket_.end(), bucket_.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const Err created = server_->CreateBucket(bucket_);
    ASSERT_FALSE(created) << created->Text();
  }

  Settings settings() const {
    Settings s = server_->Settings();
    // Every client built from these settings writes to this test's captured log, so the log
    // assertions see its requests.
    s.logger = log_.Logger("s3");
    return s;
  }

  static S3Server* server_;
  static S3Server* unsigned_;
  std::string bucket_;
  // Trace level is what makes request headers appear in the log, as the check on
  // X-Amz-Security-Token relies on.
  CapturedLog log_{log::Level::Trace};
};

S3Server* S3ClientTest::server_ = nullptr;
S3Server* S3ClientTest::unsigned_ = nullptr;

TEST_F(S3ClientTest, WrongSecretIsRefusedWithoutShowingIt) {
  Settings s = settings();
  // "wrong-" replaces the first six characters, so the wrong secret keeps the real one's length
  // but fails the signature.
  const std::string wrong = "wrong-" + server_->secret().substr(6);
  s.secretAccessKey = wrong;
  const std::string token = "session-token-that-must-stay-hidden";
  s.sessionToken = token;
  Client client(s);
  const std::string data = "payload";

  // Put, Get and List each sign their requests, and each must come back as BadCredentials.
  const Err errs[] = {client.Put(bucket_, "x", pieces(data, 3)), getAll(client, bucket_, "x").err,
                      client.List(bucket_, "").err};
  for (const Err& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(Is(e, errors::BadCredentials)) << e->Text();
    EXPECT_TRUE(oneLine(e)) << e->Text();
    EXPECT_EQ(e->Text().find(wrong), std::string::npos);
    EXPECT_EQ(e->Text().find(token), std::string::npos);
  }
  // The header name must be present, or the checks below that its value and the secrets are absent
  // would pass trivially.
  EXPECT_NE(log_.Text().find("X-Amz-Security-Token"), std::string::npos) << "the headers were logged";
  EXPECT_EQ(log_.Text().find(wrong), std::string::npos);
  EXPECT_EQ(log_.Text().find(token), std::string::npos);
  EXPECT_EQ(log_.Text().find(server_->secret()), std::string::npos);

  // The right secret works, and the object did not appear meanwhile.
  Client right(settings());
  // The refused Put must not have created "x".
  EXPECT_FALSE(right.Head(bucket_, "x").value.exists);
}

TEST_F(S3ClientTest, PutGetHeadDelete) {
  Client client(settings());
  // A small text, an empty object, and 70,000 binary bytes under a key with a slash, which
  // 1000-byte pieces split into 70 sink calls.
  const struct {
    const char* key;
    std::string data;
  } objects[] = {
      {"small.json", "{\"a\":1}"},
      {"empty", ""},
      {"dir/binary", randomBytes(70'000, 1)},
  };
  for (const auto& o : objects) {
    ASSERT_EQ(failed(client.Put(bucket_, o.key, pieces(o.data, 1000))), "") << o.key;
    auto [got, err] = getAll(client, bucket_, o.key);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(got, o.data) << o.key;
    auto head = client.Head(bucket_, o.key);
    ASSERT_FALSE(head.err) << head.err->Text();
    EXPECT_TRUE(head.value.exists);
    EXPECT_EQ(head.value.size, o.data.size());
    EXPECT_FALSE(head.value.lastModified.IsZero());
  }
  ASSERT_EQ(failed(client.Delete(bucket_, "small.json")), "");
  EXPECT_FALSE(client.Head(bucket_, "small.json").value.exists);
  auto gone = getAll(client, bucket_, "small.json");
  ASSERT_TRUE(gone.err);
  EXPECT_TRUE(Is(gone.err, errors::NoSuchKey)) << gone.err->Text();
  // The exact wording is checked, not only the kind of error.
  EXPECT_EQ(gone.err->Text(), "s3://" + bucket_ + "/small.json does not exist");
  // Deleting what is not there succeeds, as in S3.
  EXPECT_EQ(failed(client.Delete(bucket_, "small.json")), "");
}

TEST_F(S3ClientTest, Boto3ReadsWhatTheClientWroteAndTheOtherWayRound) {
  Client client(settings());
  // Keys with a space and a slash check that the client's encoding and boto3's name the same
  // object.
  const std::string ours = randomBytes(300'000, 2);
  ASSERT_EQ(failed(client.Put(bucket_, "from client/a b.bin", pieces(ours, 4096))), "");
  auto read = server_->Python(
      "import boto3, sys\n"
      "body = boto3.client('s3').get_object(Bucket=sys.argv[1], Key=sys.argv[2])['Body'].read()\n"
      "sys.stdout.buffer.write(body)\n",
      {bucket_, "from client/a b.bin"});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  // Comparing with == rather than EXPECT_EQ keeps 300 KB of binary out of the failure message; the
  // size is printed instead.
  EXPECT_TRUE(read.out == ours) << "boto3 read " << read.out.size() << " bytes";

  const std::string theirs = randomBytes(200'000, 3);
  auto write = server_->Python(
      "import boto3, sys\n"
      "boto3.client('s3').put_object(Bucket=sys.argv[1], Key=sys.argv[2], Body=sys.stdin.buffer.read())\n",
      {bucket_, "from boto3/x y"}, theirs);
  ASSERT_EQ(write.exitCode, 0) << write.err;
  auto [got, err] = getAll(client, bucket_, "from boto3/x y");
  ASSERT_FALSE(err) << err->Text();
  EXPECT_TRUE(got == theirs) << "the client read " << got.size() << " bytes";
}

TEST_F(S3ClientTest, MultipartUploadReadsBackIdentical) {
  Settings s = settings();
  s.partSize = kMinPartSize;
  Client client(s);
  const std::string data = randomBytes(20'000'000, 4);
  // Pieces that do not divide the part size.
  ASSERT_EQ(failed(client.Put(bucket_, "big/doc.json", pieces(data, 100'003))), "");
  EXPECT_EQ(log_.Matching("Uploaded part").size(), 4u);
  EXPECT_EQ(log_.Matching("Started multipart upload").size(), 1u);
  auto [got, err] = getAll(client, bucket_, "big/doc.json");
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // boto3 sees one object made of four parts.
  auto etag = server_->Python(
      "import boto3, sys\n"
      "print(boto3.client('s3').head_object(Bucket=sys.argv[1], Key=sys.argv[2])['ETag'])\n",
      {bucket_, "big/doc.json"});
  ASSERT_EQ(etag.exitCode, 0) << etag.err;
  // A multipart object's ETag ends in "-N" for N parts, so "-4" shows the four uploads were joined
  // into one object.
  EXPECT_NE(etag.out.find("-4\""), std::string::npos) << etag.out;
  auto uploads = client.ListMultipartUploads(bucket_, "");
  ASSERT_FALSE(uploads.err) << uploads.err->Text();
  // No upload may stay open after a successful completion.
  EXPECT_TRUE(uploads.value.empty());

  // Exactly one part's worth goes up as a single PUT.
  log_.Clear();
  // Exactly one part's size is the boundary: it must go as a plain PUT, with no multipart upload
  // started.
  const std::string onePart = randomBytes(kMinPartSize, 5);
  ASSERT_EQ(failed(client.Put(bucket_, "one-part", pieces(onePart, 1 << 20))), "");
  EXPECT_TRUE(log_.Matching("Started multipart upload").empty());
  EXPECT_TRUE(getAll(client, bucket_, "one-part").value == onePart);
}

TEST_F(S3ClientTest, FailedUploadLeavesNothingBehind) {
  Settings s = settings();
  s.partSize = kMinPartSize;
  // Two attempts bound how often the refused part is retried before the Put gives up.
  s.attempts = 2;
  Client client(s);
  const std::string data = randomBytes(12'000'000, 6);
  const Error broken(500, "error.test.broken", "the document could not be made");

  // The producer fails after two parts went up.
  Err err = client.Put(bucket_, "half", [&](const ByteSink& sink) -> Err {
    // All 12,000,000 bytes are handed over before the failure; the log shows two parts went up,
    // and the client must then abort the upload.
    if (Err e = pieces(data, 65536)(sink)) return e;
    return broken.New();
  });
  ASSERT_TRUE(err);
  // The producer's own error comes back from Put, not one from the abort.
  EXPECT_TRUE(Is(err, broken)) << err->Text();
  EXPECT_EQ(log_.Matching("Uploaded part").size(), 2u);
  EXPECT_EQ(log_.Matching("Aborted the multipart upload").size(), 1u);

  // A request fails: someone else aborts the upload after its first part,
  // so the second part is refused.
  log_.Clear();
  err = client.Put(bucket_, "refused", [&](const ByteSink& sink) -> Err {
    // One byte more than a part, so a full first part is ready and the multipart upload has begun
    // before the Python script aborts every open upload in the bucket.
    if (Err e = sink(std::string_view(data).substr(0, kMinPartSize + 1))) return e;
    auto aborted = server_->Python(
        "import boto3, sys\n"
        "s3 = boto3.client('s3')\n"
        "for u in s3.list_multipart_uploads(Bucket=sys.argv[1]).get('Uploads', []):\n"
        "    s3.abort_multipart_upload(Bucket=sys.argv[1], Key=u['Key'], UploadId=u['UploadId'])\n",
        {bucket_});
    EXPECT_EQ(aborted.exitCode, 0) << aborted.err;
    // The rest forms part 2, which the aborted upload refuses.
    return sink(std::string_view(data).substr(kMinPartSize + 1));
  });
  // S3 answers 404 NoSuchUpload, moto 500: either way one line.
  ASSERT_TRUE(err);
  EXPECT_TRUE(oneLine(err)) << err->Text();
  // The text names the operation, the part number and the location.
  EXPECT_NE(err->Text().find("UploadPart 2 s3://" + bucket_ + "/refused"), std::string::npos) << err->Text();

  auto uploads = client.ListMultipartUploads(bucket_, "");
  ASSERT_FALSE(uploads.err) << uploads.err->Text();
  EXPECT_TRUE(uploads.value.empty());
  EXPECT_FALSE(client.Head(bucket_, "half").value.exists);
  // Neither attempt left an open upload or a visible object.
  EXPECT_FALSE(client.Head(bucket_, "refused").value.exists);
}

TEST_F(S3ClientTest, InterruptedUploadIsAborted) {
  Settings s = settings();
  s.partSize = kMinPartSize;
  const std::string data = randomBytes(12'000'000, 7);
  // InterruptCalls holds for the rest of the process: the upload runs in a
  // child process of its own.
  EXPECT_EXIT(
      {
        Client client(s);
        size_t sent = 0;
        Err err = client.Put(bucket_, "interrupted", [&](const ByteSink& sink) -> Err {
          for (; sent < data.size(); sent += 65536) {
            // Interrupts once a full part and one more piece have gone, so a multipart upload is
            // already open when calls are cut off.
            if (sent >= kMinPartSize + 65536) http::InterruptCalls();
            if (Err e = sink(std::string_view(data).substr(sent, 65536))) return e;
          }
          return nullptr;
        });
        std::_Exit(Is(err, http::Interrupted) && log_.Matching("Aborted the multipart upload").size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The test's own process is not interrupted, so it can check the server's state.
  Client client(settings());
  auto uploads = client.ListMultipartUploads(bucket_, "");
  ASSERT_FALSE(uploads.err) << uploads.err->Text();
  EXPECT_TRUE(uploads.value.empty());
  EXPECT_FALSE(client.Head(bucket_, "interrupted").value.exists);
}

// Keys that need encoding, on the server without signature checks (see
// s3_server.h); boto3 reads what the client wrote under the same names.
TEST_F(S3ClientTest, ListsPageByPageWithAnyKey) {
  S3Server& server = unsignedServer();
  ASSERT_TRUE(server.ok()) << server.error();
  const Err created = server.CreateBucket(bucket_);
  ASSERT_FALSE(created) << created->Text();
  Settings s = server.Settings();
  s.logger = log_.Logger("s3");
  // Two keys per page: the seven keys under "list/" take four pages (2, 2, 2, 1), which the count
  // of GET requests confirms.
  s.maxKeys = 2;
  Client client(s);
  const std::vector<std::string> keys = {
      "list/a b.json", "list/c+d",  "list/caf\xC3\xA9/\xF0\x9F\x98\x80", "list/e&f<g>", "list/plain",
      "list/sub/",     "list/~x%y",
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    // Object i holds i bytes, so a listed size tells which key it belongs to, as checked against
    // the key's position below.
    ASSERT_EQ(failed(client.Put(bucket_, keys[i], pieces(std::string(i, 'x'), 10))), "") << keys[i];
  }
  // Outside the prefix, so List("list/") must skip it.
  ASSERT_EQ(failed(client.Put(bucket_, "other/z", pieces("z", 1))), "");

  auto [listed, err] = client.List(bucket_, "list/");
  ASSERT_FALSE(err) << err->Text();
  std::vector<std::string> sorted = keys;
  // std::string compares bytes as unsigned char, the same byte order in which S3 lists UTF-8 keys.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> names;
  for (const auto& o : listed) {
    names.push_back(o.key);
    const auto at = std::find(keys.begin(), keys.end(), o.key);
    ASSERT_NE(at, keys.end()) << o.key;
    EXPECT_EQ(o.size, static_cast<uint64_t>(at - keys.begin())) << o.key;
    EXPECT_FALSE(o.lastModified.IsZero());
  }
  EXPECT_EQ(names, sorted);
  // Four pages of two.
  EXPECT_EQ(log_.Matching("HTTP GET").size(), 4u);

  // boto3 sees the same names: the encoding is S3's, not only our own.
  auto theirs = server.Python(
      "import boto3, sys\n"
      "for o in boto3.client('s3').list_objects_v2(Bucket=sys.argv[1], Prefix='list/')['Contents']:\n"
      "    sys.stdout.buffer.write(o['Key'].encode() + b'\\n')\n",
      {bucket_});
  ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
  std::string expected;
  for (const auto& k : sorted) expected += k + "\n";
  EXPECT_EQ(theirs.out, expected);
  auto read = server.Python(
      "import boto3, sys\n"
      "sys.stdout.buffer.write(boto3.client('s3').get_object(Bucket=sys.argv[1], Key=sys.argv[2])['Body'].read())\n",
      {bucket_, keys[6]});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, std::string(6, 'x'));

  // Deletes the keys with '+' and with '&', '<', '>', which need escaping.
  for (const auto& k : {keys[1], keys[3]}) ASSERT_EQ(failed(client.Delete(bucket_, k)), "") << k;
  EXPECT_EQ(client.List(bucket_, "list/").value.size(), keys.size() - 2);
  // Whole bucket: 7 - 2 + "other/z" = 6, that is keys.size() - 1.
  EXPECT_EQ(client.List(bucket_, "").value.size(), keys.size() - 1);
  EXPECT_TRUE(client.List(bucket_, "nothing/").value.empty());
  // Reads the multibyte UTF-8 key back; it holds two bytes.
  EXPECT_EQ(getAll(client, bucket_, keys[2]).value, std::string(2, 'x'));
}

TEST_F(S3ClientTest, MissingBucketIsNamed) {
  Client client(settings());
  const Err errs[] = {client.Put("no-such-bucket", "k", pieces("x", 1)), getAll(client, "no-such-bucket", "k").err,
                      client.List("no-such-bucket", "").err};
  for (const Err& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(Is(e, errors::NoSuchBucket)) << e->Text();
    EXPECT_TRUE(oneLine(e)) << e->Text();
    // The bucket is named in quotes whatever the operation.
    EXPECT_NE(e->Text().find("bucket \"no-such-bucket\" does not exist"), std::string::npos) << e->Text();
  }
}

TEST(S3Client, UnreachableEndpointNamesTheSetting) {
  Settings s;
  s.accessKeyID = "AKIDEXAMPLE";
  s.secretAccessKey = "secret-never-shown";
  // A free loopback port has no listener, so every connection is refused.
  s.endpoint = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  // Two attempts keep the refused connections short.
  s.attempts = 2;
  CapturedLog log;
  s.logger = log.Logger("s3");
  Client client(s);
  Err e = client.Put("backups", "doc.json", pieces("x", 1));
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, errors::Unreachable)) << e->Text();
  EXPECT_TRUE(oneLine(e)) << e->Text();
  EXPECT_NE(e->Text().find("nothing is listening on 127.0.0.1:"), std::string::npos) << e->Text();
  // The error names the variable that sets the endpoint.
  EXPECT_NE(e->Text().find("AWS_ENDPOINT_URL"), std::string::npos) << e->Text();
  EXPECT_EQ(e->Text().find("secret-never-shown"), std::string::npos);
}

TEST(S3Client, ServerFailuresAreRetriedThenReported) {
  const struct {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {503, "busy", "S3 failed PUT s3://backups/doc.json after 3 attempts: 503 Service Unavailable"},
      {500,
       "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>We encountered an internal error.\n"
       "Please try again.</Message></Error>",
       "S3 failed PUT s3://backups/doc.json after 3 attempts: 500 Internal Server Error InternalError: We "
       "encountered an internal error. Please try again."},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.Any(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // Retry-After of 0 keeps the retries from waiting.
      res.set_header("Retry-After", "0");
      res.set_content(c.body, "application/xml");
    });
    server.Start();
    Settings s;
    s.accessKeyID = "AKIDEXAMPLE";
    s.secretAccessKey = "secret-never-shown";
    s.endpoint = server.URL("");
    s.attempts = 3;
    CapturedLog log;
    s.logger = log.Logger("s3");
    Client client(s);
    Err e = client.Put("backups", "doc.json", pieces("x", 1));
    ASSERT_TRUE(e);
    EXPECT_TRUE(Is(e, errors::ServerFailure)) << e->Text();
    EXPECT_EQ(e->Text(), c.expected);
    // The Err holds an Error, whose code carries the HTTP status.
    auto asError = std::dynamic_pointer_cast<const Error>(e);
    ASSERT_TRUE(asError);
    EXPECT_EQ(asError->code, c.status);
    const auto requests = server.Requests();
    // Three attempts mean exactly three requests, each the same signed PUT.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.path, "/backups/doc.json");
      // Signed by libcurl, with the body's hash.
      EXPECT_TRUE(r.Header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"))
          << r.Header("Authorization");
      // The body's hash is the same on every attempt, so each retry resends the same body.
      EXPECT_EQ(r.Header("X-Amz-Content-Sha256"), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
    }
  }
}

}  // namespace
}  // namespace tarn::s3
