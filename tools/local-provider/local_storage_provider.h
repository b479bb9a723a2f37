// A reference storage provider that keeps uploads in a local folder, for
// tests and demos: an Uploader that writes each upload under
// <root>/<owner hash>/ and gives a file: URL (or a URL below a base URL when
// one is given, for a folder that an HTTP server serves), and a Purger that
// marks an owner's uploads as purgeable after a delay and deletes them once
// they are due.
//
// Thread-safety: one provider may serve several uploads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "storage/storage.h"

namespace tarn::localprovider {

class LocalStorageProvider final : public storage::Uploader, public storage::Purger {
 public:
  using Clock = std::chrono::system_clock;

  // `baseURL` empty: uploads are named by file: URLs.
  explicit LocalStorageProvider(std::filesystem::path root, std::string baseURL = {});

  Result<std::optional<Url>> Upload(const Context& ctx, const Content& content, const std::string& ownerID,
                                    io::Reader& stream) override;
  // Marks every upload of the owner; gives how many were marked.
  Result<int64_t> MarkPurgeableIn(const Context& ctx, const std::string& ownerID, Duration delay) override;
  // Deletes the marked uploads that are due; gives how many were deleted.
  Result<int64_t> Purge(const Context& ctx) override;
  // Deletes every upload.
  [[nodiscard]] Err PurgeAll(const Context& ctx) override;

  const std::filesystem::path& root() const { return root_; }
  // Replaces the clock that decides what is due (tests).
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  std::filesystem::path root_;
  std::string baseURL_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace tarn::localprovider
