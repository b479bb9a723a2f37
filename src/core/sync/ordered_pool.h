// Runs a list of tasks on a few worker threads while the calling thread
// takes their results in list order: the way to send many independent
// requests side by side and still report them as if sent one by one.
//
//   RunOrdered(items.size(), jobs,
//              [&](size_t i) { results[i] = send(items[i]); },   // a worker
//              [&](size_t i) { report(results[i]); });          // the caller
//
// A WorkerPool keeps its threads between lists, so that what a thread
// holds (its kept connections) serves every list of a run:
//
//   WorkerPool pool(jobs);
//   pool.RunOrdered(deletions.size(), ...);
//   pool.RunOrdered(additions.size(), ...);   // the same threads
//
// Thread-safety: `task` runs on the workers, several at once, each index
// exactly once; `done` runs on the calling thread only, for index 0, 1, 2...
// each once its task and every task before it have ended. With one worker
// (or one task) everything runs on the calling thread, task then done, in
// order, with no thread started. `before` (optional) also runs on the
// calling thread, in order, just before `done` of the same index; with one
// worker it runs before the task, so a message announcing a task precedes
// the task's own log records. Workers take the indexes in increasing order:
// when task i starts, every task before it has started. A WorkerPool runs
// one list at a time and is driven by one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::sync {

class WorkerPool {
 public:
  // At most `workers` threads (at least one), started when a list needs
  // them and stopped when the pool goes away.
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int workers() const { return workers_; }

  // Runs tasks 0 to count-1 (see above); returns once every one has ended
  // and been taken.
  void RunOrdered(size_t count, const std::function<void(size_t)>& task, const std::function<void(size_t)>& done,
                  const std::function<void(size_t)>& before = nullptr);

 private:
  void work();

  const int workers_;
  std::mutex mu_;
  std::condition_variable workCv_;  // a task to take, or the end
  std::condition_variable doneCv_;  // a task has ended
  std::vector<std::thread> threads_;
  const std::function<void(size_t)>* task_ = nullptr;  // the list being run
  size_t count_ = 0;
  size_t next_ = 0;             // the next index a worker takes
  std::vector<char> finished_;  // tasks that have ended
  // The index the calling thread waits for (none: SIZE_MAX); a worker
  // wakes it only when it ends that task, not after every task.
  size_t awaited_ = SIZE_MAX;
  bool stopping_ = false;
};

// One list on a pool of its own.
void RunOrdered(size_t count, int workers, const std::function<void(size_t)>& task,
                const std::function<void(size_t)>& done, const std::function<void(size_t)>& before = nullptr);

}  // namespace tarn::sync
