/*
 * Tests the upload path of a storage: content held in memory or fetched over HTTP, optionally
 * decrypted with AES-CTR, is streamed to an uploader under a hash of its owner. A recording
 * uploader captures what reaches it and can fail early or ignore read failures. This lets the
 * tests see how the download, decryption and upload stages report failures and release each other.
 * The openssl command line and sha256sum serve as outside references for the cipher and the owner
 * hash, and the last tests check decryptStream, normalizeFilename and hashOwnerID on their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/process/process.h"
#include "core/sync/context_logger.h"
#include "core/sync/io.h"
#include "local-provider/local_storage_provider.h"
#include "storage/internal.h"
#include "storage/storage.h"
#include "storage/upload.h"
#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace tarn::storage {
namespace {

// An uploader that keeps what it was given; it can fail before reading, or
// shrug off a failed read and still hand out a URL.
class RecordingUploader : public Uploader {
 public:
  // FailBeforeReading returns without touching the stream; IgnoreReadFailure reads to the end and
  // hands out a URL even when the read failed.
  enum class Mode { Read, FailBeforeReading, IgnoreReadFailure };
  explicit RecordingUploader(Mode mode = Mode::Read) : mode_(mode) {}

  // The mutex guards the recorded fields, which the test reads after Upload returns.
  Result<std::optional<Url>> Upload(const Context&, const Content& content, const std::string& ownerID,
                                    io::Reader& stream) override {
    {
      std::lock_guard lock(mu_);
      seen = content;
      owner = ownerID;
    }
    // Returns the very failure object, so a test can compare errors by identity.
    if (mode_ == Mode::FailBeforeReading) return failure;
    auto [data, err] = io::ReadAll(stream);
    std::lock_guard lock(mu_);
    bytes = std::move(data);
    readErr = err;
    if (err && mode_ == Mode::Read) return err;
    // The URL is built from the owner as received and the content name, which lets tests see that
    // the owner arrives hashed.
    return std::optional<Url>(Url::Parse("https://cdn.test/" + ownerID + "/" + content.Name).value);
  }

  Err failure = NewPlain("provider refused");
  Content seen;
  std::string owner;
  std::string bytes;
  Err readErr;

 private:
  Mode mode_;
  std::mutex mu_;
};

// Deterministic pseudo-random bytes from xorshift steps on a fixed seed; every call walks the same
// sequence, so pattern(19).substr(3) gives 16 bytes from further along it.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Lowercase hex, two digits per byte, the form openssl's -K option takes.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Encrypts with the openssl command line: AES-CTR, a zero initial counter.
std::string opensslEncrypt(const std::string& plain, const std::string& key) {
  testing::TempDir dir("aes");
  dir.Write("plain", plain);
  // Key length picks the variant: 16 bytes give -aes-128-ctr, 24 give 192 and 32 give 256.
  const std::string cipher = "-aes-" + std::to_string(key.size() * 8) + "-ctr";
  // -nosalt with -K uses the key as given instead of deriving one, and 32 zero digits make the
  // 16-byte initial counter zero.
  auto run = process::Run("/usr/bin/openssl", {"enc", cipher, "-nosalt", "-K", hex(key), "-iv", std::string(32, '0'),
                                               "-in", (dir / "plain").string(), "-out", (dir / "cipher").string()});
  EXPECT_TRUE(run.ok()) << run.stderrText;
  return dir.Read("cipher");
}

Storage storageWith(std::shared_ptr<Uploader> uploader) {
  Storage s;
  s.Name = "test";
  s.Provider = "recording";
  s.Uploader = std::move(uploader);
  return s;
}

TEST(Upload, ContentInMemoryGoesStraightToTheUploader) {
  auto up = std::make_shared<RecordingUploader>();
  Storage s = storageWith(up);
  Content c;
  c.Type = "application/pdf";
  c.Data = "%PDF-1.4 tiny";
  auto [url, err] = s.Upload(Context(), c, "owner-42", {});
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(up->bytes, "%PDF-1.4 tiny");
  // Upload writes the normalized name back into the caller's content: no name and a PDF type give
  // file.pdf.
  EXPECT_EQ(c.Name, "file.pdf");
  EXPECT_EQ(up->seen.Name, "file.pdf");
  // Only the owner's hash reaches the provider.
  EXPECT_EQ(up->owner, hashOwnerID("owner-42"));
  EXPECT_EQ(url->String(), "https://cdn.test/" + hashOwnerID("owner-42") + "/file.pdf");
}

TEST(Upload, DownloadLearnsTheTypeAndSendsTheContentHeaders) {
  const std::string png = "\x89PNG\r\n\x1a\n" + pattern(5000);
  testing::HttpServer server;
  server.Get("/img", [&](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
  server.Start();

  auto up = std::make_shared<RecordingUploader>();
  Storage s = storageWith(up);
  Content c;
  c.URL = Url::Parse(server.URL("/img")).value;
  c.Headers = {{"X-Token", {"a", "b"}}};
  // The first option field is sent as Authorization; with no algorithm the bytes pass through
  // unchanged.
  auto [url, err] = s.Upload(Context(), c, "owner", {"Bearer secret-token", CryptoAlgorithm::NONE, ""});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(up->bytes, png);
  // The type comes from the response header and then decides the name.
  EXPECT_EQ(c.Type, "image/png");
  EXPECT_EQ(c.Name, "file.png");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Repeated header values are joined with a comma, and identity encoding asks the server not to
  // compress the body being compared.
  EXPECT_EQ(reqs[0].Header("X-Token"), "a,b");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "identity");
}

TEST(Upload, AesCtrOfEveryKeySizeMatchesOpenssl) {
  // One MiB plus six bytes, so the last counter block is partial.
  const std::string plain = pattern(1 << 20) + "tail!!";
  std::map<std::string, std::string> ciphers;
  for (size_t size : {16u, 24u, 32u}) {
    // Keys of 16, 24 and 32 bytes, taken from further along the pattern.
    std::string key = pattern(size + 3).substr(3);
    ciphers[key] = opensslEncrypt(plain, key);
  }
  // Guards the body the server thread serves, which the loop swaps for each key.
  std::mutex mu;
  std::string current;
  // Declared after the data it serves, so it stops before the data goes.
  testing::HttpServer server;
  server.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(current, "application/octet-stream");
  });
  server.Start();

  for (const auto& [key, cipher] : ciphers) {
    SCOPED_TRACE(key.size());
    // Counter mode keeps the length, and the cipher must differ from the plaintext or the check
    // would prove nothing.
    ASSERT_EQ(cipher.size(), plain.size());
    ASSERT_NE(cipher, plain);
    {
      std::lock_guard lock(mu);
      current = cipher;
    }
    // Downloaded and decrypted on the fly.
    auto up = std::make_shared<RecordingUploader>();
    Storage s = storageWith(up);
    Content c;
    c.Type = "application/octet-stream";
    c.Name = "blob.bin";
    c.URL = Url::Parse(server.URL("/blob")).value;
    // The streamed path: the downloaded cipher is decrypted before it reaches the uploader.
    auto [url, err] = s.Upload(Context(), c, "o", {"", CryptoAlgorithm::AESCTR, key});
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(up->bytes == plain);

    // Held in memory and decrypted.
    auto up2 = std::make_shared<RecordingUploader>();
    Storage s2 = storageWith(up2);
    Content m;
    m.Type = "application/octet-stream";
    m.Data = cipher;
    ASSERT_EQ(s2.Upload(Context(), m, "o", {"", CryptoAlgorithm::AESCTR, key}).err, nullptr);
    EXPECT_TRUE(up2->bytes == plain);
  }
}

TEST(Upload, RefusalsBeforeAnythingStarts) {
  Storage none;
  Content c;
  c.Data = "x";
  // Without an uploader Upload is unsupported and refuses before naming the file, so c.Name stays
  // empty.
  auto [url, err] = none.Upload(Context(), c, "o", {});
  auto e = As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "error.unsupported");
  EXPECT_EQ(e->what, "method");
  EXPECT_EQ(std::get<std::string>(e->value), "Upload");
  EXPECT_EQ(c.Name, "");  // nothing was touched

  auto up = std::make_shared<RecordingUploader>();
  Storage s = storageWith(up);
  // Values outside the known algorithms are refused with their number in the text, for example
  // "Unknown 2".
  for (auto [alg, text] : {std::pair{CryptoAlgorithm(2), "Unknown 2"}, std::pair{CryptoAlgorithm(-1), "Unknown -1"}}) {
    Content d;
    d.Data = "payload";
    auto res = s.Upload(Context(), d, "o", {"", alg, std::string(16, 'k')});
    auto ae = As<Error>(res.err);
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->id, "error.argument.invalid");
    EXPECT_EQ(ae->what, "algorithm");
    EXPECT_EQ(std::get<std::string>(ae->value), text);
  }
}

TEST(Upload, AFailedDownloadIsReportedAndNeverLooksComplete) {
  const std::string body = pattern(3 << 20);
  testing::HttpServer server;
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  // Promises the whole body, sends half of it, then drops the connection.
  server.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "video/mp4", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // Once the offset reaches half, returning false aborts the response, so the body ends short
      // of its declared length.
      if (offset >= body.size() / 2) return false;
      sink.write(body.data() + offset, body.size() / 2 - offset);
      return true;
    });
  });
  server.Start();

  {
    auto up = std::make_shared<RecordingUploader>();
    Storage s = storageWith(up);
    Content c;
    c.URL = Url::Parse(server.URL("/missing")).value;
    auto [url, err] = s.Upload(Context(), c, "o", {});
    ASSERT_NE(err, nullptr);
    // The HTTP status becomes the error code, and the uploader's read fails rather than ending
    // early.
    EXPECT_EQ(As<Error>(err)->code, 404);
    EXPECT_FALSE(url.has_value());
    EXPECT_NE(up->readErr, nullptr);  // a failure, not an early end
  }
  {
    // An uploader that ignores the failed read still gives its URL, beside
    // the download's failure.
    auto up = std::make_shared<RecordingUploader>(RecordingUploader::Mode::IgnoreReadFailure);
    Storage s = storageWith(up);
    Content c;
    c.Type = "video/mp4";
    c.URL = Url::Parse(server.URL("/cut")).value;
    // With decryption also in the chain, the download's error still comes back beside the URL the
    // uploader returns.
    auto [url, err] = s.Upload(Context(), c, "o", {"", CryptoAlgorithm::AESCTR, std::string(32, 'k')});
    EXPECT_NE(err, nullptr);
    EXPECT_TRUE(url.has_value());
    EXPECT_NE(up->readErr, nullptr);
    EXPECT_LT(up->bytes.size(), body.size());
  }
}

TEST(Upload, AnUploaderThatFailsBeforeReadingReleasesALargeDownload) {
  const std::string chunk = pattern(1 << 16);
  const size_t total = 256u << 20;  // far more than any buffer on the way
  std::atomic<size_t> served{0};
  testing::HttpServer server;
  server.Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    // Serves 64 KiB chunks until the client stops reading; a failed write ends both the response
    // and the count.
    res.set_content_provider(total, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      size_t n = std::min(chunk.size(), total - offset);
      if (!sink.write(chunk.data(), n)) return false;
      served += n;
      return true;
    });
  });
  server.Start();

  // Runs with and without the decryption stage between download and upload.
  for (auto alg : {CryptoAlgorithm::NONE, CryptoAlgorithm::AESCTR}) {
    auto up = std::make_shared<RecordingUploader>(RecordingUploader::Mode::FailBeforeReading);
    Storage s = storageWith(up);
    Content c;
    c.Type = "application/octet-stream";
    c.URL = Url::Parse(server.URL("/huge")).value;
    auto [url, err] = s.Upload(Context(), c, "o", {"", alg, std::string(16, 'k')});
    // The first failure is the uploader's; the stages behind it were
    // released instead of waiting for a reader.
    EXPECT_EQ(err, up->failure);
    EXPECT_FALSE(url.has_value());
  }
  // Fewer bytes served than promised shows the download was abandoned, not drained.
  EXPECT_LT(served.load(), total);
}

TEST(Upload, TheLocalReferenceProviderStoresUnderTheOwnerHash) {
  testing::TempDir dir("uploads");
  auto provider = std::make_shared<localprovider::LocalStorageProvider>(dir.path());
  Storage s;
  s.Provider = "local";
  s.Uploader = provider;
  s.Purger = provider;
  Content c;
  c.Type = "image/png";
  // A name that climbs folders; the stored file's path still begins inside the owner's hash
  // folder.
  c.Name = "../../escape";
  c.Data = "png bytes";
  auto [url, err] = s.Upload(Context(), c, "alice", {});
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Scheme, "file");
  EXPECT_EQ(url->Path.rfind((dir.path() / hashOwnerID("alice")).string(), 0), 0u);
  std::ifstream in(url->Path);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, "png bytes");
}

TEST(DecryptStream, EmptyInputWritesNothingAndShortKeysFailWithoutReading) {
  testing::CapturedLog logs;
  auto logger = logs.Logger();
  io::StringReader empty("");
  size_t writes = 0;
  io::FunctionWriter counting([&](std::string_view) -> Err {
    ++writes;
    return nullptr;
  });
  // AES-CTR over empty input writes nothing and logs a zero count.
  EXPECT_EQ(decryptStream(Context(), logger, CryptoAlgorithm::AESCTR, std::string(16, 'k'), empty, counting), nullptr);
  EXPECT_EQ(writes, 0u);
  EXPECT_EQ(logs.Matching("Decrypted 0 bytes").size(), 1u);

  struct UntouchableReader : io::Reader {
    bool read = false;
    Result<size_t> Read(std::span<char>) override {
      read = true;
      return size_t{0};
    }
  } untouched;
  // Fifteen bytes is not an AES key length, so decryptStream refuses before reading; the error
  // hides the key and its cause names the length.
  const std::string key = "fifteen-bytes!!";
  Err err = decryptStream(Context(), logger, CryptoAlgorithm::AESCTR, key, untouched, counting);
  EXPECT_FALSE(untouched.read);
  auto e = As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "error.argument.invalid");
  EXPECT_EQ(e->what, "key");
  EXPECT_EQ(std::get<std::string>(e->value), "[REDACTED]");
  ASSERT_NE(e->cause, nullptr);
  EXPECT_NE(e->cause->Text().find("15"), std::string::npos);
  EXPECT_EQ(logs.Text().find(key), std::string::npos);  // the key never reaches the log
}

TEST(DecryptStream, ReadAndWriteFailuresBecomeRuntimeErrors) {
  testing::CapturedLog logs;
  struct FailingReader : io::Reader {
    Err failure = NewPlain("socket reset");
    Result<size_t> Read(std::span<char>) override { return failure; }
  } failing;
  io::DiscardWriter discard;
  // A 24-byte key is valid; the reader's own error object becomes the cause of a runtime error.
  Err err = decryptStream(Context(), logs.Logger(), CryptoAlgorithm::AESCTR, std::string(24, 'k'), failing, discard);
  auto e = As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "error.runtime");
  EXPECT_EQ(e->cause, failing.failure);
  EXPECT_EQ(logs.Matching("Failed to decrypt stream").size(), 1u);
}

TEST(NormalizeFilename, Table) {
  struct Case {
    const char* name;
    const char* type;
    const char* want;
  };
  // A name with a dot is kept; otherwise the extension comes from the type, and file.bin covers no
  // name with no known type.
  const Case cases[] = {
      {"notes.txt", "image/png", "notes.txt"},  // a dot keeps the name
      {"", "image/png", "file.png"},
      {"", "", "file.bin"},
      {"clip", "video/mp4", "clip.m4v"},  // the first of the known extensions, in order
      {"song", "audio/mp3", "song.mp3"},  // unknown to the table, from the fallback list
      {"song", "audio/x-m4a", "song.m4a"},
      {"doc", "application/pdf", "doc.pdf"},
      {"x", "not a type", "x.bin"},
      {"x", "application/x-unheard-of", "x.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeFilename(c.name, c.type), c.want) << c.name << " " << c.type;
  }
  // Parameters and letter case of a type do not matter to the table.
  EXPECT_EQ(normalizeFilename("a", "IMAGE/PNG; q=1"), normalizeFilename("a", "image/png"));
}

// sha256sum prints lowercase hex, so its first 16 characters are the expected hash.
TEST(HashOwnerID, SixteenHexDigitsOfSha256) {
  // printf 'owner-42' | sha256sum
  auto run = process::Run("/bin/sh", {"-c", "printf 'owner-42' | sha256sum"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(hashOwnerID("owner-42"), run.stdoutText.substr(0, 16));
  EXPECT_EQ(hashOwnerID("owner-42"), hashOwnerID("owner-42"));
  EXPECT_NE(hashOwnerID("owner-42"), hashOwnerID("owner-43"));
  // Even an empty owner hashes to 16 digits.
  EXPECT_EQ(hashOwnerID("").size(), 16u);
}

}  // namespace
}  // namespace tarn::storage
