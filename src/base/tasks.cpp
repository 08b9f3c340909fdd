#include "base/tasks.h"

#include <algorithm>
#include <exception>

namespace velnor {

TaskPool::~TaskPool() {
  std::unique_lock lk(mu_);
  closing_ = true;
  for (Worker* w : idle_) {
    std::lock_guard wl(w->mu);
    w->stop = true;
    w->handed.store(true, std::memory_order_release);
    w->cv.notify_one();
  }
  idle_.clear();
  ended_.wait(lk, [&] { return finished_.size() == workers_.size(); });
  reap(lk);
}

void TaskPool::reap(std::unique_lock<std::mutex>& lk) {
  // A worker on this list has left its loop and needs nothing more of the pool. The joins (short:
  // the threads are ending) happen outside the lock, so run() callers don't wait behind them.
  if (finished_.empty()) return;
  std::list<Worker> ended;
  for (auto it : finished_) ended.splice(ended.end(), workers_, it);
  finished_.clear();
  lk.unlock();
  for (auto& w : ended) w.thread.join();
  ended.clear();
  lk.lock();
}

Error TaskPool::run(std::function<void()> task) {
  // No reaping here: run() is called from the network thread, which joins nothing. The pool's
  // own threads and its destructor join the threads that have ended.
  std::unique_lock lk(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    lastGap_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - w->idleSince).count(),
                   std::memory_order_relaxed);
    // Off the idle list, the worker can't leave before it has taken this task.
    std::lock_guard wl(w->mu);
    w->task = std::move(task);
    w->handed.store(true, std::memory_order_release);
    w->cv.notify_one();  // no system call while the worker still spins: it isn't waiting yet
    return {};
  }
  // Only live threads count against the bound: one that has ended (or is ending, not yet joined)
  // takes no more tasks, and a task queued behind it would wait for ever.
  if (maxThreads_ > 0 && live_ >= maxThreads_) {
    tasks_.push_back(std::move(task));
    return {};
  }
  auto self = workers_.emplace(workers_.end());
  ++live_;
  try {
    auto body = [this, self, first = std::move(task)]() mutable { loop(self, std::move(first)); };
    self->thread = starter_ ? starter_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::exception& e) {
    // No thread: nothing may count on this worker, or the destructor would wait for it forever.
    workers_.erase(self);
    --live_;
    return errorf("can't start a thread: {}", e.what());
  }
  return {};
}

std::function<void()> TaskPool::next(Worker& self) {
  {
    std::unique_lock lk(mu_);
    reap(lk);
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      return task;
    }
    if (closing_) {
      --live_;
      return nullptr;
    }
    self.idleSince = std::chrono::steady_clock::now();
    idle_.push_back(&self);
  }
  // A task often follows at once (the next request of a connection that just finished one).
  if (lastGap_.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kSpin).count()) {
    (void)spinFor(kSpin, [&] { return self.handed.load(std::memory_order_acquire); });
  }
  std::unique_lock wl(self.mu);
  if (!self.cv.wait_for(wl, keepAlive_, [&] { return self.task || self.stop; })) {
    wl.unlock();
    {
      std::lock_guard lk(mu_);
      if (auto it = std::find(idle_.begin(), idle_.end(), &self); it != idle_.end()) {
        // Idle for keepAlive: this thread ends. Nothing is queued while a thread is idle, so no
        // task is left behind, and from here on run() starts a new thread for the next one.
        idle_.erase(it);
        --live_;
        return nullptr;
      }
    }
    // Taken off the idle list just now: the task is on its way.
    wl.lock();
    self.cv.wait(wl, [&] { return self.task || self.stop; });
  }
  self.handed.store(false, std::memory_order_relaxed);
  auto task = std::move(self.task);
  self.task = nullptr;
  wl.unlock();  // mu_ is taken before a Worker's own lock, never after
  if (!task) {  // told to stop by the destructor
    std::lock_guard lk(mu_);
    --live_;
  }
  return task;
}

int TaskPool::threads() {
  std::lock_guard lk(mu_);
  return live_;
}

void TaskPool::loop(WorkerIt self, std::function<void()> task) {
  while (task) {
    try {
      task();
    } catch (...) {
      reportLine(report_, "a task failed: " + exceptionText(std::current_exception()));
    }
    task = nullptr;  // release what the task holds while the pool is surely alive
    task = next(*self);
  }
  std::lock_guard lk(mu_);
  finished_.push_back(self);
  ended_.notify_all();
}

}  // namespace velnor
