/*
 * Implements a one-shot signal and a task counter, each a mutex and a condition variable around a
 * little state. Both take callbacks out of that state under the lock and run them after releasing
 * it, so a callback may call back into the object.
 */
#include "base/stop.h"

#include <cassert>
#include <vector>

namespace velnor {

StopSignal::StopSignal(const std::shared_ptr<StopSignal>& parent) : parent_(parent) {
  // If the parent has already fired, this runs fire() right here and stores 0, so the new signal
  // starts out fired.
  if (parent) parentSub_ = parent->subscribe([this] { fire(); });
}

StopSignal::~StopSignal() {
  // unsubscribe waits out a firing on another thread, so the callback's `this` stays valid until
  // it is done.
  if (auto p = parent_.lock()) p->unsubscribe(parentSub_);
}

void StopSignal::fire() {
  std::map<Id, std::function<void()>> subs;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    firing_ = true;
    firingThread_ = std::this_thread::get_id();
    // A copy, because unsubscribe may erase from subs_ while the callbacks run without the lock.
    subs = subs_;
  }
  // Waiters wake before the callbacks run, so a slow callback doesn't hold them up.
  cv_.notify_all();
  for (auto& [id, fn] : subs) fn();
  {
    std::lock_guard lk(mu_);
    firing_ = false;
    subs_.clear();
  }
  // This second wake-up is for unsubscribe, which waits for firing_ to clear.
  cv_.notify_all();
}

bool StopSignal::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool StopSignal::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

void StopSignal::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
}

StopSignal::Id StopSignal::subscribe(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      const Id id = nextId_++;
      subs_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Run without the lock, as in fire(). Ids start at 1, so 0 means nothing was stored, and
  // unsubscribe ignores it.
  fn();
  return 0;
}

void StopSignal::unsubscribe(Id id) {
  std::unique_lock lk(mu_);
  if (id == 0) return;
  subs_.erase(id);
  // A callback may be running on the firing thread: wait until firing is over so the caller
  // can free what the callback uses.
  if (firingThread_ != std::this_thread::get_id()) cv_.wait(lk, [&] { return !firing_; });
}

void WaitGroup::add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  assert(count_ >= 0);
}

void WaitGroup::done() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    assert(count_ > 0);
    if (--count_ == 0) {
      cv_.notify_all();
      // Moved out so that it runs after the lock is released, which also frees the slot for
      // another onZero.
      fn = std::move(atZero_);
      atZero_ = nullptr;
    }
  }
  // Nothing of the group is touched from here: `fn` may end its owner.
  if (fn) fn();
}

void WaitGroup::onZero(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    assert(!atZero_);
    // Tested and stored under the lock that done() takes, so the count can't reach zero in between
    // and leave `fn` uncalled.
    if (count_ != 0) {
      atZero_ = std::move(fn);
      return;
    }
  }
  fn();
}

void WaitGroup::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ == 0; });
}

}  // namespace velnor
