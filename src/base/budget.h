// A ledger of bytes under a limit, shared by any number of threads: take() books bytes only if
// the total stays within the limit, give() returns them, takeOrWait() waits a while for room. A
// Hold is the booking of one thing (an answer until it has been written) and returns its bytes
// when it ends, wherever it has gone; a Hold moved from is on no ledger and holds nothing, however
// it was moved. Booking and giving back are one atomic step each; giving back takes the lock only
// while someone waits. A ledger must outlive every Hold on it and every block booked on it (the
// program's are never destroyed). Invariants, asserted: amounts are never negative, no more is
// given back than was booked, and a Hold on no ledger holds nothing.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace velnor {

class Budget {
 public:
  explicit Budget(std::int64_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Books `n` bytes when the total stays within the limit; false (and nothing booked) when not.
  bool take(std::int64_t n);
  // Like take, waiting for bytes to come back until `until`, or until `stop` is set and wake() is
  // called; false when no room came.
  bool takeOrWait(std::int64_t n, std::chrono::steady_clock::time_point until, const std::atomic<bool>* stop);
  void give(std::int64_t n);
  // Has every waiter look at its `stop` again.
  void wake();

  std::int64_t used() const { return used_.load(); }
  std::int64_t limit() const { return limit_.load(); }
  int waiting() const { return waiters_.load(); }
  // For tests, which can't wait for the program's limit to be reached.
  void setLimit(std::int64_t limit) { limit_.store(limit); }

  class Hold {
   public:
    Hold() = default;
    explicit Hold(Budget& b) : b_(&b) {}
    Hold(Hold&& o) noexcept : b_(std::exchange(o.b_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }

    // Makes the booking `n` bytes: growing takes the difference if it fits (false, and the
    // booking unchanged, if not); shrinking gives the difference back. A Hold on no ledger keeps
    // nothing and always succeeds.
    bool resize(std::int64_t n);
    // Makes the booking `n` bytes even past the limit: for bytes that exist already.
    void force(std::int64_t n);
    // Takes over `n` bytes someone else booked on the same ledger.
    void adopt(std::int64_t n) {
      assert(n >= 0 && (b_ || n == 0));
      n_ += n;
    }
    std::int64_t bytes() const { return n_; }
    void release() { force(0); }

   private:
    Budget* b_ = nullptr;
    std::int64_t n_ = 0;
  };

 private:
  // Sequentially consistent throughout: a waiter counts itself before it looks for room, and
  // give() looks for waiters after it has given, so no wake-up is lost (free of cost on x86-64).
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::int64_t> limit_;
  std::atomic<int> waiters_{0};
  std::mutex mu_;  // only for waiting
  std::condition_variable cv_;
};

}  // namespace velnor
