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
#include "store/store.h"

namespace velnor::cli {

namespace {

// How to stop the server names what applies: a service only where there is a service manager.
std::string runningText() {
  return platform::canInstall()
             ? "Velnor Server is running on this data folder. Stop it first (the service: net stop VelnorServer; a "
               "server run in the foreground: press Ctrl+C in its window), then restore again."
             : "Velnor Server is running on this data folder. Stop it first (press Ctrl+C where velnor-server run "
               "runs, or send that process SIGTERM), then restore again.";
}

void write(Writer& w, const std::string& s) { (void)w.Write(s); }

// The folders a backup may be restored from: the data folder's own backups, then the copies.
struct source {
  std::string label;   // "Backups" or "Copies"
  std::string folder;
};

std::vector<source> sources(const store::Store& st, const Config& cfg) {
  std::vector<source> out{{"Backups", st.backupsPath()}};
  if (!cfg.BackupCopyFolder.empty()) out.push_back({"Copies", cfg.BackupCopyFolder});
  return out;
}

void list(Writer& out, const std::vector<source>& from) {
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
      write(out, fmt::format("  {}  {:<22}{}\n", b.Name, page::backupTime(b.at), page::humanBytes(b.Bytes)));
    }
  }
  if (any) write(out, "\nTo bring one back: velnor-server restore records-YYYY-MM-DD.db\n");
}

// The backup of that name, from the first folder that has it.
std::optional<store::backupInfo> find(const std::vector<source>& from, const std::string& name, std::string& path) {
  for (const auto& s : from) {
    for (const auto& b : store::listBackups(s.folder)) {
      if (b.Name != name) continue;
      path = platform::pathText(platform::u8Path(s.folder) / platform::u8Path(name));
      return b;
    }
  }
  return std::nullopt;
}

// One line in the server's log, as the server would write it: the lock keeps the server away.
void logLine(const std::string& dataDir, const std::string& message) {
  auto file = rotatingFile::openLog(logFilePath(dataDir), platform::openAppend);
  if (!file) return;  // the console says it too
  Logger(file->get(), platform::toLocal).line(message);
  (void)(*file)->Close();
}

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
  auto lock = platform::FolderLock::take(dataDir, fmt::format("{} restore", kVersion));
  if (errorAs<platform::lockHeld>(lock.error())) return Error(runningText());
  if (!lock) return wrap(lock.error(), "The data folder {} can't be locked", dataDir);
  {
    net::IoRuntime io(1);
    if (auto other = page::fetchStatus(io, port); other && platform::samePath(other->DataDir, dataDir)) {
      return Error(runningText());
    }
  }

  if (auto bad = store::checkCopy(backupPath)) {
    return errorf("The backup {} can't be used: {}.", name, bad.text());
  }
  auto answer = readLine(fmt::format("Replace the clinic's records with the backup of {}? The records now in use "
                                     "are kept in previous/. [y/N] ",
                                     page::backupTime(backup->at)));
  if (!answer || !lowerASCII(*answer).starts_with("y")) return Error("Not restored.");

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
  if (auto err = st.placeCopy(backupPath)) {
    (void)st.settleMoves(cfg.DBClinicID);  // the records set aside go back; a start would do it too
    return wrap(err, "The backup couldn't be put in place; the records are as they were");
  }
  auto settled = st.settleMoves(cfg.DBClinicID);
  crashPoint("restore-settled");
  if (aside.empty()) {
    logLine(dataDir, fmt::format("records restored from {}; there were no records before it", name));
    write(out, fmt::format("\nRecords restored from {}. There were no records before it.\n", name));
  } else {
    logLine(dataDir, fmt::format("records restored from {}; the records before it are in {}", name, aside));
    write(out, fmt::format("\nRecords restored from {}. The records before it are in {}.\n", name, aside));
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
    list(out, sources(st, *cfg));
    return 0;
  }
  if (!failure) failure = restore(readLine, out, dataDir, port, *cfg, name);
  if (failure) {
    write(err, failure.text() + "\n");
    return 1;
  }
  return 0;
}

int backupCopyCommand(Writer& out, Writer& err, const std::string& dataDir, const std::string& folder, bool off) {
  if (off == !folder.empty()) {
    write(err, "Give the folder to copy backups to, or --off: velnor-server backup-copy FOLDER\n");
    return 2;
  }
  std::string target;
  if (!off) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(platform::u8Path(folder), ec);
    target = platform::pathText(ec ? platform::u8Path(folder) : abs.lexically_normal());
  }
  auto cfg = configToChange(dataDir);
  Error failure = cfg.error();
  // Made now, while the drive is surely there; a copy never makes it again later.
  if (!failure && !off) {
    if (auto made = platform::makeDirs(target)) failure = wrap(made, "The folder {} can't be made", escapeControls(target));
  }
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
