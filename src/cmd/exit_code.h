// How a command's steps end a run without ending the process: the exit
// code travels back to the handler, which gives it to main().
#pragma once

#include <optional>
#include <utility>

namespace tarn::cmd {

// The exit code of a run that ends here, its last message printed. Converts
// to the int a command handler gives.
struct [[nodiscard]] ExitCode {
  int code = 0;
  operator int() const { return code; }  // NOLINT(google-explicit-constructor)
};

// What a step of a command gives: its value, or the exit code of a run
// that ends there (its message printed already).
//
//   OrExit<Config> config = LoadDocument(options);
//   if (!config) return config.Code();
template <typename T>
class [[nodiscard]] OrExit {
 public:
  OrExit(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  OrExit(ExitCode end) : code_(end.code) {}      // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return value_.has_value(); }
  int Code() const { return code_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  int code_ = 0;
};

}  // namespace tarn::cmd
