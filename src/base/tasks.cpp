#include "base/tasks.h"

#include <algorithm>

namespace velnor {

TaskPool::~TaskPool() {
  std::unique_lock lk(mu_);
  closing_ = true;
  for (Worker* w : idle_) {
    std::lock_guard wl(w->mu);
    w->stop = true;
    w->cv.notify_one();
  }
  idle_.clear();
  ended_.wait(lk, [&] { return finished_.size() == workers_.size(); });
  reap();
}

void TaskPool::reap() {
  // A worker on this list has left its loop and needs nothing more of the pool.
  for (auto it : finished_) {
    it->thread.join();
    workers_.erase(it);
  }
  finished_.clear();
}

void TaskPool::run(std::function<void()> task) {
  std::unique_lock lk(mu_);
  reap();
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    // Off the idle list, the worker can't leave before it has taken this task.
    std::lock_guard wl(w->mu);
    w->task = std::move(task);
    w->cv.notify_one();
    return;
  }
  if (maxThreads_ > 0 && static_cast<int>(workers_.size()) >= maxThreads_) {
    tasks_.push_back(std::move(task));
    return;
  }
  auto self = workers_.emplace(workers_.end());
  self->thread = std::thread([this, self, first = std::move(task)]() mutable { loop(self, std::move(first)); });
}

std::function<void()> TaskPool::next(Worker& self) {
  {
    std::lock_guard lk(mu_);
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      return task;
    }
    if (closing_) return nullptr;
    idle_.push_back(&self);
  }
  std::unique_lock wl(self.mu);
  if (!self.cv.wait_for(wl, keepAlive_, [&] { return self.task || self.stop; })) {
    wl.unlock();
    {
      std::lock_guard lk(mu_);
      if (auto it = std::find(idle_.begin(), idle_.end(), &self); it != idle_.end()) {
        idle_.erase(it);
        return nullptr;  // idle for keepAlive: this thread ends
      }
    }
    // Taken off the idle list just now: the task is on its way.
    wl.lock();
    self.cv.wait(wl, [&] { return self.task || self.stop; });
  }
  auto task = std::move(self.task);
  self.task = nullptr;
  return task;
}

void TaskPool::loop(WorkerIt self, std::function<void()> task) {
  while (task) {
    task();
    task = nullptr;  // release what the task holds while the pool is surely alive
    task = next(*self);
  }
  std::lock_guard lk(mu_);
  finished_.push_back(self);
  ended_.notify_all();
}

}  // namespace velnor
