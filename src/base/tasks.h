// A pool of threads for short tasks that may block (one logical connection's work). Unbounded (the
// default), a task never waits for a free thread: an idle thread takes it, or a new one is started,
// so any number of tasks run in parallel. With `maxThreads`, at most that many run and the rest
// wait their turn in arrival order. A task goes straight to the thread that went idle last (its
// stack and caches are the warmest), woken on its own, so a hand-off wakes exactly one thread and
// idle threads don't contend for one wake-up. Idle threads end after `keepAlive`; the destructor
// runs what is queued and waits until every thread has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velnor {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::nanoseconds keepAlive = std::chrono::seconds(10), int maxThreads = 0)
      : keepAlive_(keepAlive), maxThreads_(maxThreads) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void run(std::function<void()> task);

 private:
  // One pool thread. `task` and `stop` are handed over under `mu`; the thread waits on `cv`.
  struct Worker {
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;
    bool stop = false;
  };
  using WorkerIt = std::list<Worker>::iterator;

  void loop(WorkerIt self, std::function<void()> task);
  // The next task for `self` once it has none: a queued one, one handed over while it was idle,
  // or none when it is to end.
  std::function<void()> next(Worker& self);
  void reap();  // joins the threads that have ended; called under mu_

  std::chrono::nanoseconds keepAlive_;
  int maxThreads_;  // 0: no bound
  std::mutex mu_;   // guards everything below; taken before a Worker's own lock, never after
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;  // waiting for a thread (bounded pool at its bound)
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;                // the last to go idle is at the back
  std::vector<WorkerIt> finished_;
  bool closing_ = false;
};

}  // namespace velnor
