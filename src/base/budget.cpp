#include "base/budget.h"

#include <utility>

namespace velnor {

bool Budget::take(std::int64_t n) {
  std::int64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit_.load(std::memory_order_relaxed)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

Budget::Hold& Budget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    b_ = std::exchange(o.b_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

bool Budget::Hold::resize(std::int64_t n) {
  if (!b_) return true;
  if (n > n_ && !b_->take(n - n_)) return false;
  if (n < n_) b_->give(n_ - n);
  n_ = n;
  return true;
}

void Budget::Hold::force(std::int64_t n) {
  if (!b_ || n == n_) return;
  if (n > n_) {
    b_->used_.fetch_add(n - n_, std::memory_order_relaxed);
  } else {
    b_->give(n_ - n);
  }
  n_ = n;
}

}  // namespace velnor
