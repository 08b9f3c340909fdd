// An elastic pool of threads for short tasks that may block (one logical connection's work). A task
// never waits for a free thread: an idle thread takes it, or a new one is started, so any number of
// tasks run in parallel, and threads are reused while work keeps coming. Idle threads end after
// `keepAlive`; the destructor waits until every thread has ended.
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
  explicit TaskPool(std::chrono::nanoseconds keepAlive = std::chrono::seconds(10)) : keepAlive_(keepAlive) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void run(std::function<void()> task);

 private:
  void loop(std::list<std::thread>::iterator self);
  void reap();  // joins the threads that have ended; called under mu_

  std::chrono::nanoseconds keepAlive_;
  std::mutex mu_;
  std::condition_variable work_, ended_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  int idle_ = 0;
  bool closing_ = false;
};

}  // namespace velnor
