// RunOrdered: tasks side by side, results taken in order.
#include "core/sync/ordered_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarn::sync {
namespace {

TEST(RunOrdered, TakesResultsInOrderWhateverTheOrderOfCompletion) {
  // One worker, a few, and more workers than cores are likely to offer; 12 tasks in each case.
  for (int workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    const size_t count = 12;
    std::vector<int> results(count, -1);
    std::vector<size_t> taken;
    // running counts tasks in flight; most keeps the highest count seen, to check the worker limit
    // below.
    std::atomic<int> running{0}, most{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
    const auto caller = std::this_thread::get_id();
    RunOrdered(
        count, workers,
        [&](size_t i) {
          const int now = ++running;
          int seen = most.load();
          // Raises most to now unless another thread has stored a higher value; a failed exchange
          // reloads seen and the loop compares again.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Early tasks end last.
          std::this_thread::sleep_for(std::chrono::milliseconds(2 * (count - i)));
          results[i] = static_cast<int>(i) * 10;
          {
            std::lock_guard<std::mutex> lock(mu);
            threads.insert(std::this_thread::get_id());
          }
          --running;
        },
        [&](size_t i) {
          // The taking callback always runs on the caller's thread, never on a worker.
          EXPECT_EQ(std::this_thread::get_id(), caller);
          EXPECT_EQ(results[i], static_cast<int>(i) * 10);  // the task has ended
          taken.push_back(i);
        });
    std::vector<size_t> expected(count);
    for (size_t i = 0; i < count; ++i) expected[i] = i;
    EXPECT_EQ(taken, expected);
    // The pool never runs more tasks at once than it has workers.
    EXPECT_LE(most.load(), workers);
    if (workers == 1) {
      // Strictly one after another, on the caller's thread.
      EXPECT_EQ(threads, std::set<std::thread::id>{caller});
    } else {
      // With several workers some tasks did overlap, and none ran on the caller's thread.
      EXPECT_GT(most.load(), 1);
      EXPECT_EQ(threads.count(caller), 0u);
    }
  }
}

TEST(RunOrdered, AnnouncesEachTaskBeforeItsResult) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    std::vector<std::string> events;
    std::mutex mu;
    // The third callback, when given, is called before each task's result is taken.
    RunOrdered(
        3, workers,
        [&](size_t i) {
          std::lock_guard<std::mutex> lock(mu);
          // Only with one worker does the task run on the caller's thread between its announcement
          // and result, so only then can its event be put in a fixed order.
          if (workers == 1) events.push_back("task " + std::to_string(i));
        },
        [&](size_t i) { events.push_back("done " + std::to_string(i)); },
        [&](size_t i) { events.push_back("before " + std::to_string(i)); });
    if (workers == 1) {
      EXPECT_EQ(events, (std::vector<std::string>{"before 0", "task 0", "done 0", "before 1", "task 1", "done 1",
                                                  "before 2", "task 2", "done 2"}));
    } else {
      // Even with four workers, task i+1 is announced only after the result of task i has been
      // taken.
      EXPECT_EQ(events, (std::vector<std::string>{"before 0", "done 0", "before 1", "done 1", "before 2", "done 2"}));
    }
  }
  // Nothing to run: nothing is called.
  RunOrdered(
      0, 4, [](size_t) { FAIL(); }, [](size_t) { FAIL(); });
}

TEST(WorkerPool, KeepsItsThreadsFromOneListToTheNext) {
  // A WorkerPool keeps its threads across RunOrdered calls instead of starting new ones for each
  // list.
  WorkerPool pool(3);
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(3);
  // Three lists of 9, 6 and 9 tasks run one after another on the same pool.
  const size_t sizes[] = {9, 6, 9};
  for (size_t list = 0; list < 3; ++list) {
    std::vector<size_t> taken;
    pool.RunOrdered(
        sizes[list],
        [&](size_t i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
          std::lock_guard<std::mutex> lock(mu);
          seen[list].insert(std::this_thread::get_id());
        },
        [&](size_t i) { taken.push_back(i); });
    EXPECT_EQ(taken.size(), sizes[list]);
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  }
  // No thread of a later list is new: a thread's connections serve them all.
  std::set<std::thread::id> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // At most three thread ids across all lists, and none of them is the caller's.
  EXPECT_LE(all.size(), 3u);
  EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
  // A list of one runs on the caller's thread.
  std::thread::id ran;
  pool.RunOrdered(
      1, [&](size_t) { ran = std::this_thread::get_id(); }, [](size_t) {});
  EXPECT_EQ(ran, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarn::sync
