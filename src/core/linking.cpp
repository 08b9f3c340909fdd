/*
 * Gives the linking code callbacks into the running App, so that configuration reads, saves and
 * connector switches go through the App's own locking methods, and forwards the page's sign-in
 * steps to `flow`.
 */
#include "core/app.h"
#include "page/status.h"

namespace velnor {

// The callbacks capture a bare `this` and `store` is borrowed, so the result must not outlive the
// App.
link::linkEnv App::linkEnvironment() {
  link::linkEnv e;
  e.config = [this] { return config(); };
  e.configProblem = [this] {
    const std::string why = configProblem();
    // An empty reason must stay empty: linkEnv takes that to mean config.json can be read.
    return why.empty() ? why : page::configErrorText(why, configPath(dataDir));
  };
  e.setAsideConfig = [this] { return setAsideConfig(); };
  e.updateConfig = [this](const std::function<void(Config&)>& change) { return updateConfig(change); };
  e.store = store.get();
  e.syncConnector = [this] { syncConnector(); };
  e.goBG = [this](std::function<void()> task) { goBG(std::move(task)); };
  e.log = [this](const std::string& line) { log->line(line); };
  e.io = [this] { return io(); };
  e.stop = stop;
  e.computer = computer;
  e.serverFlag = serverFlag;
  e.defaultServer = settings.server;
  e.expiry = settings.flowExpiry;
  e.requestLimit = settings.apiTimeout;
  return e;
}

link::flowAnswer App::flowLogin(std::string_view email, std::string_view password, bool relink) {
  return flow->login(email, password, relink);
}

link::flowAnswer App::flowCode(std::string_view code) { return flow->code(code); }

link::flowAnswer App::flowReplace() { return flow->replace(); }

void App::flowCancel() { flow->cancel(); }

Error App::linkWith(const std::string& server, const std::string& linkToken, const std::string& connect,
                    const boost::json::value& clinicID, const std::string& clinicName) {
  // `replaceLink` keeps its default of false, so a computer that is already linked is refused.
  return link::linkWith(linkEnvironment(), server, linkToken, connect, clinicID, clinicName);
}

}  // namespace velnor
