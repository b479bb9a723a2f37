// Sets (or unsets) one environment variable for a scope, and puts back what
// was there before when the scope ends.
//
// Thread-safety: none; the environment belongs to the whole process, so use
// it where no other thread reads the variable.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tarn::testing {

class EnvGuard {
 public:
  // `value` null: the variable is unset for the scope.
  EnvGuard(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tarn::testing
