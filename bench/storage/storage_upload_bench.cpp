// Throughput of Storage::Upload: a body served over loopback HTTP, decrypted
// with AES-256-CTR on the fly, into an uploader that discards it; and, in the
// same run, the same bytes through `curl | openssl enc -d` for comparison.
// Prints MiB/s of both, their ratio and this process's peak memory.
//
//   storage_upload_bench [MiB [rounds]]   (default 1024 and 5)
//
// The process holds the HTTP server too, so its peak memory bounds the
// pipeline's from above.
#include <sys/resource.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/process/process.h"
#include "storage/storage.h"
#include "storage/upload.h"

using namespace tarn;

namespace {

class DiscardUploader : public storage::Uploader {
 public:
  Result<std::optional<Url>> Upload(const Context&, const Content&, const std::string&, io::Reader& stream) override {
    io::DiscardWriter sink;
    auto copied = io::Copy(sink, stream, 256 * 1024);
    bytes = copied.value;
    if (copied.err) return copied.err;
    return std::optional<Url>();
  }
  int64_t bytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const size_t total = mib << 20;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);

  httplib::Server server;
  server.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      return sink.write(chunk.data(), std::min(chunk.size(), total - offset));
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";
  const std::string key(32, 'k');

  std::string hexKey;
  for (unsigned char ch : key) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", ch);
    hexKey += b;
  }
  const std::string pipeline = "curl -s " + url + " | openssl enc -d -aes-256-ctr -K " + hexKey +
                               " -iv 00000000000000000000000000000000 > /dev/null";

  // Alternating runs, so that both sides see the same load; the figures are
  // the medians.
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    auto uploader = std::make_shared<DiscardUploader>();
    storage::Storage s;
    s.Provider = "discard";
    s.Uploader = uploader;
    Content c;
    c.Type = "application/octet-stream";
    c.Name = "blob.bin";
    c.URL = Url::Parse(url).value;
    auto start = std::chrono::steady_clock::now();
    auto [_, err] = s.Upload(Context(), c, "bench", {"", CryptoAlgorithm::AESCTR, key});
    ours.push_back(seconds(start));
    if (err || uploader->bytes != static_cast<int64_t>(total)) {
      std::fprintf(stderr, "upload failed: %s (%lld bytes)\n", err ? err->Text().c_str() : "short",
                   static_cast<long long>(uploader->bytes));
      return 1;
    }

    start = std::chrono::steady_clock::now();
    auto shell = process::Run("/bin/sh", {"-c", pipeline});
    theirs.push_back(seconds(start));
    if (!shell.ok()) {
      std::fprintf(stderr, "shell pipeline failed: %s\n", shell.stderrText.c_str());
      return 1;
    }
  }
  // The shell pipeline runs in child processes, so this is the server and
  // the upload pipeline only.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  server.stop();
  serving.join();

  const double m = static_cast<double>(mib);
  const double a = median(ours), b = median(theirs);
  std::printf("Upload (AES-256-CTR, loopback): %.0f MiB/s (%.2f s, median of %d)\n", m / a, a, rounds);
  std::printf("curl | openssl enc -d:          %.0f MiB/s (%.2f s, median of %d)\n", m / b, b, rounds);
  std::printf("ratio: %.2f\n", b / a);
  std::printf("peak memory of this process: %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
