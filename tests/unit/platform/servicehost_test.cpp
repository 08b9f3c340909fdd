#include "platform/servicehost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

namespace velnor::platform {
namespace {

const serviceStatus startPending{kServiceStartPending, 0, 0, kStartWaitHint};
const serviceStatus running{kServiceRunning, 5, 0, 0};
const serviceStatus stopPending{kServiceStopPending, 0, 0, 30000};

struct Reports {
  std::mutex mu;
  std::vector<serviceStatus> list;
  std::function<void(const serviceStatus&)> fn() {
    return [this](const serviceStatus& s) {
      std::lock_guard lk(mu);
      list.push_back(s);
    };
  }
};

// A job that starts at once and runs until cancelled, like the server.
Error untilCancelled(const std::shared_ptr<StopSignal>& cancel, const std::function<void()>& started) {
  started();
  cancel->wait();
  return Error();
}

TEST(ServiceHost, ControlsAndReports) {
  const serviceStatus interrogated{kServiceRunning, 5, 7, 0};
  struct Case {
    std::vector<std::uint32_t> controls;
    std::vector<serviceStatus> reports;
  };
  const Case cases[] = {
      {{kControlStop}, {startPending, running, stopPending}},
      {{kControlShutdown}, {startPending, running, stopPending}},
      {{kControlInterrogate, kControlStop}, {startPending, running, interrogated, stopPending}},
      {{6, 3, 2, kControlStop}, {startPending, running, stopPending}},  // pause, continue, param change ignored
  };
  for (const auto& c : cases) {
    auto controls = std::make_shared<serviceControls>();
    for (auto control : c.controls) controls->push(control, interrogated);
    Reports reports;
    std::atomic<bool> cancelled = false;
    const auto exit = executeService(
        [&](const std::shared_ptr<StopSignal>& cancel, const std::function<void()>& started) {
          Error e = untilCancelled(cancel, started);
          cancelled = true;
          return e;
        },
        controls, reports.fn());
    EXPECT_FALSE(exit.specific);
    EXPECT_EQ(exit.code, 0u);
    EXPECT_TRUE(cancelled);  // the job had finished, well within the limit
    EXPECT_EQ(reports.list, c.reports);
  }
}

TEST(ServiceHost, AJobThatEndsOnItsOwnEndsTheService) {
  struct Case {
    bool starts;
    Error result;
    bool specific;
    std::uint32_t code;
    std::vector<serviceStatus> reports;
  };
  const Case cases[] = {
      // A start-up that fails is never reported running: the service manager (and `net start`,
      // and the install) see it stop instead, and the exit says why.
      {false, Error("can't open the log: access denied"), true, 1, {startPending}},
      {true, Error("the database went away"), true, 1, {startPending, running}},
      {true, Error(), false, 0, {startPending, running}},
  };
  for (const auto& c : cases) {
    auto controls = std::make_shared<serviceControls>();
    Reports reports;
    std::shared_ptr<StopSignal> seen;
    const auto exit = executeService(
        [&](const std::shared_ptr<StopSignal>& cancel, const std::function<void()>& started) {
          seen = cancel;
          if (c.starts) started();
          return c.result;
        },
        controls, reports.fn());
    EXPECT_EQ(exit.specific, c.specific);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.failure.text(), c.result.text());
    EXPECT_EQ(exit.started, c.starts);
    EXPECT_EQ(reports.list, c.reports);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->fired());  // fired on every way out
  }
}

TEST(ServiceHost, RunningIsReportedOnlyOnceTheJobHasStarted) {
  auto controls = std::make_shared<serviceControls>();
  Reports reports;
  auto letStart = std::make_shared<StopSignal>();
  auto count = [&] {
    std::lock_guard lk(reports.mu);
    return reports.list.size();
  };
  std::thread stopper([&] {
    // While the job is still starting, only the start-pending report is made.
    EXPECT_TRUE(test::eventually([&] { return count() == 1; }));
    letStart->fire();
    // Once it is running, a stop ends it.
    EXPECT_TRUE(test::eventually([&] { return count() == 2; }));
    controls->push(kControlStop, {});
  });
  const auto exit = executeService(
      [&](const std::shared_ptr<StopSignal>& cancel, const std::function<void()>& started) {
        letStart->wait();
        started();
        cancel->wait();
        return Error();
      },
      controls, reports.fn());
  stopper.join();
  EXPECT_FALSE(exit.specific);
  EXPECT_TRUE(exit.started);
  EXPECT_EQ(reports.list, (std::vector<serviceStatus>{startPending, running, stopPending}));
}

TEST(ServiceHost, AJobThatDoesNotStopInTimeIsLeftBehind) {
  auto controls = std::make_shared<serviceControls>();
  controls->push(kControlStop, {});
  auto release = std::make_shared<StopSignal>();
  Reports reports;
  const auto exit = executeService([release](const std::shared_ptr<StopSignal>&, const std::function<void()>& started) {
    started();
    release->wait();  // ignores the cancellation
    return Error("late");
  }, controls, reports.fn(), std::chrono::milliseconds(50));
  EXPECT_FALSE(exit.specific);
  EXPECT_EQ(exit.code, 0u);
  EXPECT_EQ(reports.list, (std::vector<serviceStatus>{startPending, running, stopPending}));
  release->fire();  // the job ends afterwards and delivers its result to the still-shared state
}

}  // namespace
}  // namespace velnor::platform
