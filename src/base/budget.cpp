/*
 * Keeps the count of booked bytes in one atomic, and uses the mutex and condition variable only to
 * let callers sleep until bytes come back. Holds go through the same count, booking or returning
 * just the difference when their size changes.
 */
#include "base/budget.h"

#include <cassert>
#include <utility>

namespace velnor {

bool Budget::take(std::int64_t n) {
  assert(n >= 0);
  std::int64_t used = used_.load();
  do {
    if (used + n > limit_.load()) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

bool Budget::takeOrWait(std::int64_t n, std::chrono::steady_clock::time_point until, const std::atomic<bool>* stop) {
  if (take(n)) return true;
  std::unique_lock lk(mu_);
  ++waiters_;
  bool got = false;
  // The predicate also runs once more at the deadline, and a set `stop` wins over free room.
  cv_.wait_until(lk, until, [&] {
    if (stop && stop->load()) return true;
    got = take(n);
    return got;
  });
  --waiters_;
  return got;
}

void Budget::give(std::int64_t n) {
  assert(n >= 0);
  [[maybe_unused]] const std::int64_t before = used_.fetch_sub(n);
  assert(before >= n && "given back more than was booked");
  if (waiters_.load() > 0) wake();
}

void Budget::wake() {
  // Without the lock, a notification could fall between a waiter's check and its sleep.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

Budget::Hold& Budget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // The old booking goes back to its own ledger before `b_` changes.
    release();
    b_ = std::exchange(o.b_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

bool Budget::Hold::resize(std::int64_t n) {
  assert(n >= 0);
  if (!b_) return true;
  if (n > n_ && !b_->take(n - n_)) return false;
  if (n < n_) b_->give(n_ - n);
  n_ = n;
  return true;
}

void Budget::Hold::force(std::int64_t n) {
  assert(n >= 0 && n_ >= 0);
  if (!b_ || n == n_) return;
  if (n > n_) {
    b_->used_ += n - n_;
  } else {
    b_->give(n_ - n);
  }
  n_ = n;
}

}  // namespace velnor
