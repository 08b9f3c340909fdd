#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "platform/clock.h"
#include "support/clock.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects the log's lines and lets a test wait until one containing a text has arrived.
class Lines : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    {
      std::lock_guard lk(mu_);
      text_.append(bytes);
    }
    cv_.notify_all();
    return bytes.size();
  }
  int count(const std::string& needle) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }
  bool waitFor(const std::string& needle, int times = 1) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] {
      int n = 0;
      for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
      return n >= times;
    });
  }
  std::string all() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

using test::localAt;

// A clock the test moves, which also counts how often the schedule has read it: the schedule
// reads it once per check that got past the link test, so the count tells that checks ran.
struct TestClock {
  std::atomic<Clock::rep> now{0};
  std::atomic<int> reads{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  void set(Clock::time_point t) { now = t.time_since_epoch().count(); }
  Clock::time_point read() {
    ++reads;
    cv.notify_all();
    return Clock::time_point(Clock::duration(now.load()));
  }
  // Waits until the schedule has read the clock `more` further times.
  bool waitReads(int more) {
    const int target = reads.load() + more;
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return reads.load() >= target; });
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
  ASSERT_TRUE(lines.waitFor("nightly backup records-2025-03-05.db made (")) << lines.all();
  ASSERT_TRUE(clock.waitReads(5));
  stopSchedule();
  EXPECT_EQ(lines.count("nightly backup"), 1) << lines.all();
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
  ASSERT_TRUE(lines.waitFor("nightly backup failed: there is no database to back up")) << lines.all();
  clock.set(justUnderAnHour);
  ASSERT_TRUE(clock.waitReads(5));
  EXPECT_EQ(lines.count("nightly backup failed"), 1) << lines.all();
  EXPECT_EQ(app->store->lastBackupError(), "there is no database to back up");

  clock.set(anHourLater);
  ASSERT_TRUE(lines.waitFor("nightly backup failed", 2)) << lines.all();

  ASSERT_FALSE(app->store->create());
  clock.set(later);
  ASSERT_TRUE(lines.waitFor("nightly backup records-2025-03-05.db made (")) << lines.all();
  EXPECT_EQ(app->store->lastBackupError(), std::nullopt);
}

TEST_F(ScheduleTest, BeforeTheHourNothingIsMade) {
  ASSERT_FALSE(app->store->create());
  clock.set(localAt(2025, 3, 5, 1, 59, 0));
  const auto atTheHour = localAt(2025, 3, 5, 2, 0, 0);
  link();
  startSchedule();
  ASSERT_TRUE(clock.waitReads(10));
  EXPECT_EQ(lines.count("nightly backup"), 0) << lines.all();
  clock.set(atTheHour);
  ASSERT_TRUE(lines.waitFor("nightly backup records-2025-03-05.db made (")) << lines.all();
}

}  // namespace
}  // namespace velnor
