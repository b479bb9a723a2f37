// The content upload pipeline: download, decryption and upload run side by
// side, linked by unbuffered pipes, so content named by a URL is never held
// whole in memory.
//
// Every stage, when it ends, closes the pipe it writes with its failure (the
// end of the stream when it succeeded) and the pipe it reads with its
// failure, so a later stage that stops early releases the earlier ones and a
// stream cut short by a failure never looks complete to the next stage.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/http/request.h"
#include "core/json/reader.h"
#include "core/sync/context_logger.h"
#include "core/sync/pipe.h"
#include "core/sync/task_group.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "core/text/redacted.h"
#include "core/types/mime.h"
#include "storage/internal.h"
#include "storage/storage.h"
#include "storage/upload.h"

namespace tarn::storage {

namespace {

constexpr Duration kDefaultRequestTimeout = Duration(30LL * 1'000'000'000);
// Bytes handed from one stage to the next at a time. Every hand-over through
// a pipe wakes the other thread, so the download stage gathers the small
// pieces the transfer delivers into chunks of this size first; memory stays
// bounded by a few chunks whatever the content's size.
constexpr size_t kChunkSize = 256 * 1024;

// Gathers writes into chunks of kChunkSize before passing them on.
class ChunkingWriter final : public io::Writer {
 public:
  explicit ChunkingWriter(io::Writer& next) : next_(next) { buf_.reserve(kChunkSize); }
  [[nodiscard]] Err Write(std::string_view data) override {
    while (!data.empty()) {
      if (buf_.empty() && data.size() >= kChunkSize) {
        // Large pieces need no copy.
        size_t n = data.size() - data.size() % kChunkSize;
        if (Err err = next_.Write(data.substr(0, n))) return err;
        data.remove_prefix(n);
        continue;
      }
      size_t n = std::min(kChunkSize - buf_.size(), data.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == kChunkSize) {
        if (Err err = Flush()) return err;
      }
    }
    return nullptr;
  }
  [[nodiscard]] Err Flush() {
    if (buf_.empty()) return nullptr;
    Err err = next_.Write(buf_);
    buf_.clear();
    return err;
  }

 private:
  io::Writer& next_;
  std::string buf_;
};

std::map<std::string, std::string> joinHeaders(const Headers& headers) {
  std::map<std::string, std::string> joined;
  for (const auto& [name, values] : headers) {
    std::string v;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) v += ',';
      v += values[i];
    }
    joined[name] = std::move(v);
  }
  return joined;
}

std::string fallbackExtension(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"audio/mp3", ".mp3"},       {"audio/mpeg", ".mp3"},  {"audio/aac", ".aac"},    {"audio/m4a", ".m4a"},
      {"audio/x-m4a", ".m4a"},     {"audio/wav", ".wav"},   {"audio/x-aiff", ".aif"}, {"image/gif", ".gif"},
      {"image/png", ".png"},       {"image/jpeg", ".jpeg"}, {"video/mp4", ".mp4"},    {"video/quicktime", ".mov"},
      {"application/pdf", ".pdf"},
  };
  auto it = table.find(type);
  return it == table.end() ? ".bin" : it->second;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

log::Logger Storage::loggerFor(const Context& ctx) const {
  return LoggerOr(ctx, Logger);
}

std::string normalizeFilename(std::string_view name, std::string_view type) {
  std::string result = name.empty() ? std::string("file") : std::string(name);
  if (result.find('.') != std::string::npos) return result;
  std::string ext;
  auto [exts, err] = mime::ExtensionsByType(type);
  if (err || exts.empty()) {
    ext = fallbackExtension(type);
  } else {
    ext = exts.front();
  }
  if (type == "audio/mpeg" && ext == ".mp1") ext = ".mp3";
  return result + ext;
}

std::string hashOwnerID(std::string_view ownerID) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ownerID.data()), ownerID.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

Result<Content> downloadStream(const Context& /*ctx*/, const log::Logger& parent, const Url& url,
                               std::string_view authorization, const Headers& headers, io::Writer& writer) {
  // Without a logger of its own the request layer would start writing to
  // standard output; a storage that logs nothing keeps its downloads quiet.
  auto logger = (parent ? parent : log::Logger::Discard("storage")).Child("storage", "download");
  auto joined = joinHeaders(headers);
  std::string target = url.String();
  logger.Debugf("Downloading from %s", url);
  logger.Debugf("Request Headers: %#+v", http::MaskHeaders(joined));

  http::Request req;
  req.method = "GET";
  req.url = target;
  req.authorization = std::string(authorization);
  bool encodingAsked = false;
  for (const auto& [name, value] : joined) {
    req.headers.emplace_back(name, value);
    encodingAsked = encodingAsked || ascii::EqualFold(name, "Accept-Encoding");
  }
  // The body streams on to the next stage as it arrives, so it must come as
  // the content's own bytes, not compressed for the transfer.
  if (!encodingAsked) req.headers.emplace_back("Accept-Encoding", "identity");
  req.timeout = DurationFromEnv("REQUEST_TIMEOUT", kDefaultRequestTimeout);
  req.logger = logger;
  req.sink = [&writer](std::string_view chunk) { return writer.Write(chunk); };

  auto [answer, err] = http::Send(req);
  if (err) {
    detail::withError(logger, err).Errorf("Failed to download from %s", url);
    return err;
  }
  logger.Infof("Downloaded content from %s: type=%s, size=%d", url, answer.Type, answer.Length);
  logger.Debugf("Response Headers: %#+v", http::MaskHeaders(answer.Headers));
  answer.Data.clear();
  return answer;
}

