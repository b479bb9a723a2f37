#include "core/sync/task_group.h"

#include <exception>
#include <system_error>

namespace tarn::sync {

void TaskGroup::record(const Err& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  if (!first_) first_ = err;
}

void TaskGroup::Go(std::function<Err()> task) {
  auto run = [this, task = std::move(task)]() {
    Err err;
    try {
      err = task();
    } catch (const std::exception& e) {
      err = FromException(e);
    } catch (...) {
      err = NewPlain("task failed with an unknown exception");
    }
    record(err);
  };
  try {
    threads_.emplace_back(std::move(run));
  } catch (const std::system_error& e) {
    record(FromException(e));
  }
}

Err TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace tarn::sync
