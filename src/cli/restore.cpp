#include "cli/restore.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/crashpoint.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "net/io.h"
#include "page/status.h"
#include "platform/clock.h"
#include "platform/folderlock.h"
#include "platform/fs.h"
#include "platform/install.h"
#include "store/segment.h"
#include "store/store.h"

namespace velnor::cli {

namespace {

// How to stop the server names what applies: a service only where there is a service manager.
std::string howToStop() {
  return platform::canInstall()
             ? "the service: net stop VelnorServer; a server run in the foreground: press Ctrl+C in its window"
             : "press Ctrl+C where velnor-server run runs, or send that process SIGTERM";
}

void write(Writer& w, const std::string& s) { (void)w.Write(s); }

// The folder's lock for a command that must not run beside a server: taken and held by the caller
// for the command's whole run. `running` is what is said when a server has it (by the lock, or by
// the page on `port` for one that takes no lock).
Result<std::unique_ptr<platform::FolderLock>> lockOut(const std::string& dataDir, int port, std::string_view command,
                                                      std::string_view running) {
  auto lock = platform::FolderLock::take(dataDir, fmt::format("{} {}", kVersion, command));
  if (errorAs<platform::lockHeld>(lock.error())) return Error(std::string(running));
  if (!lock) return wrap(lock.error(), "The data folder {} can't be locked", dataDir);
  net::IoRuntime io(1);
  if (auto other = page::fetchStatus(io, port); other && platform::samePath(other->DataDir, dataDir)) {
    return Error(std::string(running));
  }
  return lock;
}

// The folders a backup may be restored from: the data folder's own backups, then the copies.
struct source {
  std::string label;   // "Backups" or "Copies"
  std::string folder;
};

// The order counts: find stops at the first match, so a name present in both folders is restored
// from the data folder's own. restore also relies on a second entry, when there is one, being the
// copy folder.
std::vector<source> sources(const store::Store& st, const Config& cfg) {
  std::vector<source> out{{"Backups", st.backupsPath()}};
  if (!cfg.BackupCopyFolder.empty()) out.push_back({"Copies", cfg.BackupCopyFolder});
  return out;
}

// How a clinic is named to the administrator: by its name, else by its id.
std::string clinicLabel(const std::string& id, const std::string& name) {
  return escapeControls(name.empty() ? "clinic " + id : name);
}

// The backup's clinic on its line of the listing, marked when it isn't this computer's.
std::string clinicColumn(const std::string& backupPath, const Config& cfg) {
  const auto noted = store::clinicOf(backupPath);
  if (!noted) return "";
  const std::string label = clinicLabel(noted->id, noted->name);
  const std::string ours = cfg.recordsClinicID();
  if (!ours.empty() && noted->id != ours) return label + " (another clinic's records)";
  return label;
}

void list(Writer& out, const std::vector<source>& from, const Config& cfg) {
  bool any = false;
  for (const auto& s : from) {
    const auto found = store::listBackups(s.folder);
    if (found.empty()) {
      write(out, fmt::format("{} in {}: none\n", s.label, escapeControls(s.folder)));
      continue;
    }
    any = true;
    write(out, fmt::format("{} in {}, newest first:\n", s.label, escapeControls(s.folder)));
    for (const auto& b : found) {
      const std::string path = platform::pathText(platform::u8Path(s.folder) / platform::u8Path(b.Name));
      const std::string line = fmt::format("  {}  {:<22}{:<11}{}", b.Name, page::backupTime(b.at),
                                           page::humanBytes(b.Bytes), clinicColumn(path, cfg));
      write(out, line.substr(0, line.find_last_not_of(' ') + 1) + "\n");
    }
  }
  if (any) write(out, "\nTo bring one back: velnor-server restore records-YYYY-MM-DD.db\n");
}

// "Mon 4 Jan 02:10:07", a moment of the continuous copy in local time.
std::string momentText(std::chrono::system_clock::time_point t) {
  static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto lt = platform::toLocal(t);
  return fmt::format("{} {} {} {:02}:{:02}:{:02}", days[lt.weekday % 7], lt.day, months[(lt.month + 11) % 12], lt.hour,
                     lt.minute, lt.second);
}

// "any moment from A to B", or "..., or from C to D" when the copy has gaps.
std::string spansText(const std::vector<store::restoreSpan>& spans) {
  std::string out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    out += fmt::format("{}from {} to {}", i == 0 ? "any moment " : ", or ",
                       momentText(store::fromMicros(spans[i].fromUs)), momentText(store::fromMicros(spans[i].toUs)));
  }
  return out;
}

}  // namespace

