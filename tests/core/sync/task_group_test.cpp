#include "core/sync/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/sync/pipe.h"

namespace tarn::sync {
namespace {

TEST(TaskGroup, WaitsForEveryTaskAndKeepsTheFirstFailure) {
  TaskGroup g;
  std::atomic<int> ended{0};
  Err first = NewPlain("first");
  // A failing task does not stop the others: the slow one still runs to its
  // end, released through a pipe by a third task.
  auto [r, w] = NewPipe();
  g.Go([&] {
    ++ended;
    return first;
  });
  g.Go([&, r = r]() -> Err {
    auto all = io::ReadAll(*r);
    ++ended;
    return all.value == "go" ? nullptr : NewPlain("wrong");
  });
  g.Go([&, w = w]() -> Err {
    Err e = w->Write("go");
    w->Close();
    ++ended;
    return e;
  });
  r.reset();
  w.reset();
  EXPECT_EQ(g.Wait(), first);
  EXPECT_EQ(ended.load(), 3);

  // A later failure does not replace the first one.
  g.Go([] { return NewPlain("second"); });
  EXPECT_EQ(g.Wait(), first);
}

TEST(TaskGroup, NoFailureGivesNullAndExceptionsBecomeFailures) {
  TaskGroup ok;
  ok.Go([] { return Err(); });
  ok.Go([] { return Err(); });
  EXPECT_EQ(ok.Wait(), nullptr);

  TaskGroup throwing;
  throwing.Go([]() -> Err { throw std::runtime_error("boom"); });
  Err err = throwing.Wait();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "boom");
}

}  // namespace
}  // namespace tarn::sync
