/*
 * Go wraps each task so an exception becomes its error, records that error under the mutex and
 * then calls after; Wait joins and clears the threads and returns the kept error.
 */
#include "core/sync/task_group.h"

#include <exception>
#include <system_error>

namespace tarn::sync {

void TaskGroup::record(const Err& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  // Only the first non-null failure recorded is kept; later ones are dropped.
  if (!first_) first_ = err;
}

void TaskGroup::Go(std::function<Err()> task, std::function<void(const Err&)> after) {
  auto run = [this, task = std::move(task), after]() {
    Err err;
    try {
      err = task();
    } catch (const std::exception& e) {
      err = FromException(e);
    } catch (...) {
      err = NewPlain("task failed with an unknown exception");
    }
    record(err);
    if (after) after(err);
  };
  try {
    threads_.emplace_back(std::move(run));
  } catch (const std::system_error& e) {
    Err err = FromException(e);
    record(err);
    if (after) after(err);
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