std::string continuousSpan(const std::string& folder) {
  const auto spans = store::restoreSpans(store::listGenerations(folder));
  return spans.empty() ? std::string() : spansText(spans);
}

namespace {

void listContinuous(Writer& out, const Config& cfg) {
  if (cfg.BackupCopyFolder.empty()) return;
  const auto spans = store::restoreSpans(store::listGenerations(cfg.BackupCopyFolder));
  const std::string folder = escapeControls(cfg.BackupCopyFolder);
  if (spans.empty()) {
    write(out, fmt::format("\nThe continuous copy in {} has nothing to restore yet.\n", folder));
    return;
  }
  write(out, fmt::format("\nThe continuous copy in {} can restore {}.\n", folder, spansText(spans)));
  write(out, "To bring the records back as they were at a moment: velnor-server restore --at \"YYYY-MM-DD HH:MM:SS\"\n");
}

// The backup of that name, from the first folder that has it.
std::optional<store::backupInfo> find(const std::vector<source>& from, const std::string& name, std::string& path) {
  for (const auto& s : from) {
    for (const auto& b : store::listBackups(s.folder)) {
      // The typed name has to equal a listed one before it is joined to a folder, and path is
      // written only on such a match.
      if (b.Name != name) continue;
      path = platform::pathText(platform::u8Path(s.folder) / platform::u8Path(name));
      return b;
    }
  }
  return std::nullopt;
}

// Whether `target` may hold the copies: it must exist (a folder that isn't there may be a drive
// not plugged in, or a mistyped path), unless `create` asks for it to be made, and it must be
// neither the data folder nor its backups folder, however spelled: a copy there is no second copy,
// and restore would list each backup twice.
Error acceptCopyFolder(const std::string& dataDir, const std::string& target, bool create) {
  const std::string shown = escapeControls(target);
  std::error_code ec;
  const auto p = platform::u8Path(target);
  bool made = false;
  if (!std::filesystem::exists(p, ec)) {
    if (!create) return errorf("{} doesn't exist: is its drive or share connected?", shown);
    if (auto err = platform::makeDirs(target)) return wrap(err, "The folder {} can't be made", shown);
    made = true;
  }
  if (!std::filesystem::is_directory(p, ec)) return errorf("{} isn't a folder.", shown);
  const store::Store st(dataDir, 20000, [] { return store::Clock::now(); });
  std::string refusal;
  if (platform::samePath(target, dataDir)) {
    refusal = fmt::format("{} is the data folder itself: a copy there is no second copy. Choose a folder on "
                          "another drive or a share.", shown);
  } else if (platform::samePath(target, st.backupsPath())) {
    refusal = fmt::format("{} is the backups folder itself: a copy there is no second copy. Choose a folder on "
                          "another drive or a share.", shown);
  }
  if (refusal.empty()) return {};
  if (made) std::filesystem::remove(p, ec);  // only what was made just now, and only while empty
  return Error(refusal);
}

// One line in the server's log, as the server would write it: the lock keeps the server away.
void logLine(const std::string& dataDir, const std::string& message) {
  auto file = rotatingFile::openLog(logFilePath(dataDir), platform::openAppend);
  if (!file) return;  // the console says it too
  Logger(file->get(), platform::toLocal).line(message);
  (void)(*file)->Close();
}

Error putInPlace(Writer& out, store::Store& st, const std::string& dataDir, const Config& cfg,
                 const std::string& from, const std::string& what);

Error restore(const promptReader& readLine, Writer& out, const std::string& dataDir, int port, const Config& cfg,
              const std::string& name) {
  store::Store st(dataDir, 20000, [] { return store::Clock::now(); });
  const auto from = sources(st, cfg);
  std::string backupPath;
  const auto backup = find(from, name, backupPath);
  if (!backup) {
    std::string where = escapeControls(st.backupsPath());
    if (from.size() > 1) where += " or " + escapeControls(from[1].folder);
    return errorf("There is no backup {} in {}. Run velnor-server restore to list them.", name, where);
  }

  // The lock answers for a server on any port; the page for one that takes no lock.
  auto lock = lockOut(dataDir, port, "restore",
                     fmt::format("Velnor Server is running on this data folder. Stop it first ({}), then restore "
                                 "again.",
                                 howToStop()));
  if (!lock) return lock.error();

  if (auto bad = store::checkCopy(backupPath)) {
    return errorf("The backup {} can't be used: {}.", name, bad.text());
  }
  auto answer = readLine(fmt::format("Replace the clinic's records with the backup of {}? The records now in use "
                                     "are kept in previous/. [y/N] ",
                                     page::backupTime(backup->at)));
  if (!answer || !lowerASCII(*answer).starts_with("y")) return Error("Not restored.");
  // After a link to another clinic the backups may still hold the earlier clinic's records.
  const auto noted = store::clinicOf(backupPath);
  if (const std::string ours = cfg.recordsClinicID(); noted && !ours.empty() && noted->id != ours) {
    auto again = readLine(fmt::format("This backup holds the records of another clinic ({}), not of {}. Bring that "
                                      "clinic's records back on this computer all the same? [y/N] ",
                                      clinicLabel(noted->id, noted->name),
                                      clinicLabel(ours, cfg.recordsClinicName())));
    if (!again || !lowerASCII(*again).starts_with("y")) return Error("Not restored.");
  }

  return putInPlace(out, st, dataDir, cfg, backupPath, name);
}

// The records in use set aside into `previous`, the copy at `from` put in their place; `what`
// names it in the log and on the console.
Error putInPlace(Writer& out, store::Store& st, const std::string& dataDir, const Config& cfg,
                 const std::string& from, const std::string& what) {
  // What an earlier restore or link cut short left pending is settled first, as a start would.
  if (auto settled = st.settleMoves(cfg.DBClinicID); !settled) {
    return wrap(settled.error(), "The records couldn't be set aside");
  }
  std::error_code ec;
  if (std::filesystem::exists(platform::u8Path(st.path() + "-journal"), ec)) {
    return errorf("{}-journal is left from an interrupted change: start the server once and stop it, then restore "
                  "again.", st.path());
  }
  std::string aside;
  if (st.exists()) {
    auto moved = st.moveAside(cfg.DBClinicID, true);
    if (!moved) return wrap(moved.error(), "The records couldn't be set aside");
    aside = std::move(moved).value();
  }
  if (auto err = st.placeCopy(from)) {
    (void)st.settleMoves(cfg.DBClinicID);  // the records set aside go back; a start would do it too
    return wrap(err, "The backup couldn't be put in place; the records are as they were");
  }
  auto settled = st.settleMoves(cfg.DBClinicID);
  crashPoint("restore-settled");
  st.clearDamage();  // what was found damaged is in previous/ now
  if (aside.empty()) {
    logLine(dataDir, fmt::format("records restored from {}; there were no records before it", what));
    write(out, fmt::format("\nRecords restored from {}. There were no records before it.\n", what));
  } else {
    logLine(dataDir, fmt::format("records restored from {}; the records before it are in {}", what, aside));
    write(out, fmt::format("\nRecords restored from {}. The records before it are in {}.\n", what, aside));
  }
  if (!settled) {
    write(out, fmt::format("Their move isn't finished ({}); the server finishes it when it starts.\n",
                           settled.error().text()));
  }
  return {};
}

}  // namespace

