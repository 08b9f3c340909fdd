// A pool of threads for short tasks that may block (one logical connection's work). Unbounded (the
// default), a task never waits for a free thread: an idle thread takes it, or a new one is started,
// so any number of tasks run in parallel. With `maxThreads`, at most that many run and the rest
// wait their turn in arrival order. A task goes straight to the thread that went idle last (its
// stack and caches are the warmest), woken on its own, so a hand-off wakes exactly one thread and
// idle threads don't contend for one wake-up. A thread that has just gone idle first watches for
// a task for up to `kSpin` before it sleeps, so a hand-off to a thread that was busy a moment ago
// wakes no one through the system; it does so only while hand-offs have lately come that soon,
// so a pool whose tasks come further apart spends nothing on watching. Idle threads end after
// `keepAlive`. Only live threads count against `maxThreads`: a thread decides to end in the same
// hold of the lock in which it finds nothing queued, so a task is queued only behind a thread that
// will take it, and a bounded pool whose threads have all ended starts one again. The destructor
// runs what is queued and waits until every thread has ended. run() fails, and nothing of the task
// remains, when a thread it needs can't be started. A task that throws doesn't end the process:
// its thread catches it, reports "a task failed: " and the exception's text (to `report`), and
// goes on to the next task; what the task would have done after the throw is not done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velnor {

// Tells the processor that this thread is waiting in a loop (a pause; nothing on other machines).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watches `ready` for up to `limit` without sleeping; true as soon as it holds.
template <class Pred>
bool spinFor(std::chrono::nanoseconds limit, Pred ready) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int k = 1;; ++k) {
    cpuRelax();
    if (ready()) return true;
    // The clock is read only every few rounds: a round is far shorter than a reading.
    if (k % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

class TaskPool {
 public:
  // Starts one of the pool's threads running `body`; throws std::system_error when it can't (as
  // std::thread does). Tests pass one that fails.
  using Starter = std::function<std::thread(std::function<void()> body)>;

  explicit TaskPool(std::chrono::nanoseconds keepAlive = std::chrono::seconds(10), int maxThreads = 0,
                    Starter starter = nullptr, ReportFn report = nullptr)
      : keepAlive_(keepAlive), maxThreads_(maxThreads), starter_(std::move(starter)), report_(std::move(report)) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The task is queued or handed to a thread; an error (and the task dropped unrun) when a new
  // thread was needed and couldn't be started.
  Error run(std::function<void()> task);

  // The threads that run a task or wait for one (not those that have ended or are ending).
  int threads();

  // How long a thread that has just finished its task watches for the next one before it sleeps.
  static constexpr std::chrono::microseconds kSpin{20};

 private:
  // One pool thread. `task` and `stop` are handed over under `mu`; the thread waits on `cv`.
  struct Worker {
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;
    bool stop = false;
    std::atomic<bool> handed{false};  // task or stop was set: the spinning thread looks at it
    std::chrono::steady_clock::time_point idleSince;  // under mu_, while on the idle list
  };
  using WorkerIt = std::list<Worker>::iterator;

  void loop(WorkerIt self, std::function<void()> task);
  // The next task for `self` once it has none: a queued one, one handed over while it was idle,
  // or none when it is to end.
  std::function<void()> next(Worker& self);
  // Joins the threads that have ended; called holding mu_, which it lets go while it joins. Only
  // the pool's threads and its destructor call it, never run().
  void reap(std::unique_lock<std::mutex>& lk);

  std::chrono::nanoseconds keepAlive_;
  int maxThreads_;  // 0: no bound
  Starter starter_;
  ReportFn report_;
  std::mutex mu_;   // guards everything below; taken before a Worker's own lock, never after
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;  // waiting for a thread (bounded pool at its bound)
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;                // the last to go idle is at the back
  std::vector<WorkerIt> finished_;
  // Threads started that haven't decided to end: what the bound counts. A thread decides under
  // mu_, in the same hold in which it finds nothing queued, so no task waits for it.
  int live_ = 0;
  bool closing_ = false;
  // How long the last hand-off found its thread idle, in ns: watching pays while it is short.
  std::atomic<std::int64_t> lastGap_{0};
};

}  // namespace velnor
