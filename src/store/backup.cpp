// Backups: dated, compacted copies made with VACUUM INTO under a ".part" name and renamed into
// place only when whole, so a file with a final backup name is always a usable database. The
// ".part" is a file made for the copy, never one found or planted under that name.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "store/store.h"

namespace velnor::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeep = 14;

Error fsError(const std::error_code& ec, std::string what) {
  return Error::of(ec, fmt::format("{}: {}", what, ec.message()));
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

std::string backupName(Clock::time_point t) {
  const auto lt = platform::toLocal(t);
  return fmt::format("records-{:04}-{:02}-{:02}.db", lt.year, lt.month, lt.day);
}

Clock::time_point toSystem(fs::file_time_type t) {
  return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(t));
}

Result<backupInfo> infoOf(const fs::path& p) {
  std::error_code ec;
  const auto bytes = fs::file_size(p, ec);
  if (ec) return fsError(ec, "stat " + platform::pathText(p));
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) return fsError(ec, "stat " + platform::pathText(p));
  backupInfo b;
  b.Name = platform::pathText(p.filename());
  b.Bytes = static_cast<std::int64_t>(bytes);
  b.at = toSystem(mtime);
  b.At = rfc3339UTC(b.at);
  return b;
}

// Tests ask, through VELNOR_TEST_CORRUPT_BACKUP, for the copy to be damaged between its writing
// and its check: the type byte of its second page (of the first when it has one page only) is
// turned into one no b-tree page has, which both checks notice.
void corruptForTests(const std::string& part) {
  const char* asked = std::getenv("VELNOR_TEST_CORRUPT_BACKUP");
  if (!asked || !*asked) return;
  std::fstream f(platform::u8Path(part), std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[18] = {};
  if (!f.read(reinterpret_cast<char*>(header), sizeof header)) return;
  std::uint32_t pageSize = (std::uint32_t{header[16]} << 8) | header[17];
  if (pageSize == 1) pageSize = 65536;
  std::error_code ec;
  const auto bytes = fs::file_size(platform::u8Path(part), ec);
  const std::uint64_t at = !ec && bytes >= 2ull * pageSize ? pageSize : 100;
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(0x6b));
}

// The first few findings of a check, bounded: a badly damaged file yields thousands, one row
// each or several lines in one row. The engine's heading line says nothing.
std::string checkFindings(sqlite::Stmt& st, const std::string& first) {
  std::vector<std::string> found;
  auto add = [&](std::string_view text) {
    for (std::size_t at = 0; at <= text.size() && found.size() < 4;) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const auto item = text.substr(at, end - at);
      if (!item.empty() && !item.starts_with("*** in database")) found.emplace_back(item);
      at = end + 1;
    }
  };
  add(first);
  while (found.size() < 4) {
    auto row = st.Step();
    if (!row || !*row) break;
    add(st.Text(0));
  }
  std::string out;
  for (std::size_t i = 0; i < found.size() && i < 3; ++i) out += (i ? "; " : "") + found[i].substr(0, 100);
  if (found.size() > 3) out += "; ...";
  return out;
}

// While it lasts, `stop` firing interrupts what `c` runs. The engine forgets an interrupt that
// comes while nothing runs, so the caller also looks at the signal before each statement.
class InterruptOnStop {
 public:
  InterruptOnStop(StopSignal* stop, sqlite::Conn& c) : stop_(stop) {
    if (stop_) id_ = stop_->subscribe([&c] { c.Interrupt(); });
  }
  ~InterruptOnStop() {
    if (stop_) stop_->unsubscribe(id_);
  }
  InterruptOnStop(const InterruptOnStop&) = delete;
  InterruptOnStop& operator=(const InterruptOnStop&) = delete;

 private:
  StopSignal* stop_;
  StopSignal::Id id_ = 0;
};

Error cutShort() { return Error("cut short: the server is stopping"); }

}  // namespace

