// The bridge between the network threads and the blocking callers above them: an Outcome is one
// result that asynchronous work sets once and a blocked thread waits for, with a time limit. The
// first value set wins, so a caller that gives up can put its own "timed out" in and any late
// result of the work is dropped. Shared by the work and the caller (hold it in a shared_ptr).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace velnor::net {

template <class T>
class Outcome {
 public:
  // Sets the value unless one is already there; true when this call set it.
  bool set(T v) {
    {
      std::lock_guard lk(mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits up to `d` for the value. If none came, `fallback` becomes the value. Gives the value and
  // whether it was the fallback. Only one caller waits; it takes the value.
  std::pair<T, bool> waitOr(std::chrono::nanoseconds d, T fallback) {
    std::unique_lock lk(mu_);
    bool came = true;
    // A limit of years means none: now() plus a huge duration would overflow the clock.
    if (d > std::chrono::hours(24 * 365 * 10)) {
      cv_.wait(lk, [&] { return value_.has_value(); });
    } else {
      came = cv_.wait_for(lk, d, [&] { return value_.has_value(); });
    }
    if (!came) value_.emplace(std::move(fallback));
    return {std::move(*value_), !came};  // the one waiting caller takes it
  }

  // Waits without a limit; for work that is already bounded by its own limit.
  T wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace velnor::net
