/*
 * Blocks its caller until the stop signal, making each due backup before its second copy, so a
 * failed copy is only logged and the backup stands.
 */
#include "store/schedule.h"

#include <fmt/format.h>

#include <optional>

namespace velnor::store {

void nightlyBackups(Store& st, const StopSignal& stop, const nightlyPlan& plan) {
  std::optional<Clock::time_point> lastAttempt;
  while (!stop.waitFor(plan.check)) {
    if (!plan.linked()) continue;
    const auto now = st.now();
    if (!nightlyDue(now, plan.hour, st.backups())) continue;
    // Held in memory only: after a failure at 02:00 checks pass over until 03:00, but a restarted
    // loop may try at once.
    if (lastAttempt && now - *lastAttempt < std::chrono::hours(1)) continue;
    lastAttempt = now;
    auto made = st.backup();
    if (!made) {
      plan.log(fmt::format("nightly backup failed: {}", made.error().text()));
    } else {
      plan.log(fmt::format("nightly backup {} made ({} bytes)", made->Name, made->Bytes));
      // No error and an empty folder means no copy is set, so nothing is logged.
      if (auto [folder, err] = st.copyBackup(*made); err) {
        plan.log(fmt::format("backup copy to {} failed: {}", folder, err.text()));
      } else if (!folder.empty()) {
        plan.log(fmt::format("backup {} copied to {}", made->Name, folder));
      }
    }
  }
}

}  // namespace velnor::store
