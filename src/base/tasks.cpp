#include "base/tasks.h"

namespace velnor {

TaskPool::~TaskPool() {
  std::unique_lock lk(mu_);
  closing_ = true;
  work_.notify_all();
  ended_.wait(lk, [&] { return finished_.size() == threads_.size(); });
  reap();
}

void TaskPool::reap() {
  // A thread on this list has left its loop and needs nothing more of the pool.
  for (auto it : finished_) {
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void TaskPool::run(std::function<void()> task) {
  std::lock_guard lk(mu_);
  reap();
  tasks_.push_back(std::move(task));
  if (idle_ >= static_cast<int>(tasks_.size())) {
    work_.notify_one();
    return;
  }
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { loop(self); });
}

void TaskPool::loop(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    while (tasks_.empty() && !closing_) {
      ++idle_;
      const bool woken = work_.wait_for(lk, keepAlive_, [&] { return !tasks_.empty() || closing_; });
      --idle_;
      if (!woken) break;
    }
    if (tasks_.empty()) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // release what the task holds while the pool is surely alive
    lk.lock();
  }
  finished_.push_back(self);
  ended_.notify_all();
}

}  // namespace velnor
