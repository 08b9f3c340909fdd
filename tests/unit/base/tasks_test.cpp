#include "base/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <system_error>

#include "base/stop.h"
#include "support/eventually.h"

namespace velnor {
namespace {

TEST(TaskPool, AThreadThatCantStartLeavesNothingBehind) {
  std::atomic<int> refusals{1};
  std::atomic<int> ran{0};
  {
    TaskPool pool(std::chrono::seconds(30), 0, [&](std::function<void()> body) {
      if (refusals.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    });
    Error err = pool.run([&] { ++ran; });
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("can't start a thread"), std::string::npos) << err.text();
    WaitGroup done;  // not std::latch: mingw's GCC 12 latch can miss its wake-up and hang
    done.add();
    ASSERT_FALSE(pool.run([&] {
      ++ran;
      done.done();
    }));
    done.wait();
  }  // the destructor waits only for the thread that exists
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskPool, EveryTaskRunsInParallel) {
  // Each task waits for all the others to have started: this completes only if no task waits
  // for a free thread.
  constexpr int n = 32;
  WaitGroup started;
  started.add(n);
  std::atomic<int> finished{0};
  {
    TaskPool pool;
    for (int i = 0; i < n; ++i) {
      (void)pool.run([&] {
        started.done();
        started.wait();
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
    (void)pool.run([&] {
      ++ran;
      wg.done();
    });
    wg.wait();
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(TaskPool, TasksHandedToThreadsThatAreTimingOutStillRun) {
  // With a keep-alive this short, hand-offs keep meeting threads on their way out.
  TaskPool pool(std::chrono::microseconds(50));
  std::atomic<int> ran{0};
  WaitGroup wg;
  for (int round = 0; round < 300; ++round) {
    for (int k = 0; k < 3; ++k) {
      wg.add();
      (void)pool.run([&] {
        ++ran;
        wg.done();
      });
    }
    wg.wait();
  }
  EXPECT_EQ(ran.load(), 900);
}

TEST(TaskPool, BoundedPoolRunsAtMostItsThreadsAndTheRestInTurn) {
  // A burst of tasks that each block (like backups waiting for the store's lock): no more than
  // the bound run at once, and the ones beyond it run as threads come free.
  constexpr int kBound = 4, kTasks = 300;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0;
  std::vector<int> order;
  {
    TaskPool pool(std::chrono::seconds(10), kBound);
    for (int i = 0; i < kTasks; ++i) {
      (void)pool.run([&, i] {
        std::unique_lock lk(mu);
        most = std::max(most, ++running);
        order.push_back(i);
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
        --running;
      });
    }
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return running == kBound; }));
      open = true;
    }
    cv.notify_all();
  }  // the destructor runs what is queued
  EXPECT_EQ(most, kBound);
  EXPECT_EQ(order.size(), static_cast<std::size_t>(kTasks)) << "every task ran in the end";
}

TEST(TaskPool, ABoundedPoolWhoseThreadsHaveAllEndedStillRunsTheNextTasks) {
  // Threads that ended after their idle time took the bound's places and the next task waited in
  // the queue for ever: after every quiet spell, tasks beyond the first ones still run.
  for (const int bound : {1, 4}) {
    TaskPool pool(std::chrono::milliseconds(1), bound);
    for (int round = 0; round < 3; ++round) {
      WaitGroup ran;
      ran.add(2 * bound);
      for (int i = 0; i < 2 * bound; ++i) ASSERT_FALSE(pool.run([&] { ran.done(); }));
      ASSERT_TRUE(ran.waitFor(std::chrono::seconds(20))) << "bound " << bound << ", round " << round;
      ASSERT_TRUE(test::eventually([&] { return pool.threads() == 0; })) << "the idle threads end";
    }
  }
}

// A task that throws costs its own work only: the throw is reported, and the pool (here one
// thread, which the throw went through) runs the next task.
TEST(TaskPool, ATaskThatThrowsIsReportedAndThePoolKeepsWorking) {
  std::mutex mu;
  std::vector<std::string> lines;
  TaskPool pool(std::chrono::seconds(30), 1, nullptr, [&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  ASSERT_FALSE(pool.run([] { throw std::runtime_error("the disk went away"); }));
  WaitGroup done;
  done.add();
  ASSERT_FALSE(pool.run([&] { done.done(); }));
  done.wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"a task failed: the disk went away"}));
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

TEST(WaitGroup, OnZeroRunsWithTheLastDoneAndMayEndTheGroup) {
  // Already at zero: at once, on this thread.
  WaitGroup idle;
  bool ranNow = false;
  idle.onZero([&] { ranNow = true; });
  EXPECT_TRUE(ranNow);

  // Otherwise on the thread of the done() that brings it to zero, and only then; the callback may
  // destroy the group, as the connector's end does.
  auto wg = std::make_unique<WaitGroup>();
  wg->add(2);
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  wg->onZero([&] {
    ranOn = std::this_thread::get_id();
    wg.reset();
    ran = true;
  });
  WaitGroup* raw = wg.get();
  raw->done();
  EXPECT_FALSE(ran.load());
  std::thread last([raw] { raw->done(); });
  const auto lastId = last.get_id();
  last.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ranOn, lastId);
  EXPECT_EQ(wg, nullptr);
}

}  // namespace
}  // namespace velnor
