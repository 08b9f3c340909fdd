// The tests' one way to wait for a condition that no event announces: check it every few
// milliseconds up to a generous limit, so a test never sleeps to synchronise and a slow machine
// only makes it wait longer.
#pragma once

#include <chrono>
#include <thread>

namespace velnor::test {

// Waits until `cond` holds; false when it doesn't within `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling interval, not a synchronising sleep
  }
}

}  // namespace velnor::test
