// The progress of a long part of a run (restoring 20,000 tenants), shown
// while it lasts.
//
// - On a terminal (standard error is one, and --quiet is not given): one
//   line, "LABEL: 1234/20000, 410/s, about 45s left", redrawn in place at
//   most ten times a second once the part has lasted half a second, and
//   erased when the part ends, so nothing of it stays on screen or reaches
//   a pipe or a file.
// - Elsewhere, only with --verbose and parts of ten entries or more: a
//   plain line each time another tenth of the part is done or 5 seconds
//   have passed.
// - Otherwise nothing.
//
// Thread-safety: Add may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarn::cmd {

class Progress {
 public:
  enum class Mode { None, Terminal, Lines };

  // The mode of this run's standard error and options.
  static Mode CurrentMode();

  Progress(std::string label, size_t total, Mode mode = CurrentMode());
  // A progress of a few long steps (the parts of a backup), whose rate is
  // that of the bytes `received` counts: "LABEL: 4/5 parts, 3.1 MB read,
  // 1.2 MB/s", redrawn as the bytes come, between the steps too.
  Progress(std::string label, size_t total, std::function<uint64_t()> received, Mode mode = CurrentMode());
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts `n` more entries done.
  void Add(size_t n = 1);

  // "LABEL: DONE/TOTAL, RATE/s, about Ns left" for the given state.
  static std::string Line(const std::string& label, size_t done, size_t total, double seconds);
  // "LABEL: DONE/TOTAL parts, SIZE read, SIZE/s" for the given state.
  static std::string BytesLine(const std::string& label, size_t done, size_t total, uint64_t bytes, double seconds);

 private:
  using Clock = std::chrono::steady_clock;

  // Draws the line on the terminal now (mu_ held).
  void drawLocked(Clock::time_point now);

  std::mutex mu_;
  std::string label_;
  size_t total_;
  Mode mode_;
  size_t done_ = 0;
  Clock::time_point start_;
  Clock::time_point lastShown_;
  size_t lastTenth_ = 0;
  bool drawn_ = false;
  // The byte counter of a byte-rate progress, and the thread that redraws
  // its line while no step ends.
  std::function<uint64_t()> received_;
  uint64_t receivedAtStart_ = 0;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread ticker_;
};

// Erases the progress line from the terminal, if one is shown, so that a
// message can take its place; the next progress step draws it again.
void ClearProgressLine();

}  // namespace tarn::cmd
