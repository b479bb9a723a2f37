#include "core/sync/ordered_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn::sync {

void RunOrdered(size_t count, int workers, const std::function<void(size_t)>& task,
                const std::function<void(size_t)>& done, const std::function<void(size_t)>& before) {
  const size_t threads = std::min(count, static_cast<size_t>(std::max(workers, 1)));
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) {
      if (before) before(i);
      task(i);
      done(i);
    }
    return;
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;                       // the next index a worker takes
  std::vector<char> finished(count, 0);  // tasks that have ended

  auto work = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next >= count) return;
        i = next++;
      }
      task(i);
      {
        std::lock_guard<std::mutex> lock(mu);
        finished[i] = 1;
      }
      cv.notify_all();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers than asked for; the caller's thread helps below
    }
  }
  if (pool.empty()) work();

  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return finished[i] != 0; });
    }
    if (before) before(i);
    done(i);
  }
  for (auto& t : pool) t.join();
}

}  // namespace tarn::sync
