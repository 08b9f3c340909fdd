// The App's side of the local page: the status record from the App's state, and the page server
// started with hooks into the App, so the page knows nothing of the App itself.
#include <mutex>

#include "core/app.h"
#include "page/server.h"
#include "page/status.h"

namespace velnor {

page::pageStatus App::pageStatus() const {
  Config c;
  std::string problem;
  {
    std::lock_guard lk(cfgMu);
    c = cfg;
    problem = cfgErr;
  }
  const LinkState ls = linkState();
  page::statusSource src;
  src.computer = computer;
  src.linked = c.linked();
  src.clinicName = c.ClinicName;
  src.linkedAt = c.LinkedAt;
  src.unlinkedAt = c.UnlinkedAt;
  src.unlinkedBy = c.UnlinkedBy;
  src.unlinkedRecords = c.UnlinkedRecords;
  // Linked, the server dials the saved link, whatever the command line names (that address is for
  // the next sign-in): the page shows what is dialled.
  if (c.linked()) {
    src.server = !c.Server.empty() ? c.Server : settings.server;
  } else {
    src.server = !serverFlag.empty() ? serverFlag : !c.Server.empty() ? c.Server : settings.server;
  }
  src.state = ls.state;
  src.stateAt = ls.since;
  src.lastError = ls.lastError;
  src.lastCause = ls.cause;
  src.attemptEnded = ls.attemptEnded;
  src.now = Clock::now();
  src.dbBytes = store->size();
  src.dbExists = store->exists();
  src.dbPath = store->path();
  src.dataDir = dataDir;
  src.backupsDir = store->backupsPath();
  src.backups = store->backups();
  src.backupError = store->lastBackupError();
  src.configError = problem;
  src.configPath = configPath(dataDir);
  src.backupErrorAt = store->lastBackupErrorAt();
  src.logPath = logFilePath(dataDir);
  src.copyFolder = c.BackupCopyFolder;
  src.lastCopy = store->lastCopy();
  if (continuous) src.continuous = continuous->status();
  src.previousRecords = c.PreviousRecords;
  if (const auto fault = health->current()) {
    src.recordsFaultCode = fault->code;
    src.recordsFault = fault->text;
  }
  src.damage = store->damage();
  return page::makeStatus(src);
}

Error App::startPage() {
  page::PageHooks hooks;
  hooks.csrf = csrf;
  hooks.status = [this] { return pageStatus(); };
  hooks.login = [this](const std::string& email, const std::string& password) { return flowLogin(email, password); };
  hooks.relink = [this](const std::string& email, const std::string& password) {
    return flowLogin(email, password, true);
  };
  hooks.code = [this](const std::string& code) { return flowCode(code); };
  hooks.replace = [this] { return flowReplace(); };
  hooks.cancel = [this] { flowCancel(); };
  hooks.log = [this](const std::string& line) { logf("{}", line); };
  page::PageLimits limits;
  limits.headerRead = settings.pageHeaderRead;

  std::lock_guard lk(pageMu);
  if (httpSrv) return {};
  // Shutdown fires the stop before it looks for the page under pageMu: a retry that gets here
  // later must not bring up a page that nothing would stop.
  if (stop->fired()) return Error("the server is stopping");
  auto srv = page::PageServer::listen(*pageIo(), port, std::move(hooks), limits);
  if (!srv) return srv.error();
  httpSrv = std::move(srv).value();
  port = httpSrv->port();
  logf("page at http://127.0.0.1:{}", port);
  httpSrv->serve();
  return {};
}

void App::stopPage(std::chrono::nanoseconds limit) {
  std::shared_ptr<page::PageServer> srv;
  {
    std::lock_guard lk(pageMu);
    srv = httpSrv;
  }
  if (srv) srv->shutdown(limit);
}

}  // namespace velnor
