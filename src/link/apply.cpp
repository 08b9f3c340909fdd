#include "link/apply.h"

#include <fmt/format.h>

#include "base/crashpoint.h"
#include "base/text.h"
#include "link/cloud.h"

namespace velnor::link {

Result<std::vector<std::string>> settleMove(store::Store& st, const Config& saved) {
  // Every move is of records that aren't the new link's: while config.json still names their clinic
  // as records.db's owner, the link wasn't saved (a replaced link included) and they go back.
  return st.settleMoves(saved.DBClinicID);
}

Result<std::string> applyLink(store::Store& st, Config& cfg, const std::string& server, const std::string& linkToken,
                              const std::string& connect, const boost::json::value& clinicID,
                              const std::string& clinicName) {
  constexpr std::string_view kNotMoved = "the last clinic's records couldn't be moved aside";
  if (auto settled = settleMove(st, cfg); !settled) return wrap(settled.error(), "{}", kNotMoved);
  const std::string id = clinicIDText(clinicID);
  std::string moved;
  if (!cfg.DBClinicID.empty() && cfg.DBClinicID != id && st.exists()) {
    auto m = st.moveAside(cfg.DBClinicID);
    if (!m) return wrap(m.error(), "{}", kNotMoved);
    moved = std::move(m).value();
  }
  cfg.Server = server;
  cfg.LinkToken = linkToken;
  cfg.Connect = connect;
  cfg.ClinicID = id;
  cfg.ClinicName = clinicName;
  cfg.LinkedAt = nowUTC();
  cfg.UnlinkedAt.clear();
  cfg.UnlinkedBy.clear();
  cfg.UnlinkedRecords.clear();
  cfg.DBClinicID = id;
  cfg.PreviousRecords = moved;
  return moved;
}

Error linkWith(const linkEnv& env, const std::string& server, const std::string& linkToken, const std::string& connect,
               const boost::json::value& clinicID, const std::string& clinicName, bool replaceLink) {
  const Config before = env.config();
  if (before.linked() && !replaceLink) return Error("This computer is already linked.");
  Result<std::string> applied = std::string();
  const Error saved = env.updateConfig([&](Config& c) {
    Config next = c;
    applied = applyLink(*env.store, next, server, linkToken, connect, clinicID, clinicName);
    if (applied) c = std::move(next);
  });
  if (!applied) return applied.error();
  crashPoint("link-saved");
  // Saved or not, config.json now says whether the records moved aside stay there.
  auto settled = settleMove(*env.store, env.config());
  crashPoint("records-settled");
  if (saved) return wrap(saved, "the link couldn't be saved");
  if (before.linked()) {
    env.log(fmt::format("the link to {} ends here: this computer is linked to another clinic",
                        before.ClinicName.empty() ? "a clinic" : escapeControls(before.ClinicName)));
  }
  if (!settled) {
    env.log(wrap(settled.error(), "records.db held another clinic's records: the next start moves them to {}", *applied)
                .text());
  } else if (!applied->empty()) {
    env.log(fmt::format("records.db held another clinic's records: moved to {}", *applied));
  }
  // A database moved aside is replaced at once; if that fails, the next start makes it.
  (void)env.store->create();
  env.log(fmt::format("linked to {}", clinicName.empty() ? "a clinic" : escapeControls(clinicName)));
  env.syncConnector();
  return {};
}

}  // namespace velnor::link
