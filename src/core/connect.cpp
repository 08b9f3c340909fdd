// The App's side of the connector: starting, replacing and stopping it as config.json changes,
// and the link ending (unlinked by the web application, or forgotten after 4401).
#include "core/app.h"
#include "net/endpoint.h"
#include "relay/connector.h"
#include "relay/session.h"

namespace velnor {

void App::syncConnector() {
  std::lock_guard lk(connMu);
  const Config c = config();
  if (conn && (stopped || conn->token != c.LinkToken || conn->url != c.Connect)) {
    conn->cancel();
    conn->done->wait();
    conn.reset();
  }
  if (conn || stopped || c.LinkToken.empty() || c.Connect.empty()) return;
  const std::string server = c.Server.empty() ? settings.server : c.Server;
  if (!net::safeConnect(server, c.Connect)) {
    logf("not connecting: the saved WebSocket address isn't wss:// on Velnor's own host; link again");
    setLastError("", relay::cause::unsafeAddress);
    return;
  }
  conn = std::make_shared<relay::connector>();
  conn->token = c.LinkToken;
  conn->url = c.Connect;
  relay::connectLoop(*this, conn);
}

void App::unlinkedByApp(relay::session& s, bool wipe) {
  logf("unlinked by Velnor (wipe: {})", wipe);
  forgetLink(wipe, unlinkedBy::velnor);
  (void)s.closeWebSocket(1000, "unlinked");
  syncConnector();
  if (!wipe) return;
  if (auto err = store->wipe()) {
    logf("the database couldn't be deleted: {}", err.text());
    return;
  }
  logf("the database was deleted; backups are kept in {}", store->backupsPath());
  // Only now is it true: until the files are gone the records are still there to be found.
  (void)updateConfig([](Config& c) { c.UnlinkedRecords = "wiped"; });
}

void App::forgetLink(bool wipe, const std::string& by) {
  // A failed save is logged by updateConfig; the link stays in config.json and the next start
  // dials with it again, to be told 4401 once more.
  (void)updateConfig([&](Config& c) {
    c.LinkToken.clear();
    c.Connect.clear();
    c.UnlinkedAt = nowUTC();
    c.UnlinkedBy = by;
    c.UnlinkedRecords = "kept";
    if (wipe) c.DBClinicID.clear();
  });
}

}  // namespace velnor
