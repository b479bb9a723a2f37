// Uploads one file to S3 through tarn::s3::Client::Put, reading it in 64 KiB
// pieces into the producer's sink, so that memory stays within the client's
// part buffer whatever the file's size. Settings come from the standard AWS
// variables (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_ENDPOINT_URL, ...).
//
//   s3_upload FILE BUCKET KEY [PART_MIB]
//
// PART_MIB sets the client's part size (default 8 MiB); a file smaller than
// one part goes up as a single PUT.
// Prints the wall time of the upload; exits 1 with the failure's text when
// the upload fails, 2 on wrong arguments.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/s3/client.h"

using namespace tarn;

namespace {

constexpr size_t kPiece = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: s3_upload FILE BUCKET KEY [PART_MIB]\n");
    return 2;
  }
  const std::string path = argv[1], bucket = argv[2], key = argv[3];
  auto [settings, err] = s3::SettingsFromEnvironment();
  if (err) {
    std::fprintf(stderr, "s3_upload: %s\n", err->Text().c_str());
    return 1;
  }
  if (argc == 5) {
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(argv[4], &end, 10);
    if (end == argv[4] || *end != '\0' || mib == 0 || mib > 5 * 1024) {
      std::fprintf(stderr, "s3_upload: the part size %s is not a number of MiB from 1 to 5120\n", argv[4]);
      return 2;
    }
    settings.partSize = static_cast<uint64_t>(mib) << 20;
  }
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    std::fprintf(stderr, "s3_upload: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  const s3::Client client(settings);

  uint64_t sent = 0;
  std::vector<char> piece(kPiece);
  const s3::Producer produce = [&](const ByteSink& sink) -> Err {
    for (;;) {
      const size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
      if (n > 0) {
        if (Err e = sink(std::string_view(piece.data(), n))) return e;
        sent += n;
      }
      if (n < piece.size()) {
        if (std::ferror(file.get())) return NewPlain("cannot read " + path + ": " + std::strerror(errno));
        return nullptr;
      }
    }
  };

  const auto start = std::chrono::steady_clock::now();
  err = client.Put(bucket, key, produce);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "s3_upload: %s\n", err->Text().c_str());
    return 1;
  }
  const double mib = static_cast<double>(sent) / (1 << 20);
  std::printf("uploaded %llu bytes to s3://%s/%s in %.3f s (%.1f MiB/s)\n", static_cast<unsigned long long>(sent),
              bucket.c_str(), key.c_str(), wall, wall > 0 ? mib / wall : 0.0);
  return 0;
}
