// A clean-up that must happen when a signal ends the run in the middle of
// something (a temporary file to remove, a terminal's echo to turn back on).
//
// While an EndingSignalGuard<Cleanup> lives, each of its signals first runs
// Cleanup, then the handler that was in place before (a command's own,
// which may say what was interrupted), then ends the run as the signal
// would have. A signal that was ignored stays ignored; the handlers in
// place before are put back when the guard ends. One guard of each kind
// lives at a time. Cleanup must be async-signal-safe.
#pragma once

#include <csignal>
#include <cstddef>
#include <initializer_list>

namespace tarn::cmd {

template <void (*Cleanup)()>
class EndingSignalGuard {
 public:
  explicit EndingSignalGuard(std::initializer_list<int> signals) {
    struct sigaction sa {};
    sa.sa_handler = handle;
    sigemptyset(&sa.sa_mask);
    count_ = 0;
    for (int sig : signals) {
      if (count_ == kMaxSignals) break;
      signals_[count_] = sig;
      ::sigaction(sig, nullptr, &previous_[count_]);
      if (previous_[count_].sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
      ++count_;
    }
  }
  ~EndingSignalGuard() {
    for (size_t i = 0; i < count_; ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
  }
  EndingSignalGuard(const EndingSignalGuard&) = delete;
  EndingSignalGuard& operator=(const EndingSignalGuard&) = delete;

 private:
  static constexpr size_t kMaxSignals = 8;

  static void handle(int sig) {
    Cleanup();
    for (size_t i = 0; i < count_; ++i) {
      const auto handler = previous_[i].sa_handler;
      if (signals_[i] == sig && handler != SIG_DFL && handler != SIG_IGN) handler(sig);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }

  static inline int signals_[kMaxSignals]{};
  static inline struct sigaction previous_[kMaxSignals] {};
  static inline size_t count_ = 0;
};

}  // namespace tarn::cmd
