// One-shot stop signals and wait groups: every long wait in the program waits on its timer and a
// StopSignal together, so a stop cuts it short. A signal can be chained under a parent (a
// connection's signal under its connector's) and can run callbacks when it fires, which is how
// blocking network calls are cut short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace velnor {

class StopSignal {
 public:
  StopSignal() = default;
  // A signal that also fires when `parent` fires. The parent must outlive it or be shared.
  explicit StopSignal(const std::shared_ptr<StopSignal>& parent);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Fires once; later calls do nothing. Callbacks run on the firing thread, outside the lock.
  void fire();
  bool fired() const;

  // Blocks until the signal fires or `d` has passed; true when it fired.
  bool waitFor(std::chrono::nanoseconds d) const;
  void wait() const;

  // Runs `fn` when the signal fires (at once, on this thread, if it already has). The returned id
  // removes it again with unsubscribe; after unsubscribe returns, `fn` is not running and won't run.
  using Id = std::uint64_t;
  Id subscribe(std::function<void()> fn);
  void unsubscribe(Id id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  bool firing_ = false;
  std::thread::id firingThread_;
  Id nextId_ = 1;
  std::map<Id, std::function<void()>> subs_;
  std::weak_ptr<StopSignal> parent_;
  Id parentSub_ = 0;
};

// Counts running tasks; wait() blocks until the count is zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait() const;
  // True when the count reached zero within `d`.
  bool waitFor(std::chrono::nanoseconds d) const;
  // For a waiter that must not block: runs `fn` once the count is zero, at once on this thread if
  // it is, otherwise on the thread whose done() brings it there. One such waiter at a time. The
  // group may be destroyed from `fn`.
  void onZero(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  long count_ = 0;
  std::function<void()> atZero_;
};

}  // namespace velnor
