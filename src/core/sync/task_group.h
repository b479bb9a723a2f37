// Runs tasks side by side and waits for all of them, keeping the failure
// that occurred first. The group cancels nothing: a task that must stop
// early when another one fails is told so by its own means (for example a
// pipe closed with the failure).
//
// Thread-safety: Go and Wait may be called from the owning thread; tasks run
// on threads of their own. The destructor waits for every task.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors/errors.h"

namespace tarn::sync {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // A failure the owner did not ask Wait for is dropped with the group.
  ~TaskGroup() { (void)Wait(); }

  // Starts `task` on a new thread. An exception escaping the task is turned
  // into its failure. When no thread can be started the task's failure is
  // recorded instead.
  void Go(std::function<Err()> task) { Go(std::move(task), nullptr); }
  // As Go, then calls `after` with the task's failure (or null) once that
  // failure has been recorded. Releasing other tasks there (closing a pipe
  // with the failure) keeps their follow-on failures from being taken as the
  // first one. `after` also runs when no thread could be started.
  void Go(std::function<Err()> task, std::function<void(const Err&)> after);
  // Blocks until every started task has ended; gives the earliest failure,
  // or null.
  [[nodiscard]] Err Wait();

 private:
  void record(const Err& err);

  std::mutex mu_;
  Err first_;
  std::vector<std::thread> threads_;
};

}  // namespace tarn::sync
