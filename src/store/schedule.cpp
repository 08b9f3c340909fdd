// The nightly backup: a background task of the App that checks every backupCheck whether the day's
// backup is due and, while linked, makes it; a failed attempt is not repeated within an hour.
#include <optional>

#include "core/app.h"

namespace velnor {

void App::backupSchedule() {
  std::optional<Clock::time_point> lastAttempt;
  while (!stop->waitFor(settings.backupCheck)) {
    if (!config().linked()) continue;
    const auto now = store->now();
    if (!store::nightlyDue(now, settings.backupHour, store->backups())) continue;
    if (lastAttempt && now - *lastAttempt < std::chrono::hours(1)) continue;
    lastAttempt = now;
    auto made = store->backup();
    if (!made) {
      logf("nightly backup failed: {}", made.error().text());
    } else {
      logf("nightly backup {} made ({} bytes)", made->Name, made->Bytes);
    }
  }
}

}  // namespace velnor