[[nodiscard]] Err decryptStream(const Context& /*ctx*/, const log::Logger& parent, CryptoAlgorithm algorithm,
                                std::string_view key, io::Reader& reader, io::Writer& writer) {
  auto logger = parent.Child("storage", "decrypt");
  if (algorithm != CryptoAlgorithm::AESCTR) {
    std::string name = ToString(algorithm);
    logger.Errorf("Invalid decrypt algorithm: %s", name);
    return errors::ArgumentInvalid.With("algorithm", name);
  }
  logger.Debugf("Content will be decrypted on the fly with %s", ToString(algorithm));

  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_ctr();
      break;
    case 24:
      cipher = EVP_aes_192_ctr();
      break;
    case 32:
      cipher = EVP_aes_256_ctr();
      break;
    default:
      break;
  }
  CipherCtx c;
  const unsigned char iv[16] = {};
  if (!cipher || !c.ctx ||
      EVP_EncryptInit_ex(c.ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) != 1) {
    Err failure = NewPlain(cipher ? std::string("crypto/aes: cipher initialisation failed")
                                  : text::Sprintf("crypto/aes: invalid key size %d", key.size()));
    detail::withError(logger, failure).Errorf("Failed to create cipher");
    return errors::ArgumentInvalid.WithCause("key", std::string(text::kRedacted), failure);
  }

  std::vector<char> in(kChunkSize);
  std::vector<unsigned char> out(kChunkSize + 16);
  int64_t total = 0;
  Err failure;
  for (;;) {
    auto [n, rerr] = reader.Read(in);
    if (rerr) {
      failure = rerr;
      break;
    }
    if (n == 0) break;
    int outLen = 0;
    if (EVP_EncryptUpdate(c.ctx, out.data(), &outLen, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(n)) != 1) {
      failure = NewPlain("crypto/aes: counter mode update failed");
      break;
    }
    if (Err werr = writer.Write(std::string_view(reinterpret_cast<const char*>(out.data()), outLen))) {
      failure = werr;
      break;
    }
    total += outLen;
  }
  if (failure) {
    detail::withError(logger, failure).Errorf("Failed to decrypt stream");
    return errors::Runtime.Wrap(failure);
  }
  logger.Infof("Decrypted %d bytes", total);
  return nullptr;
}

Result<std::optional<Url>> Storage::Upload(const Context& ctx, Content& content, std::string_view ownerID,
                                           const UploadOptions& options) const {
  const CryptoAlgorithm algorithm = options.Algorithm;
  const std::string owner = hashOwnerID(ownerID);
  auto logger = loggerFor(ctx).Child("storage", "upload", {{"owner", owner}});
  if (!Uploader) return errors::Unsupported.With("method", std::string("Upload"));

  logger.Debugf("Content name: %s (Type: %s)", content.Name, content.Type);
  content.Name = normalizeFilename(content.Name, content.Type);
  logger.Infof("Content name normalized: %s (Type: %s)", content.Name, content.Type);

  // The download stage may learn the type while the upload stage reads the
  // content description: both go through this lock.
  std::mutex contentMu;
  sync::TaskGroup group;
  std::shared_ptr<io::Reader> source;
  std::shared_ptr<sync::PipeReader> sourcePipe;  // the pipe the next stage reads, if any
  io::StringReader memory(content.Data);
  const bool downloading = content.Data.empty();

  if (!downloading) {
    source = std::shared_ptr<io::Reader>(&memory, [](io::Reader*) {});
  } else {
    auto [reader, writer] = sync::NewPipe();
    source = reader;
    sourcePipe = reader;
    std::optional<Url> url = content.URL;
    Headers headers = content.Headers;
    std::string auth(options.Authorization);
    group.Go(
        [&, url = std::move(url), headers = std::move(headers), auth = std::move(auth), writer = writer]() -> Err {
          logger.Infof("Starting the download stream");
          if (!url) return errors::ArgumentMissing.With("URL");
          ChunkingWriter chunks(*writer);
          auto [answer, err] = downloadStream(ctx, logger, *url, auth, headers, chunks);
          if (err) return err;
          if (Err ferr = chunks.Flush()) return ferr;
          std::lock_guard lock(contentMu);
          if (!content.Type.empty() || answer.Type.empty()) return nullptr;
          content.Type = answer.Type;
          content.Name = normalizeFilename("", answer.Type);
          return nullptr;
        },
        [writer = writer](const Err& err) { writer->CloseWithError(err); });
  }

  if (algorithm != CryptoAlgorithm::NONE) {
    logger.Infof("Decrypting with %s", ToString(algorithm));
    auto [reader, writer] = sync::NewPipe();
    auto input = source;
    auto inputPipe = sourcePipe;
    std::string keyCopy(options.Key);
    group.Go(
        [&, input, writer = writer, keyCopy = std::move(keyCopy)]() -> Err {
          return decryptStream(ctx, logger, algorithm, keyCopy, *input, *writer);
        },
        [writer = writer, inputPipe](const Err& err) {
          writer->CloseWithError(err);
          if (inputPipe) inputPipe->CloseWithError(err);
        });
    source = reader;
    sourcePipe = reader;
  }

  std::optional<Url> result;
  group.Go(
      [&, source]() -> Err {
        logger.Infof("Uploading to %s", Provider);
        if (!downloading) {
          // Nothing else touches the content: no copy of its data is needed.
          auto [url, err] = Uploader->Upload(ctx, content, owner, *source);
          result = std::move(url);
          return err;
        }
        Content snapshot;
        {
          std::lock_guard lock(contentMu);
          snapshot = content;
        }
        auto [url, err] = Uploader->Upload(ctx, snapshot, owner, *source);
        result = std::move(url);
        return err;
      },
      [sourcePipe](const Err& err) {
        if (sourcePipe) sourcePipe->CloseWithError(err);
      });

  Err err = group.Wait();
  return {std::move(result), err};
}

}  // namespace tarn::storage
