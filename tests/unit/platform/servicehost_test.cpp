#include "platform/servicehost.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velnor::platform {
namespace {

const serviceStatus startPending{kServiceStartPending, 0, 0, 0};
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

// A job that runs until cancelled, like the server.
Error untilCancelled(const std::shared_ptr<StopSignal>& cancel) {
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
        [&](const std::shared_ptr<StopSignal>& cancel) {
          Error e = untilCancelled(cancel);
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
    Error result;
    bool specific;
    std::uint32_t code;
  };
  const Case cases[] = {
      {Error("Velnor Server is already running for C:\\data (version 1.0.4)"), true, 1},
      {Error(), false, 0},
  };
  for (const auto& c : cases) {
    auto controls = std::make_shared<serviceControls>();
    Reports reports;
    std::shared_ptr<StopSignal> seen;
    const auto exit = executeService(
        [&](const std::shared_ptr<StopSignal>& cancel) {
          seen = cancel;
          return c.result;
        },
        controls, reports.fn());
    EXPECT_EQ(exit.specific, c.specific);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(reports.list, (std::vector<serviceStatus>{startPending, running}));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->fired());  // fired on every way out
  }
}

TEST(ServiceHost, AJobThatDoesNotStopInTimeIsLeftBehind) {
  auto controls = std::make_shared<serviceControls>();
  controls->push(kControlStop, {});
  auto release = std::make_shared<StopSignal>();
  Reports reports;
  const auto exit = executeService([release](const std::shared_ptr<StopSignal>&) {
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
