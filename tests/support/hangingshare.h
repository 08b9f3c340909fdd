// A share whose writes hang, as writes to a share that stopped answering hang in the system:
// while armed, each write asked of `before` (Store::setBeforeCopyWrite) waits until the test
// lets them go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/error.h"

namespace velnor::test {

class HangingShare {
 public:
  explicit HangingShare(bool armed = true) : armed_(armed) {}
  Error before(std::uint64_t) {
    std::unique_lock lk(mu_);
    if (!armed_) return {};
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !armed_; });
    return {};
  }
  void arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  bool reached() {
    std::lock_guard lk(mu_);
    return reached_;
  }
  void release() {
    std::lock_guard lk(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_;
  bool reached_ = false;
};

}  // namespace velnor::test