int restoreCommand(const promptReader& readLine, Writer& out, Writer& err, const std::string& dataDir, int port,
                   const std::string& name) {
  if (!name.empty() && !store::isBackupName(name)) {
    write(err, fmt::format("{} isn't a backup's name: they are named records-YYYY-MM-DD.db (velnor-server restore "
                           "lists them).\n", quote(name)));
    return 2;
  }
  auto cfg = configToChange(dataDir);
  Error failure = cfg.error();
  if (!failure && name.empty()) {
    const store::Store st(dataDir, 20000, [] { return store::Clock::now(); });
    list(out, sources(st, *cfg), *cfg);
    listContinuous(out, *cfg);
    return 0;
  }
  if (!failure) failure = restore(readLine, out, dataDir, port, *cfg, name);
  if (failure) {
    write(err, failure.text() + "\n");
    return 1;
  }
  return 0;
}

std::optional<std::chrono::system_clock::time_point> parseMoment(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS, local time.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  LocalTime lt{};
  lt.year = num(0, 4);
  lt.month = num(5, 2);
  lt.day = num(8, 2);
  lt.hour = num(11, 2);
  lt.minute = num(14, 2);
  lt.second = num(17, 2);
  if (lt.year < 1970 || lt.month < 1 || lt.month > 12 || lt.day < 1 || lt.day > 31 || lt.hour < 0 || lt.hour > 23 ||
      lt.minute < 0 || lt.minute > 59 || lt.second < 0 || lt.second > 59) {
    return std::nullopt;
  }
  const auto t = platform::fromLocal(lt);
  const auto back = platform::toLocal(t);
  if (back.day != lt.day || back.month != lt.month) return std::nullopt;  // 31 Feb and the like
  return t;
}

