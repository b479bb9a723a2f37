// Runs a list of tasks on a few worker threads while the calling thread
// takes their results in list order: the way to send many independent
// requests side by side and still report them as if sent one by one.
//
//   RunOrdered(items.size(), jobs,
//              [&](size_t i) { results[i] = send(items[i]); },   // a worker
//              [&](size_t i) { report(results[i]); });          // the caller
//
// Thread-safety: `task` runs on the workers, several at once, each index
// exactly once; `done` runs on the calling thread only, for index 0, 1, 2...
// each once its task and every task before it have ended. With one worker
// (or one task) everything runs on the calling thread, task then done, in
// order, with no thread started. `before` (optional) also runs on the
// calling thread, in order, just before `done` of the same index; with one
// worker it runs before the task, so a message announcing a task precedes
// the task's own log records.
#pragma once

#include <cstddef>
#include <functional>

namespace tarn::sync {

void RunOrdered(size_t count, int workers, const std::function<void(size_t)>& task,
                const std::function<void(size_t)>& done, const std::function<void(size_t)>& before = nullptr);

}  // namespace tarn::sync
