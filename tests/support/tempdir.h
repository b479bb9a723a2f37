// A temporary folder for one test, removed with everything in it when the
// object goes away.
//
// Thread-safety: one TempDir per thread; distinct objects never collide.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `relative` inside the folder.
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Writes `content` to `relative`, creating its folders.
  void Write(std::string_view relative, std::string_view content) const;
  // The content of `relative`; empty when it cannot be read.
  std::string Read(std::string_view relative) const;
  bool Exists(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarn::testing