// The whole name must be records-DDDD-DD-DD.db with ASCII digits; anything else in the folder is
// someone else's file and is neither listed nor pruned.
bool isBackupName(std::string_view name) {
  constexpr std::string_view shape = "records-0000-00-00.db";
  if (name.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !isDigit(name[i]) : name[i] != shape[i]) return false;
  }
  return true;
}

std::vector<backupInfo> listBackups(const std::string& folder) {
  std::vector<backupInfo> out;
  std::error_code ec;
  fs::directory_iterator it(platform::u8Path(folder), ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (!isBackupName(platform::pathText(entry.path().filename()))) continue;
    auto info = infoOf(entry.path());  // one deleted meanwhile is skipped
    if (info) out.push_back(std::move(info).value());
  }
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) { return a.Name > b.Name; });
  return out;
}

Error checkCopy(const std::string& path, StopSignal* stop) {
  std::error_code ec;
  const auto bytes = fs::file_size(platform::u8Path(path), ec);
  if (ec) return fsError(ec, "stat " + path);
  const bool quick = static_cast<std::int64_t>(bytes) > kQuickCheckAbove;
  auto c = sqlite::Conn::OpenReadOnly(path);
  if (!c) return wrap(c.error(), "the copy can't be opened to be checked");
  Error err;
  {
    InterruptOnStop cut(stop, *c.value());
    auto st = c.value()->Prepare(quick ? "PRAGMA quick_check" : "PRAGMA integrity_check");
    err = st.error();
    if (!err) {
      auto row = st->Step();
      err = row.error();
      if (!err && !*row) err = Error("the check gave no answer");
      if (!err && st->Text(0) != "ok") err = errorf("{}", checkFindings(*st, st->Text(0)));
    }
  }
  (void)c.value()->Close();  // read only: nothing is lost
  if (err && stop && stop->fired()) return cutShort();
  if (err) return wrap(err, "the copy failed its check");
  return {};
}

std::vector<backupInfo> Store::backups() const { return listBackups(backupsPath()); }

Result<backupInfo> Store::doBackup() {
  std::lock_guard lk(mu);
  if (!exists()) return Error("there is no database to back up");
  if (auto err = platform::makeDirs(backupsPath())) return err;

  const fs::path final = platform::u8Path(backupsPath()) / backupName(now_());
  const std::string part = platform::pathText(final) + ".part";
  const std::string journal = part + "-journal";  // the engine's while it writes the copy
  std::error_code ec;
  auto removeLeftovers = [&] {
    for (const auto& p : {part, journal}) fs::remove(platform::u8Path(p), ec);  // names, never what links name
  };
  // What an interrupted backup left, or what someone planted, goes first: the copy is written
  // into a file made here and now (VACUUM INTO takes an empty one), never through a link, and a
  // journal found beside it would be played into it.
  fs::remove(platform::u8Path(journal), ec);
  auto own = platform::OwnFile::create(part);
  if (!own) return own.error();

  auto c = open();
  if (!c) {
    own->close();
    removeLeftovers();
    return c.error();
  }
  const sqlite::Value target[] = {part};
  Error err;
  {
    InterruptOnStop cut(stop_.get(), *c.value());
    err = stop_ && stop_->fired() ? cutShort() : c.value()->Exec("VACUUM INTO ?", target);
    if (err && stop_ && stop_->fired()) err = cutShort();
  }
  (void)c.value()->Close();  // the copy is whole once VACUUM INTO returns: a failed close loses nothing
  own->close();
  if (!err && !own->isAt(part)) err = errorf("{} was replaced while the backup was written", part);
  if (!err) {
    // A copy counts only once it reads back whole: a failing disk or a bad sector shows here, not
    // on the day it is needed.
    corruptForTests(part);
    err = checkCopy(part, stop_.get());
  }
  if (err) {
    removeLeftovers();
    return err;
  }

  if (auto moved = platform::replaceFile(part, platform::pathText(final))) {
    removeLeftovers();
    return moved;
  }
  if (auto synced = platform::syncFolder(backupsPath())) return synced;
  prune();
  return infoOf(final);
}

