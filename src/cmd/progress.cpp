/*
 * Shows on standard error how many of a known number of entries are done: one line redrawn in
 * place on a terminal, or an occasional plain line elsewhere. Add updates the count under mu_ and
 * decides whether to show it. drawLocked writes the terminal line under screenMu, which
 * ClearProgressLine also takes, so the two never interleave. A byte-rate progress starts a ticker
 * thread that redraws every 100 ms; the destructor sets stopping_, wakes and joins it, then erases
 * the line. Line and BytesLine only format text.
 */
#include "cmd/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "cmd/outcome.h"
#include "cmd/utils.h"
#include "core/text/format.h"

namespace tarn::cmd {

namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr auto kLineEvery = std::chrono::seconds(5);
constexpr size_t kFewestLines = 10;

// Every progress line shares standard error with the messages: one lock
// for the line on screen, wherever it comes from.
std::mutex screenMu;
bool lineShown = false;

// Loops until all of text is written, since write may take only part of it; retries when a signal
// interrupts, and gives up silently on any other error or a zero-byte write.
void writeErr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// "45s", "3m20s", "1h05m".
std::string shortDuration(double seconds) {
  // Rounds first, so 59.6 s gives "1m00s"; 3725 s gives 3725/3600 = 1 hour and 125/60 = 2 minutes,
  // "1h02m".
  const long s = std::lround(seconds);
  if (s < 60) return text::Sprintf("%ds", s);
  if (s < 3600) return text::Sprintf("%dm%02ds", s / 60, s % 60);
  return text::Sprintf("%dh%02dm", s / 3600, (s % 3600) / 60);
}

}  // namespace

Progress::Mode Progress::CurrentMode() {
  if (Messages().quiet) return Mode::None;
  if (::isatty(STDERR_FILENO) == 1) return Mode::Terminal;
  return Messages().verbose ? Mode::Lines : Mode::None;
}

Progress::Progress(std::string label, size_t total, Mode mode) : label_(std::move(label)), total_(total), mode_(mode) {
  // Plain lines for a handful of entries would only repeat the messages.
  if (total == 0 || (mode == Mode::Lines && total < kFewestLines)) mode_ = Mode::None;
  start_ = lastShown_ = Clock::now();
}

void ClearProgressLine() {
  std::lock_guard<std::mutex> lock(screenMu);
  // "\r" and erase-line: the terminal is left as it was.
  if (lineShown) writeErr("\r\x1b[K");
  lineShown = false;
}

Progress::Progress(std::string label, size_t total, std::function<uint64_t()> received, Mode mode)
    : Progress(std::move(label), total, mode) {
  received_ = std::move(received);
  // The bytes counted before this progress began are subtracted on every draw, so size and rate
  // cover only this progress.
  receivedAtStart_ = received_();
  if (mode_ != Mode::Terminal) return;
  // The thread holds mu_ except while it waits, so its draws never overlap those of Add; wait_for
  // returns true only once stopping_ is set.
  ticker_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_.wait_for(lock, kRedraw, [this] { return stopping_; })) {
      const auto now = Clock::now();
      if (now - start_ >= kFirstDraw) drawLocked(now);
    }
  });
}

Progress::~Progress() {
  if (ticker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    ticker_.join();
  }
  if (mode_ == Mode::Terminal) ClearProgressLine();
}

std::string Progress::BytesLine(const std::string& label, size_t done, size_t total, uint64_t bytes, double seconds) {
  std::string out = text::Sprintf("%s: %d/%d parts, %s read", label, done, total, DecimalSize(bytes));
  if (seconds > 0 && bytes > 0)
    out += ", " + DecimalSize(static_cast<size_t>(static_cast<double>(bytes) / seconds)) + "/s";
  return out;
}

void Progress::drawLocked(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  lastShown_ = now;
  drawn_ = true;
  const std::string line = received_ ? BytesLine(label_, done_, total_, received_() - receivedAtStart_, seconds)
                                     : Line(label_, done_, total_, seconds);
  std::lock_guard<std::mutex> screen(screenMu);
  writeErr("\r\x1b[K" + line);
  lineShown = true;
}

std::string Progress::Line(const std::string& label, size_t done, size_t total, double seconds) {
  std::string out = text::Sprintf("%s: %d/%d", label, done, total);
  // With 1234 of 20000 done after 3 s, the rate is 411.33, shown as 411/s, and 18766/411.33 ≈ 45.6
  // s rounds to "46s" left.
  if (seconds <= 0 || done == 0) return out;
  const double rate = static_cast<double>(done) / seconds;
  out += text::Sprintf(", %d/s", static_cast<int64_t>(std::lround(rate)));
  if (done < total) out += ", about " + shortDuration(static_cast<double>(total - done) / rate) + " left";
  return out;
}

void Progress::Add(size_t n) {
  if (mode_ == Mode::None) return;
  std::lock_guard<std::mutex> lock(mu_);
  done_ += n;
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - start_).count();
  if (mode_ == Mode::Terminal) {
    // After the first draw, a draw within 100 ms of the last is skipped, except when the count
    // reaches the total, which is always drawn.
    if (now - start_ < kFirstDraw || (drawn_ && now - lastShown_ < kRedraw && done_ < total_)) return;
    drawLocked(now);
    return;
  }
  // Prints when a new tenth is reached or 5 s have passed: with total 50, done 23 gives tenth 4,
  // printed if lastTenth_ was 3.
  const size_t tenth = total_ > 0 ? done_ * 10 / total_ : 0;
  if (tenth <= lastTenth_ && now - lastShown_ < kLineEvery) return;
  lastTenth_ = tenth;
  lastShown_ = now;
  std::lock_guard<std::mutex> screen(screenMu);
  writeErr(Line(label_, done_, total_, seconds) + "\n");
}

}  // namespace tarn::cmd
