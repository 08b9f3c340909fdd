#include "cli/status.h"

#include <fmt/format.h>

#include <system_error>

#include "base/text.h"
#include "base/version.h"
#include "cli/restore.h"
#include "config/config.h"
#include "net/io.h"
#include "platform/folderlock.h"
#include "platform/install.h"
#include "store/store.h"

namespace velnor::cli {

namespace {

// Values come from whatever answers on the page's port, and from the web application through it:
// a terminal is never handed their control characters.
void line(Writer& out, std::string_view label, std::string_view value) {
  (void)out.Write(fmt::format("{:<14}{}\n", label, escapeControls(value)));
}

// What the page's first panel shows below records that can't be written (said first, on their own
// line): damaged records, then a failed backup and a failed copy; nothing when all is well.
void printAlerts(Writer& out, const page::pageStatus& s) {
  const std::string alerts[] = {s.RecordsDamage, page::backupAlertText(s.BackupError, s.BackupErrorAt),
                                page::copyErrorText(s.CopyFolder, s.CopyError, s.CopyErrorAt)};
  bool first = true;
  for (const auto& alert : alerts) {
    if (alert.empty()) continue;
    line(out, first ? "Attention:" : "", alert);
    first = false;
  }
}

void printRunning(Writer& out, const page::pageStatus& s, int port) {
  if (!s.RecordsError.empty()) line(out, "Records:", s.RecordsError);
  printAlerts(out, s);
  if (s.Linked) {
    line(out, "Linked:", "yes, to " + s.Clinic);
    if (!s.LinkedWhen.empty()) line(out, "Linked since:", s.LinkedWhen);
    if (!s.PreviousRecords.empty()) line(out, "", page::previousRecordsText(s.PreviousRecords));
    if (s.State == "connected") {
      line(out, "Connected:", "yes, since " + s.Since);
    } else if (s.State == "connecting") {
      line(out, "Connected:", "connecting");
    } else {
      line(out, "Connected:", "no, since " + s.Since);
    }
    if (const std::string problem = page::problemShown(s); !problem.empty()) line(out, "", problem);
    if (!s.LastErrorAt.empty()) line(out, "", page::lastErrorText(s.LastErrorAt));
    if (!s.ConfigError.empty()) line(out, "Config:", s.ConfigError);  // the link in memory goes on
  } else if (!s.ConfigError.empty()) {
    line(out, "Config:", s.ConfigError);  // not "not linked": the link may be in that file
    line(out, "Connected:", "no");
  } else {
    line(out, "Linked:", fmt::format("no (link it: velnor-server link, or open http://127.0.0.1:{})", port));
    const std::string unlinked =
        page::unlinkedText(s.UnlinkedWhen, s.UnlinkedBy, s.UnlinkedRecords, s.DataDir, s.BackupsDir);
    if (!unlinked.empty()) line(out, "", unlinked);
    line(out, "Connected:", "no");
  }
  if (!s.Server.empty()) line(out, "Velnor:", s.Server);
  line(out, "Database:", s.DBSize + "  (" + s.DBPath + ")");
  printBackups(out, s.BackupCount, s.Backups, s.BackupError, s.BackupsDir, s.BackupErrorAt);
  if (!s.CopyFolder.empty()) line(out, "Backup copy:", s.CopyFolder);
  if (!s.CopyError.empty()) line(out, "", page::copyErrorText(s.CopyFolder, s.CopyError, s.CopyErrorAt));
  if (!s.Continuous.empty()) line(out, "Continuous:", s.Continuous);
  line(out, "Data folder:", s.DataDir);
  if (!s.LogPath.empty()) line(out, "Log file:", s.LogPath);
  line(out, "Service:", "running (version " + s.Version + ")");
}

// The "Service:" line when no status document came: whether this folder's server runs (it holds
// the folder's lock, page or no page) and what, if anything, holds the port.
std::string serviceWithoutPage(page::portAnswer::Kind kind, bool runs, int port) {
  // The port and the lock are asked separately, which gives four sentences. A server that holds
  // the lock while another program has its port reads "running, but its page couldn't start", not
  // "not running".
  if (kind == page::portAnswer::Kind::otherProgram) {
    return runs ? fmt::format("running, but its page couldn't start: another program, not a Velnor Server, is "
                              "using port {}",
                              port)
                : fmt::format("not running (another program, not a Velnor Server, is using port {}: the page "
                              "can't start there)",
                              port);
  }
  return runs ? fmt::format("running, but its page isn't answering at http://127.0.0.1:{}", port)
              : fmt::format("not running (nothing answers at http://127.0.0.1:{})", port);
}

// What the data folder tells. `runs`: its server runs, so whether it is connected can't be told
// without its page.
void printOffline(Writer& out, const std::string& dataDir, const std::string& service, bool runs) {
  const store::Store st(dataDir, 20000, [] { return store::Clock::now(); });
  auto cfg = loadConfig(dataDir);
  // The last outcomes the server kept (backup-state.json), told as its page would tell them.
  page::statusSource kept;
  kept.now = Clock::now();
  kept.backups = st.backups();
  kept.backupError = st.lastBackupError();
  kept.backupErrorAt = st.lastBackupErrorAt();
  if (cfg) kept.copyFolder = cfg->BackupCopyFolder;
  kept.lastCopy = st.lastCopy();
  kept.damage = st.damage();
  const page::pageStatus outcomes = page::makeStatus(kept);
  printAlerts(out, outcomes);
  line(out, "Service:", service);
  if (!cfg) {
    const auto* code = errorAs<std::error_code>(cfg.error());
    if (code && *code == std::errc::permission_denied) {
      line(out, "", "Run it as an administrator to see more.");
      line(out, "Data folder:", dataDir);
      line(out, "Log file:", logFilePath(dataDir));
      line(out, "Version:", std::string(kVersion));
      return;
    }
    line(out, "Config:", page::configErrorText(cfg.error().text(), configPath(dataDir)));
  } else if (cfg->linked()) {
    line(out, "Linked:", "yes, to " + (cfg->ClinicName.empty() ? std::string("a clinic") : cfg->ClinicName));
    if (const auto at = parseRFC3339UTC(cfg->LinkedAt)) line(out, "Linked since:", page::humanTime(*at, Clock::now()));
    if (!cfg->PreviousRecords.empty()) line(out, "", page::previousRecordsText(cfg->PreviousRecords));
  } else {
    line(out, "Linked:", "no");
    if (const auto at = parseRFC3339UTC(cfg->UnlinkedAt)) {
      const std::string when = page::humanTime(*at, Clock::now());
      line(out, "", page::unlinkedText(when, cfg->UnlinkedBy, cfg->UnlinkedRecords, dataDir, st.backupsPath()));
    }
  }
  line(out, "Connected:", runs ? "unknown (its page doesn't answer)" : "no");
  if (cfg) line(out, "Velnor:", cfg->Server.empty() ? std::string(kDefaultServer) : cfg->Server);
  if (st.exists()) {
    line(out, "Database:", page::humanBytes(st.size()) + "  (" + st.path() + ")");
  } else {
    line(out, "Database:", "none");
  }
  printBackups(out, outcomes.BackupCount, outcomes.Backups, outcomes.BackupError, st.backupsPath(),
               outcomes.BackupErrorAt);
  if (!outcomes.CopyFolder.empty()) {
    line(out, "Backup copy:", outcomes.CopyFolder);
    if (!outcomes.CopyError.empty()) {
      line(out, "", page::copyErrorText(outcomes.CopyFolder, outcomes.CopyError, outcomes.CopyErrorAt));
    }
    // The copy runs with the server: what the folder holds is what there is.
    const std::string span = continuousSpan(outcomes.CopyFolder);
    line(out, "Continuous:", fmt::format("nothing is copied while the server is stopped; the copy in {} {}.",
                                         outcomes.CopyFolder,
                                         span.empty() ? std::string("holds nothing yet") : "can restore " + span));
  }
  line(out, "Data folder:", dataDir);
  line(out, "Log file:", logFilePath(dataDir));
  line(out, "Version:", std::string(kVersion));
}

}  // namespace

void printBackups(Writer& out, std::int64_t count, const std::vector<page::pageBackup>& rows,
                  const std::string& error, const std::string& folder, const std::string& errorWhen) {
  // The count decides between the two forms, not rows, which may hold fewer backups than are kept.
  if (count != 0) {
    line(out, "Backups:", fmt::format("{} kept in {}", count, folder));
    for (const auto& r : rows) line(out, "", r.Name + "  " + r.Size + "  " + r.When);
  } else {
    line(out, "Backups:", "none yet  (" + folder + ")");
  }
  // Written after either form, so "none yet" can be followed by the reason. A time without an
  // error prints nothing.
  if (!error.empty()) line(out, "", "The last backup failed: " + error);
  if (!error.empty() && !errorWhen.empty()) line(out, "", page::backupErrorAtText(errorWhen));
}

int printStatus(Writer& out, const std::string& dataDir, int port) {
  (void)out.Write(fmt::format("Velnor Clinic Server {}\n\n", kVersion));
  page::portAnswer got;
  {
    // The runtime lives only for this one question and is gone before the report is written; got
    // is declared outside so that the answer outlasts it.
    net::IoRuntime io(1);
    got = page::askPort(io, port);
  }
  if (got.kind == page::portAnswer::Kind::velnor) {
    // The report is of whatever answers on the port. This folder's own server may run beside it,
    // shut out of the port.
    printRunning(out, got.status, port);
    // If the page answers for folder A while this command was given folder B, B's lock is looked
    // at as well, and a server found there gets a line of its own. The exit code stays 0, because
    // a status document did come.
    if (!platform::samePath(got.status.DataDir, dataDir) && platform::isFolderLocked(dataDir)) {
      line(out, "", fmt::format("The server for {} is running too, but its page couldn't start on port {}.",
                                dataDir, port));
    }
    return 0;
  }
  // Read once and used for both the "Service:" and the "Connected:" line, so the two can't
  // contradict each other.
  const bool runs = platform::isFolderLocked(dataDir);
  printOffline(out, dataDir, serviceWithoutPage(got.kind, runs, port), runs);
  return 1;
}

}  // namespace velnor::cli
