/*
 * Workers take increasing indexes of the current list under one mutex and mark each one finished;
 * the calling thread waits for index after index, then runs before and done, so results come out
 * in order whatever order tasks end in. Threads start on the first list that needs more than one
 * and are kept until the destructor sets stopping_ and joins them.
 */
#include "core/sync/ordered_pool.h"

#include <algorithm>
#include <system_error>

namespace tarn::sync {

WorkerPool::WorkerPool(int workers) : workers_(std::max(workers, 1)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    workCv_.wait(lock, [&] { return stopping_ || (task_ != nullptr && next_ < count_); });
    if (stopping_) return;
    const size_t i = next_++;
    const auto* task = task_;
    lock.unlock();
    (*task)(i);
    lock.lock();
    finished_[i] = 1;
    if (i == awaited_) {
      lock.unlock();
      doneCv_.notify_one();
      lock.lock();
    }
  }
}

void WorkerPool::RunOrdered(size_t count, const std::function<void(size_t)>& task,
                            const std::function<void(size_t)>& done, const std::function<void(size_t)>& before) {
  const size_t wanted = std::min(count, static_cast<size_t>(workers_));
  if (wanted > 1) {
    while (threads_.size() < wanted) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer workers than asked for
      }
    }
  }
  // Runs inline for an empty list, for one wanted worker, and when not even one thread could be
  // started.
  if (wanted <= 1 || threads_.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (before) before(i);
      task(i);
      done(i);
    }
    return;
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    finished_.assign(count, 0);
  }
  workCv_.notify_all();
  // With three tasks, if task 2 ends first it only sets finished_[2]; the caller still waits for
  // 0, then 1, before running done(2).
  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (finished_[i] == 0) {
        awaited_ = i;
        doneCv_.wait(lock, [&] { return finished_[i] != 0; });
        awaited_ = SIZE_MAX;
      }
    }
    if (before) before(i);
    done(i);
  }
  // Every task has ended: no worker looks at this list any more.
  std::lock_guard<std::mutex> lock(mu_);
  task_ = nullptr;
  count_ = next_ = 0;
}

void RunOrdered(size_t count, int workers, const std::function<void(size_t)>& task,
                const std::function<void(size_t)>& done, const std::function<void(size_t)>& before) {
  WorkerPool pool(workers);
  pool.RunOrdered(count, task, done, before);
}

}  // namespace tarn::sync