namespace {

Error restoreAt(const promptReader& readLine, Writer& out, const std::string& dataDir, int port, const Config& cfg,
                std::chrono::system_clock::time_point at, const std::string& asked) {
  if (cfg.BackupCopyFolder.empty()) {
    return Error("There is no continuous copy to restore a moment from: none is set up (velnor-server backup-copy "
                 "FOLDER sets one).");
  }
  const std::string folder = escapeControls(cfg.BackupCopyFolder);
  const auto gens = store::listGenerations(cfg.BackupCopyFolder);
  const auto spans = store::restoreSpans(gens);
  if (spans.empty()) return errorf("The continuous copy in {} has nothing to restore yet.", folder);
  const store::generationInfo* g = store::generationFor(gens, store::toMicros(at));
  if (!g) {
    return errorf("The continuous copy in {} doesn't reach {}: it can restore {}.", folder, asked, spansText(spans));
  }
  auto lock = lockOut(dataDir, port, "restore",
                     fmt::format("Velnor Server is running on this data folder. Stop it first ({}), then restore "
                                 "again.",
                                 howToStop()));
  if (!lock) return lock.error();

  store::Store st(dataDir, 20000, [] { return store::Clock::now(); });
  const std::string rebuiltPath = st.path() + ".rebuilt";
  auto made = store::rebuild(*g, store::rebuildTarget{store::toMicros(at), std::nullopt}, rebuiltPath);
  if (!made) return wrap(made.error(), "The records of {} can't be rebuilt", asked);
  crashPoint("restore-rebuilt");
  auto removeRebuilt = [&] {
    std::error_code ec;
    std::filesystem::remove(platform::u8Path(rebuiltPath), ec);
  };
  if (auto bad = store::checkCopy(rebuiltPath)) {
    removeRebuilt();
    return errorf("The records rebuilt for {} can't be used: {}.", asked, bad.text());
  }
  const std::string when = momentText(store::fromMicros(made->us));
  auto answer = readLine(fmt::format("Replace the clinic's records with the records as they were at {} (the last "
                                     "change before it was at {})? The records now in use are kept in previous/. "
                                     "[y/N] ",
                                     asked, when));
  if (!answer || !lowerASCII(*answer).starts_with("y")) {
    removeRebuilt();
    return Error("Not restored.");
  }
  // Each segment says whose records it holds: after a link to another clinic the copy folder may
  // still hold the earlier clinic's.
  if (const std::string theirs = g->clinic(), ours = cfg.recordsClinicID();
      !theirs.empty() && !ours.empty() && theirs != ours) {
    auto again = readLine(fmt::format("These are the records of another clinic ({}), not of {}. Bring that clinic's "
                                      "records back on this computer all the same? [y/N] ",
                                      clinicLabel(theirs, ""), clinicLabel(ours, cfg.recordsClinicName())));
    if (!again || !lowerASCII(*again).starts_with("y")) {
      removeRebuilt();
      return Error("Not restored.");
    }
  }
  Error err = putInPlace(out, st, dataDir, cfg, rebuiltPath,
                         fmt::format("the continuous copy in {} as of {}", folder, when));
  removeRebuilt();
  return err;
}

}  // namespace

