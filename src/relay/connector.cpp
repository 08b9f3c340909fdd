// The connector: the one outbound WebSocket connection to the web application.
#include "core/app.h"

namespace velnor {

void App::syncConnector() {}

void App::unlinkedByApp(relay::session&, bool) {}

void App::forgetLink(bool wipe) {
  (void)updateConfig([&](Config& c) {
    c.LinkToken.clear();
    c.Connect.clear();
    c.UnlinkedAt = nowUTC();
    if (wipe) c.DBClinicID.clear();
  });
}

}  // namespace velnor
