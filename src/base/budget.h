// A ledger of bytes under a limit, shared by any number of threads: take() books bytes only if
// the total stays within the limit, give() returns them. A Hold is the booking of one thing (an
// answer until it has been written) and returns its bytes when it ends, wherever it has gone.
// Every operation is one atomic step on the ledger; nothing here locks or allocates. A ledger
// must outlive every Hold on it and every block booked on it (the program's are static).
#pragma once

#include <atomic>
#include <cstdint>

namespace velnor {

class Budget {
 public:
  explicit constexpr Budget(std::int64_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Books `n` bytes when the total stays within the limit; false (and nothing booked) when not.
  bool take(std::int64_t n);
  void give(std::int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::int64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // For tests, which can't wait for the program's limit to be reached.
  void setLimit(std::int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

  class Hold {
   public:
    Hold() = default;
    explicit Hold(Budget& b) : b_(&b) {}
    Hold(Hold&& o) noexcept : b_(o.b_), n_(o.n_) { o.n_ = 0; }
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }

    // Makes the booking `n` bytes: growing takes the difference if it fits (false, and the
    // booking unchanged, if not); shrinking gives the difference back. A Hold on no ledger keeps
    // nothing and always succeeds.
    bool resize(std::int64_t n);
    // Makes the booking `n` bytes even past the limit: for bytes that exist already.
    void force(std::int64_t n);
    // Takes over `n` bytes someone else booked on the same ledger.
    void adopt(std::int64_t n) { n_ += n; }
    std::int64_t bytes() const { return n_; }
    void release() { force(0); }

   private:
    Budget* b_ = nullptr;
    std::int64_t n_ = 0;
  };

 private:
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::int64_t> limit_;
};

}  // namespace velnor
