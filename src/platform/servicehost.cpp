#include "platform/servicehost.h"

#include <optional>
#include <thread>

namespace velnor::platform {

void serviceControls::push(std::uint32_t control, serviceStatus current) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back({control, current});
  }
  cv_.notify_all();
}

namespace {

// The job's one result, filled once by its thread under the controls' lock; shared so that a job
// outliving the wait can still deliver it.
struct completion {
  std::optional<Error> result;
};

}  // namespace

struct serviceExecution {
  static serviceExit run(const serviceJob& job, const std::shared_ptr<serviceControls>& controls,
                         const std::function<void(const serviceStatus&)>& report, std::chrono::milliseconds stopLimit) {
    report({kServiceStartPending, 0, 0, kStartWaitHint});
    auto cancel = std::make_shared<StopSignal>();
    auto done = std::make_shared<completion>();
    auto up = std::make_shared<bool>(false);  // under the controls' lock
    std::thread([job, cancel, done, up, controls] {
      Error e = job(cancel, [up, controls] {
        {
          std::lock_guard lk(controls->mu_);
          *up = true;
        }
        controls->cv_.notify_all();
      });
      {
        std::lock_guard lk(controls->mu_);
        done->result = std::move(e);
      }
      controls->cv_.notify_all();
    }).detach();

    std::unique_lock lk(controls->mu_);
    // No control is accepted while starting, so none comes before the job is up or has ended.
    controls->cv_.wait(lk, [&] { return *up || done->result; });
    if (!*up) {
      cancel->fire();
      return ended(*done->result, false);
    }
    lk.unlock();
    report({kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0});
    lk.lock();

    for (;;) {
      controls->cv_.wait(lk, [&] { return done->result || !controls->queue_.empty(); });
      if (controls->queue_.empty()) break;  // the job ended on its own
      const auto req = controls->queue_.front();
      controls->queue_.pop_front();
      if (req.control == kControlInterrogate) {
        lk.unlock();
        report(req.current);
        lk.lock();
      } else if (req.control == kControlStop || req.control == kControlShutdown) {
        lk.unlock();
        report({kServiceStopPending, 0, 0, 30000});
        cancel->fire();
        lk.lock();
        controls->cv_.wait_for(lk, stopLimit, [&] { return done->result.has_value(); });
        return {false, 0, Error(), true};
      }
      // pause, continue and the rest are not accepted: ignored
    }
    cancel->fire();
    return ended(*done->result, true);
  }

  static serviceExit ended(const Error& result, bool started) {
    if (result) return {true, 1, result, started};
    return {false, 0, Error(), started};
  }
};

serviceExit executeService(const serviceJob& job, const std::shared_ptr<serviceControls>& controls,
                           const std::function<void(const serviceStatus&)>& report, std::chrono::milliseconds stopLimit) {
  return serviceExecution::run(job, controls, report, stopLimit);
}

}  // namespace velnor::platform
