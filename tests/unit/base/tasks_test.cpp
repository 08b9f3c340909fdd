#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "base/stop.h"

namespace velnor {
namespace {

TEST(TaskPool, EveryTaskRunsInParallel) {
  // Each task waits for all the others to have started: this completes only if no task waits
  // for a free thread.
  constexpr int n = 32;
  std::latch started(n);
  std::atomic<int> finished{0};
  {
    TaskPool pool;
    for (int i = 0; i < n; ++i) {
      pool.run([&] {
        started.arrive_and_wait();
        ++finished;
      });
    }
  }  // the destructor waits for every thread
  EXPECT_EQ(finished.load(), n);
}

TEST(TaskPool, ThreadsAreReusedAfterWork) {
  TaskPool pool(std::chrono::seconds(30));
  std::atomic<int> ran{0};
  WaitGroup wg;
  for (int round = 0; round < 100; ++round) {
    wg.add();
    pool.run([&] {
      ++ran;
      wg.done();
    });
    wg.wait();
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(StopSignal, ChildFiresWithItsParentAndCallbacksRun) {
  auto parent = std::make_shared<StopSignal>();
  StopSignal child(parent);
  std::atomic<int> calls{0};
  child.subscribe([&] { ++calls; });
  EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { parent->fire(); });
  child.wait();
  t.join();
  EXPECT_TRUE(child.fired());
  EXPECT_EQ(calls.load(), 1);
  child.subscribe([&] { ++calls; });  // after the fire it runs at once
  EXPECT_EQ(calls.load(), 2);
  parent->fire();  // a second fire does nothing
  EXPECT_EQ(calls.load(), 2);
}

TEST(StopSignal, UnsubscribedCallbackNeverRuns) {
  StopSignal s;
  bool ran = false;
  const auto id = s.subscribe([&] { ran = true; });
  s.unsubscribe(id);
  s.fire();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velnor