int restoreAtCommand(const promptReader& readLine, Writer& out, Writer& err, const std::string& dataDir, int port,
                     const std::string& moment) {
  const auto at = parseMoment(moment);
  if (!at) {
    write(err, fmt::format("{} isn't a moment: give it as \"YYYY-MM-DD HH:MM:SS\", in this computer's time.\n",
                           quote(moment)));
    return 2;
  }
  auto cfg = configToChange(dataDir);
  Error failure = cfg.error();
  if (!failure) failure = restoreAt(readLine, out, dataDir, port, *cfg, *at, moment);
  if (failure) {
    write(err, failure.text() + "\n");
    return 1;
  }
  return 0;
}

int backupCommand(Writer& out, Writer& err, const std::string& dataDir, int port) {
  auto cfg = configToChange(dataDir);
  if (!cfg) {
    write(err, cfg.error().text() + "\n");
    return 1;
  }
  auto lock = lockOut(dataDir, port, "backup",
                     fmt::format("Velnor Server is running on this data folder, and makes its backups itself. To "
                                 "make one now, stop it first ({}), then run velnor-server backup again.",
                                 howToStop()));
  if (!lock) {
    write(err, lock.error().text() + "\n");
    return 1;
  }
  store::Store st(dataDir, 20000, [] { return store::Clock::now(); });
  st.setCopyFolder([folder = cfg->BackupCopyFolder] { return folder; });
  st.setClinic([c = *cfg] { return store::clinicNote{c.recordsClinicID(), c.recordsClinicName()}; });
  auto made = st.backup();
  if (!made) {
    logLine(dataDir, fmt::format("backup failed: {}", made.error().text()));
    write(err, fmt::format("The backup failed: {}.\n", made.error().text()));
    return 1;
  }
  logLine(dataDir, fmt::format("backup {} made ({} bytes)", made->Name, made->Bytes));
  write(out, fmt::format("Backup {} made ({}) in {}.\n", made->Name, page::humanBytes(made->Bytes),
                         escapeControls(st.backupsPath())));
  const auto [folder, copyErr] = st.copyBackup(*made);
  if (folder.empty()) {
    write(out, "No copy folder is set, so the backups are on this computer's disk only: velnor-server backup-copy "
               "FOLDER sets one on another drive or a share.\n");
    return 0;
  }
  if (copyErr) {
    logLine(dataDir, fmt::format("backup copy to {} failed: {}", folder, copyErr.text()));
    write(err, fmt::format("The copy to {} failed: {}.\n", escapeControls(folder), copyErr.text()));
    return 1;
  }
  logLine(dataDir, fmt::format("backup {} copied to {}", made->Name, folder));
  write(out, fmt::format("Copied to {} too.\n", escapeControls(folder)));
  return 0;
}

int backupCopyCommand(Writer& out, Writer& err, const std::string& dataDir, const std::string& folder, bool off,
                      bool create) {
  if (off == !folder.empty()) {
    write(err, "Give the folder to copy backups to, or --off: velnor-server backup-copy FOLDER\n");
    return 2;
  }
  std::string target;
  if (!off) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(platform::u8Path(folder), ec);
    target = platform::pathText(ec ? platform::u8Path(folder) : abs.lexically_normal());
    // "F/" is F: the name without its trailing separator is what is saved and shown.
    while (target.size() > 1 && (target.back() == '/' || target.back() == '\\') &&
           platform::u8Path(target).has_relative_path()) {
      target.pop_back();
    }
  }
  auto cfg = configToChange(dataDir);
  Error failure = cfg.error();
  if (!failure && !off) failure = acceptCopyFolder(dataDir, target, create);
  if (!failure) {
    cfg->BackupCopyFolder = target;
    failure = saveConfig(dataDir, *cfg);
    if (failure) failure = wrap(failure, "The setting couldn't be saved");
  }
  if (failure) {
    write(err, failure.text() + "\n");
    return 1;
  }
  if (off) {
    write(out, "Backups are no longer copied to another folder.\n");
  } else {
    write(out, fmt::format("Each backup is now copied to {} as well; the newest 14 are kept there.\n",
                           escapeControls(target)));
  }
  return 0;
}

}  // namespace velnor::cli
