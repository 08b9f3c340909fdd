#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/app.h"
#include "platform/clock.h"
#include "support/capture.h"
#include "support/clock.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Lines = test::CaptureWriter;
using test::eventually;
using test::localAt;

// A clock the test moves, which also counts how often the schedule has read it: the schedule
// reads it once per check that got past the link test, so the count tells that checks ran.
struct TestClock {
  std::atomic<Clock::rep> now{0};
  std::atomic<int> reads{0};

  void set(Clock::time_point t) { now = t.time_since_epoch().count(); }
  Clock::time_point read() {
    ++reads;
    return Clock::time_point(Clock::duration(now.load()));
  }
  // Waits until the schedule has read the clock `more` further times.
  bool waitReads(int more) {
    const int target = reads.load() + more;
    return eventually([&] { return reads.load() >= target; });
  }
};

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.backupCheck = 1ms;
    auto a = App::newApp(dir.str(), 0, "", &lines, s);
    ASSERT_TRUE(a) << a.error().text();
    app = std::move(a).value();
    clock.set(localAt(2025, 3, 5, 3, 0, 0));
    app->store = std::make_unique<store::Store>(dir.str(), 20000, [this] { return clock.read(); });
  }
  void TearDown() override { stopSchedule(); }

  void link() {
    ASSERT_FALSE(app->updateConfig([](Config& c) {
      c.LinkToken = "token";
      c.Connect = "wss://clinic.invalid/relay";
    }));
  }
  void startSchedule() {
    schedule = std::thread([this] { app->backupSchedule(); });
  }
  void stopSchedule() {
    if (!schedule.joinable()) return;
    app->stop->fire();
    schedule.join();
  }

  test::TempDir dir;
  Lines lines;
  TestClock clock;
  std::unique_ptr<App> app;
  std::thread schedule;
};

TEST_F(ScheduleTest, MakesTheNightlyBackupOnceWhileLinked) {
  ASSERT_FALSE(app->store->create());
  link();
  startSchedule();
  ASSERT_TRUE(lines.waitFor("nightly backup records-2025-03-05.db made (")) << lines.text();
  ASSERT_TRUE(clock.waitReads(5));
  stopSchedule();
  EXPECT_EQ(lines.count("nightly backup"), 1) << lines.text();
  EXPECT_TRUE(fs::exists(dir / "backups" / "records-2025-03-05.db"));
}

TEST_F(ScheduleTest, AFailedAttemptIsRepeatedOnlyAfterAnHour) {
  // Local times are worked out before the schedule runs: glibc's time-zone state is locked in a
  // way ThreadSanitizer can't see.
  const auto justUnderAnHour = localAt(2025, 3, 5, 3, 59, 59);
  const auto anHourLater = localAt(2025, 3, 5, 4, 0, 0);
  const auto later = localAt(2025, 3, 5, 5, 0, 0);
  link();  // no database yet
  startSchedule();
  ASSERT_TRUE(lines.waitFor("nightly backup failed: there is no database to back up")) << lines.text();
  clock.set(justUnderAnHour);
  ASSERT_TRUE(clock.waitReads(5));
  EXPECT_EQ(lines.count("nightly backup failed"), 1) << lines.text();
  EXPECT_EQ(app->store->lastBackupError(), "there is no database to back up");

  clock.set(anHourLater);
  ASSERT_TRUE(lines.waitFor("nightly backup failed", 2)) << lines.text();

  ASSERT_FALSE(app->store->create());
  clock.set(later);
  ASSERT_TRUE(lines.waitFor("nightly backup records-2025-03-05.db made (")) << lines.text();
  EXPECT_EQ(app->store->lastBackupError(), std::nullopt);
}

TEST_F(ScheduleTest, BeforeTheHourNothingIsMade) {
  ASSERT_FALSE(app->store->create());
  clock.set(localAt(2025, 3, 5, 1, 59, 0));
  const auto atTheHour = localAt(2025, 3, 5, 2, 0, 0);
  link();
  startSchedule();
  ASSERT_TRUE(clock.waitReads(10));
  EXPECT_EQ(lines.count("nightly backup"), 0) << lines.text();
  clock.set(atTheHour);
  ASSERT_TRUE(lines.waitFor("nightly backup records-2025-03-05.db made (")) << lines.text();
}

}  // namespace
}  // namespace velnor