Result<backupInfo> Store::backup() {
  auto r = doBackup();  // releases mu before errMu is taken
  setBackupError(r.error());
  return r;
}

void Store::prune() const {
  const auto list = backups();
  for (std::size_t i = kKeep; i < list.size(); ++i) {
    std::error_code ec;
    fs::remove(platform::u8Path(backupsPath()) / list[i].Name, ec);  // tried again at the next backup
  }
}

void Store::setCopyFolder(std::function<std::string()> folder) { copyFolder_ = std::move(folder); }

namespace {

// Tests give the copy folder's volume only VELNOR_TEST_COPY_ROOM bytes, as a full share would.
Error roomForTests(std::uint64_t written) {
  const char* room = std::getenv("VELNOR_TEST_COPY_ROOM");
  if (!room || !*room || written <= std::strtoull(room, nullptr, 10)) return {};
  const auto full = std::make_error_code(std::errc::no_space_on_device);
  return Error::of(full, full.message());
}

// Copies `from` into `to` through "<to>.part", made new, synced and renamed; the folder's entry
// synced too. On failure the ".part" is gone and `to` is as it was.
Error copyInto(const std::string& from, const std::string& to, const std::string& folder) {
  const std::string part = to + ".part";
  if (auto err = copyToPart(from, part, roomForTests)) return err;
  if (auto err = platform::replaceFile(part, to)) {
    std::error_code ec;
    fs::remove(platform::u8Path(part), ec);
    return err;
  }
  return platform::syncFolder(folder);
}

}  // namespace

std::pair<std::string, Error> Store::copyBackup(const backupInfo& made) {
  const std::string folder = copyFolder_ ? copyFolder_() : std::string();
  Error err;
  if (!folder.empty()) {
    // Under mu, so no backup of the same day replaces the file while it is read.
    std::lock_guard lk(mu);
    std::error_code ec;
    if (!fs::is_directory(platform::u8Path(folder), ec)) {
      err = Error("the folder isn't there (is its drive or share connected?)");
    } else {
      const std::string to = platform::pathText(platform::u8Path(folder) / made.Name);
      err = copyInto(platform::pathText(platform::u8Path(backupsPath()) / made.Name), to, folder);
      if (!err) {
        const auto there = listBackups(folder);
        for (std::size_t i = kKeep; i < there.size(); ++i) {
          fs::remove(platform::u8Path(folder) / there[i].Name, ec);  // tried again at the next copy
        }
      }
    }
  }
  const auto at = now_();
  std::lock_guard lk(errMu);
  if (folder.empty()) {
    lastCopy_.reset();
  } else {
    lastCopy_ = copyOutcome{folder, err ? std::optional<std::string>(err.text()) : std::nullopt, at};
  }
  return {folder, err};
}

std::optional<Store::copyOutcome> Store::lastCopy() const {
  std::lock_guard lk(errMu);
  return lastCopy_;
}

std::optional<std::string> Store::lastBackupError() const {
  std::lock_guard lk(errMu);
  return backupErr;
}

std::optional<Clock::time_point> Store::lastBackupErrorAt() const {
  std::lock_guard lk(errMu);
  if (!backupErr) return std::nullopt;
  return backupErrAt;
}

void Store::setBackupError(const Error& err) {
  const auto at = now_();
  std::lock_guard lk(errMu);
  if (err) {
    backupErr = err.text();
    backupErrAt = at;
  } else {
    backupErr.reset();
  }
}

bool nightlyDue(Clock::time_point now, int hour, const std::vector<backupInfo>& backups) {
  auto due = platform::toLocal(now);
  due.hour = hour;
  due.minute = 0;
  due.second = 0;
  const auto dueAt = platform::fromLocal(due);
  if (now < dueAt) return false;
  const std::string today = backupName(now);
  for (const auto& b : backups) {
    // Today's file counts only when made at or after the due time; an earlier one is replaced.
    if (b.Name == today && b.at >= dueAt) return false;
  }
  return true;
}

}  // namespace velnor::store
