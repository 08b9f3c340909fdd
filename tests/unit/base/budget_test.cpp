// The ledger of bytes: bookings within the limit, holds that give back what they booked when they
// end or shrink, and a limit that many threads booking at once never pass.
#include "base/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velnor {
namespace {

TEST(Budget, TakesOnlyWhatFitsWithinTheLimit) {
  Budget b(100);
  EXPECT_TRUE(b.take(60));
  EXPECT_FALSE(b.take(41));
  EXPECT_EQ(b.used(), 60);
  EXPECT_TRUE(b.take(40));
  b.give(100);
  EXPECT_EQ(b.used(), 0);
}

TEST(Budget, AHoldGivesBackWhatItBookedWhereverItGoes) {
  Budget b(100);
  Budget::Hold outer;
  {
    Budget::Hold h(b);
    EXPECT_TRUE(h.resize(70));
    EXPECT_FALSE(h.resize(101));
    EXPECT_EQ(h.bytes(), 70);  // a refused resize changes nothing
    EXPECT_TRUE(h.resize(30));
    EXPECT_EQ(b.used(), 30);
    ASSERT_TRUE(b.take(5));
    h.adopt(5);  // booked by someone else, given back by the hold
    EXPECT_EQ(h.bytes(), 35);
    h.force(120);  // bytes that exist already are booked past the limit
    EXPECT_EQ(b.used(), 120);
    EXPECT_FALSE(b.take(1));
    outer = std::move(h);
  }
  EXPECT_EQ(b.used(), 120);
  outer = Budget::Hold();
  EXPECT_EQ(b.used(), 0);
  Budget::Hold none;
  EXPECT_TRUE(none.resize(1 << 30));  // a hold on no ledger books nothing
}

// A hold moved from, by construction or by assignment, is on no ledger: what it is asked to book
// later books nothing (moved by construction, it stayed on the ledger and booked there, bytes no
// one would give back).
TEST(Budget, AHoldMovedFromEitherWayIsOnNoLedger) {
  Budget b(100);
  Budget::Hold first(b);
  ASSERT_TRUE(first.resize(10));
  Budget::Hold constructed(std::move(first));
  Budget::Hold assigned;
  assigned = std::move(constructed);
  for (Budget::Hold* moved : {&first, &constructed}) {
    EXPECT_EQ(moved->bytes(), 0);
    EXPECT_TRUE(moved->resize(50));
    moved->force(70);
    EXPECT_EQ(moved->bytes(), 0);
  }
  EXPECT_EQ(b.used(), 10);
  EXPECT_EQ(assigned.bytes(), 10);
  assigned.release();
  EXPECT_EQ(b.used(), 0);
}

TEST(Budget, ThreadsTakingAtOnceNeverPassTheLimit) {
  Budget b(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!b.take(7)) continue;
        if (b.used() > 1000) over = true;
        b.give(7);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(b.used(), 0);
}

TEST(Budget, AWaiterGetsTheRoomGivenBackOrGivesUpAtItsStop) {
  using std::chrono::steady_clock;
  Budget b(100);
  ASSERT_TRUE(b.take(80));
  std::thread giver([&] {
    while (b.waiting() == 0) std::this_thread::yield();
    b.give(50);
  });
  EXPECT_TRUE(b.takeOrWait(60, steady_clock::now() + std::chrono::minutes(5), nullptr));
  giver.join();
  EXPECT_EQ(b.used(), 90);

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    while (b.waiting() == 0) std::this_thread::yield();
    stop = true;
    b.wake();
  });
  EXPECT_FALSE(b.takeOrWait(60, steady_clock::now() + std::chrono::minutes(5), &stop));
  stopper.join();
  EXPECT_FALSE(b.takeOrWait(60, steady_clock::now(), nullptr));  // no time left: one look
  EXPECT_EQ(b.used(), 90);
  EXPECT_EQ(b.waiting(), 0);
}

}  // namespace
}  // namespace velnor
