// Backups: dated, compacted copies made with VACUUM INTO under a ".part" name and renamed into
// place only when whole, so a file with a final backup name is always a usable database. The
// ".part" is a file made for the copy, never one found or planted under that name.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <boost/json/object.hpp>

#include "base/crashpoint.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "store/folderjob.h"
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

std::string noteText(const clinicNote& c) {
  return json::write(boost::json::object{{"clinic_id", c.id}, {"clinic_name", c.name}});
}

std::string readText(const std::string& path) {
  std::ifstream in(platform::u8Path(path), std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Removes the clinic's note of the backup at `backup`; the removal synced when there was one, so
// that no power cut brings it back beside the backup that replaces this one.
Error removeNote(const std::string& backup, const std::string& folder) {
  std::error_code ec;
  if (!fs::remove(platform::u8Path(backup + std::string(kClinicNoteSuffix)), ec)) return {};
  return platform::syncFolder(folder);
}

std::string partNoteOf(const std::string& part) { return part + std::string(kClinicNoteSuffix); }

// Puts the checked file `part` in place as `final` with its clinic's note `noteText` (empty for
// none), so that a crash at
// any step leaves the backup before with its note or this one with its own: the note is written
// whole beside the ".part" first, then the ".part" takes the name, then its note takes the note's
// name (clinicOf reads the ".part"'s note in between, and settleNotes finishes it after a crash).
// A note that can't be written leaves the backup counted with its clinic unknown. On failure the
// note beside the ".part" is gone before the caller removes the ".part".
Error placeWithNote(const std::string& part, const std::string& final, const std::string& folder,
                    const std::string& noteText, std::string_view placedStep) {
  const std::string partNote = partNoteOf(part);
  const std::string note = final + std::string(kClinicNoteSuffix);
  const bool noted = !noteText.empty() && !platform::writeFileAtomic(partNote, noteText);
  if (!noted) {
    if (Error err = removeNote(final, folder)) return err;  // the backup before's, not this one's
  }
  if (Error err = platform::replaceFile(part, final)) {
    platform::removeName(partNote);
    return err;
  }
  crashPoint(placedStep);
  if (noted) {
    if (platform::replaceFile(partNote, note)) {
      // The note before stays beside this backup unless it goes: unknown is better than wrong.
      platform::removeName(partNote);
      std::error_code ec;
      fs::remove(platform::u8Path(note), ec);
    }
  }
  return platform::syncFolder(folder);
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

void settleNotes(const std::string& folder) {
  const std::string suffix(kClinicNoteSuffix);
  std::vector<std::string> found;  // backups whose ".part" has a note
  std::vector<std::string> unfinished;
  std::error_code ec;
  for (fs::directory_iterator it(platform::u8Path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = platform::pathText(it->path().filename());
    // What a note's writeFileAtomic cut short left, of the backup's note or of its ".part"'s.
    if (name.ends_with(suffix + ".new")) {
      name.resize(name.size() - suffix.size() - 4);
      if (name.ends_with(".part")) name.resize(name.size() - 5);
      if (isBackupName(name)) unfinished.push_back(platform::pathText(it->path()));
      continue;
    }
    if (!name.ends_with(".part" + suffix)) continue;
    name.resize(name.size() - suffix.size() - 5);
    if (isBackupName(name)) found.push_back(platform::pathText(platform::u8Path(folder) / name));
  }
  for (const auto& path : unfinished) platform::removeName(path);
  bool moved = false;
  for (const auto& backup : found) {
    const std::string partNote = partNoteOf(backup + ".part");
    const bool placed =
        !fs::exists(platform::u8Path(backup + ".part"), ec) && fs::exists(platform::u8Path(backup), ec);
    if (placed && !platform::replaceFile(partNote, backup + suffix)) {
      moved = true;
      continue;
    }
    // The note before stays beside a placed backup unless it goes: unknown is better than wrong.
    if (placed) platform::removeName(backup + suffix);
    platform::removeName(partNote);
  }
  if (moved) (void)platform::syncFolder(folder);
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

namespace {

// Runs the check on `c`: no error when it answers "ok", else its first findings.
Error runCheck(sqlite::Conn& c, bool quick) {
  auto st = c.Prepare(quick ? "PRAGMA quick_check" : "PRAGMA integrity_check");
  if (!st) return st.error();
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return Error("the check gave no answer");
  if (st->Text(0) != "ok") return errorf("{}", checkFindings(*st, st->Text(0)));
  return {};
}

}  // namespace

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
    err = stop && stop->fired() ? cutShort() : runCheck(*c.value(), quick);
  }
  (void)c.value()->Close();  // read only: nothing is lost
  if (err && stop && stop->fired()) return cutShort();
  if (err) return wrap(err, "the copy failed its check");
  return {};
}

Error Store::checkRecords() const {
  auto c = open();
  if (!c) return c.error();
  Error err = runCheck(*c.value(), true);
  (void)c.value()->Close();  // the check writes nothing
  return err;
}

std::optional<clinicNote> clinicOf(const std::string& backupPath) {
  // A note beside the ".part" is the note of what took the backup's name once the ".part" is gone
  // (a crash came between the backup's rename and its note's); while the ".part" is there, the
  // backup under the name is still the one before.
  std::error_code ec;
  const std::string ofPart = backupPath + ".part" + std::string(kClinicNoteSuffix);
  const bool moved =
      fs::exists(platform::u8Path(ofPart), ec) && !fs::exists(platform::u8Path(backupPath + ".part"), ec);
  const std::string text = readText(moved ? ofPart : backupPath + std::string(kClinicNoteSuffix));
  auto parsed = json::parse(text);
  if (text.empty() || !parsed || !parsed->is_object()) return std::nullopt;
  clinicNote c;
  if (json::readString(parsed->get_object(), "clinic_id", c.id) || c.id.empty()) return std::nullopt;
  (void)json::readString(parsed->get_object(), "clinic_name", c.name);
  return c;
}

void Store::setClinic(std::function<clinicNote()> clinic) { clinic_ = std::move(clinic); }

std::vector<backupInfo> Store::backups() const { return listBackups(backupsPath()); }

Result<backupInfo> Store::doBackup() {
  std::optional<std::optional<recordsDamage>> found;  // set when records.db was checked
  const clinicNote clinic = clinic_ ? clinic_() : clinicNote{};  // before mu: it takes the setting's lock
  auto made = makeBackup(found, clinic);
  if (!found && made) {
    // Damage found before is said until a check finds records.db sound again.
    bool known = false;
    {
      std::lock_guard lk(errMu);
      known = damage_.has_value();
    }
    if (known) {
      const Error err = checkRecords();
      const auto* code = errorAs<sqlite::Err>(err);
      if (!err) {
        found.emplace();
      } else if (!code || code->corrupt()) {
        found.emplace(recordsDamage{err.text(), now_()});
      }
    }
  }
  if (found) {
    {
      std::lock_guard lk(errMu);
      damage_ = *found;
    }
    (void)saveOutcomes();
  }
  return made;
}

// When the copy of the records reads back damaged, the records themselves may be: they are checked
// too (quick_check), and what is said tells the two cases apart. `found` gets what that check found.
Error Store::damagedCopy(const Error& err, std::optional<std::optional<recordsDamage>>& found) const {
  const Error records = checkRecords();
  const auto* code = errorAs<sqlite::Err>(records);
  if (records && (!code || code->corrupt())) {
    found.emplace(recordsDamage{records.text(), now_()});
    return errorf("records.db is damaged (its check found: {}); the backup made from it was removed", records.text());
  }
  if (records) return err;  // records.db couldn't be checked at all: what the backup met is what is known
  found.emplace();
  std::string what = err.text();
  constexpr std::string_view prefix = "the copy failed its check: ";
  if (what.starts_with(prefix)) what.erase(0, prefix.size());
  return errorf("the backup was damaged as it was written, and removed; the records themselves are fine (its check "
                "found: {})",
                what);
}

Result<backupInfo> Store::makeBackup(std::optional<std::optional<recordsDamage>>& found, const clinicNote& clinic) {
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
  // journal found beside it would be played into it. A note of a ".part" that took the name is
  // settled before a new ".part" is there to make it look unplaced.
  {
    std::lock_guard src(sources_->mu);  // a copy may be reading a note there
    settleNotes(backupsPath());
  }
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
  if (const auto* code = errorAs<sqlite::Err>(err); code && code->corrupt()) err = damagedCopy(err, found);
  if (!err && !own->isAt(part)) err = errorf("{} was replaced while the backup was written", part);
  if (!err) {
    // A copy counts only once it reads back whole: a failing disk or a bad sector shows here, not
    // on the day it is needed.
    corruptForTests(part);
    if (Error bad = checkCopy(part, stop_.get())) err = stop_ && stop_->fired() ? bad : damagedCopy(bad, found);
  }
  if (err) {
    removeLeftovers();
    return err;
  }

  {
    // A copy reading the day's file a piece at a time learns from its count that it was replaced.
    std::lock_guard src(sources_->mu);
    ++sources_->changes[platform::pathText(final.filename())];
    if (Error moved = placeWithNote(part, platform::pathText(final), backupsPath(),
                                    clinic.id.empty() ? std::string() : noteText(clinic), "backup-placed")) {
      removeLeftovers();
      return moved;
    }
  }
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
    std::lock_guard src(sources_->mu);
    ++sources_->changes[list[i].Name];
    const fs::path gone = platform::u8Path(backupsPath()) / list[i].Name;
    fs::remove(gone, ec);  // tried again at the next backup
    fs::remove(platform::u8Path(platform::pathText(gone) + std::string(kClinicNoteSuffix)), ec);
  }
}

void Store::setCopyFolder(std::function<std::string()> folder) { copyFolder_ = std::move(folder); }

void Store::setCopyLimits(copyLimits limits) { copyLimits_ = limits; }


namespace {

// Tests give the copy folder's volume only VELNOR_TEST_COPY_ROOM bytes, as a full share would;
// VELNOR_TEST_COPY_BLOCK names a pipe whose reading blocks the first write until the test lets it
// go, as a share that hangs blocks a write in the system.
Error copySeamsForTests(std::uint64_t written) {
  if (const char* pipe = std::getenv("VELNOR_TEST_COPY_BLOCK"); pipe && *pipe && written <= (1u << 20)) {
    std::ifstream in(platform::u8Path(pipe), std::ios::binary);
    char ch = 0;
    (void)in.read(&ch, 1);
  }
  const char* room = std::getenv("VELNOR_TEST_COPY_ROOM");
  if (!room || !*room || written <= std::strtoull(room, nullptr, 10)) return {};
  const auto full = std::make_error_code(std::errc::no_space_on_device);
  return Error::of(full, full.message());
}

constexpr const char* kStoppedBeforeCopy = "the server stopped before the copy was done; the next backup copies again";

}  // namespace

void Store::setBeforeCopyWrite(std::function<Error(std::uint64_t)> hook) { beforeCopyWrite_ = std::move(hook); }

std::function<Error(std::uint64_t)> Store::copyWriteSeam() const {
  return beforeCopyWrite_ ? beforeCopyWrite_ : std::function<Error(std::uint64_t)>(copySeamsForTests);
}

namespace {

// Copies the backup `from` into `to` through "<to>.part", made new, synced and renamed, the
// folder's entry synced too, and keeps the newest 14 there. The backup is read a piece at a time
// under the guard's lock and closed between pieces, so that a backup of the same day can replace
// it meanwhile (which ends this copy: the bytes would be of two files). On failure the ".part" is
// gone and `to` is as it was.
template <class Job, class Guard>
Error copyPieces(Job& job, Guard& sources, std::uint64_t changes, const std::string& from, const std::string& to,
                 const std::string& folder, const std::function<Error(std::uint64_t)>& before) {
  std::error_code ec;
  if (!fs::is_directory(platform::u8Path(folder), ec)) {
    return Error("the folder isn't there (is its drive or share connected?)");
  }
  // A copy cut short by a crash may have left its note beside its ".part" (settled first, while
  // that ".part" still tells) and the ".part" itself (made new below).
  settleNotes(folder);
  const std::string part = to + ".part";
  auto own = platform::OwnFile::create(part);
  if (!own) return own.error();
  std::string note;  // the backup's clinic, read with its first piece
  Error err = copyInPieces(
      job, sources.mu, from, *own,
      [&](std::uint64_t at) -> Error {
        if (sources.changes[platform::pathText(platform::u8Path(from).filename())] != changes) {
          return Error("a newer backup replaced it while it was copied");
        }
        if (at == 0) note = readText(from + std::string(kClinicNoteSuffix));
        return {};
      },
      [&](std::string&, std::uint64_t at, std::size_t n) { return before ? before(at + n) : Error(); });
  // An abandoned copy flushes nothing more to a share that may hang: it only goes.
  if (!err && job.givenUp()) err = Error("abandoned");
  if (!err) err = own->sync();
  own->close();
  if (!err && !own->isAt(part)) err = errorf("{} was replaced while it was written", part);
  if (!err && job.givenUp()) err = Error("abandoned");
  if (!err) err = placeWithNote(part, to, folder, note, "copy-placed");
  if (err) {
    fs::remove(platform::u8Path(part), ec);
    return err;
  }
  const auto there = listBackups(folder);
  for (std::size_t i = kKeep; i < there.size(); ++i) {
    const fs::path gone = platform::u8Path(folder) / there[i].Name;
    fs::remove(gone, ec);  // tried again at the next copy
    fs::remove(platform::u8Path(platform::pathText(gone) + std::string(kClinicNoteSuffix)), ec);
  }
  return {};
}

}  // namespace

void Store::setStop(std::shared_ptr<StopSignal> stop) { stop_ = std::move(stop); }

std::pair<std::string, Error> Store::copyBackup(const backupInfo& made) {
  StopSignal* stop = stop_.get();
  const std::string folder = copyFolder_ ? copyFolder_() : std::string();
  Error err;
  if (!folder.empty()) {
    std::unique_lock one(copyMu);
    if (stop && stop->fired()) {
      // A copy still queued at the stop (or a backup finished after it) begins nothing there: it
      // would be abandoned at once, and could be left writing on a share that hangs as the program ends.
      err = Error(kStoppedBeforeCopy);
    } else if (lastJob_ && !lastJob_->finished()) {
      err = errorf("the copy before this one is still stuck there (is its drive or share answering?)");
    } else {
      std::uint64_t changes = 0;
      {
        std::lock_guard src(sources_->mu);
        changes = sources_->changes[made.Name];
      }
      const std::string from = platform::pathText(platform::u8Path(backupsPath()) / made.Name);
      const std::string to = platform::pathText(platform::u8Path(folder) / made.Name);
      auto before = copyWriteSeam();
      auto job = startFolderJob([sources = sources_, changes, from, to, folder, before](folderJob& j) {
        return copyPieces(j, *sources, changes, from, to, folder, before);
      });
      lastJob_ = job;
      const StopSignal::Id sub = stop ? stop->subscribe([job] { job->poke(); }) : 0;
      err = awaitFolderJob(*job, copyLimits_, [stop]() -> Error {
        if (stop && stop->fired()) return Error(kStoppedBeforeCopy);
        return {};
      });
      if (stop) stop->unsubscribe(sub);
    }
  }
  const auto at = now_();
  {
    std::lock_guard lk(errMu);
    if (folder.empty()) {
      lastCopy_.reset();
    } else {
      lastCopy_ = copyOutcome{folder, err ? std::optional<std::string>(err.text()) : std::nullopt, at, made.Name};
    }
  }
  (void)saveOutcomes();  // the outcome holds in memory even when the disk won't take it
  return {folder, err};
}

void Store::clearDamage() {
  {
    std::lock_guard lk(errMu);
    damage_.reset();
  }
  (void)saveOutcomes();
}

std::optional<Store::recordsDamage> Store::damage() const {
  std::lock_guard lk(errMu);
  return damage_;
}

std::optional<Store::copyOutcome> Store::lastCopy() const {
  std::lock_guard lk(errMu);
  return lastCopy_;
}

// ---- the last outcomes across restarts ----

namespace {

std::string statePath(const std::string& dir) {
  return platform::pathText(platform::u8Path(dir) / platform::u8Path(kBackupStateFile));
}

boost::json::object readState(const std::string& dir) {
  std::ifstream in(platform::u8Path(statePath(dir)), std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->get_object());
}

std::optional<Clock::time_point> timeOf(const boost::json::object& o) {
  std::string at;
  if (json::readString(o, "at", at)) return std::nullopt;
  return parseRFC3339UTC(at);
}

}  // namespace

boost::json::object Store::loadState() const {
  std::lock_guard lk(stateMu);
  return readState(dir_);
}

Error Store::saveState(std::string_view member, const boost::json::value& value) {
  std::lock_guard lk(stateMu);
  auto o = readState(dir_);
  if (value.is_null()) {
    o.erase(member);
  } else {
    o[member] = value;
  }
  // A reader of the file (the status command) can hold it for a moment on Windows.
  return platform::writeFileAtomic(statePath(dir_), json::write(o), {21, std::chrono::milliseconds(50)});
}

void Store::loadOutcomes() {
  const auto o = readState(dir_);
  std::lock_guard lk(errMu);
  if (const auto* b = json::member(o, "backup"); b && b->is_object()) {
    std::string error;
    (void)json::readString(b->get_object(), "error", error);
    const auto at = timeOf(b->get_object());
    if (!error.empty() && at) {
      backupErr = error;
      backupErrAt = *at;
    }
  }
  if (const auto* r = json::member(o, "records"); r && r->is_object()) {
    std::string findings;
    (void)json::readString(r->get_object(), "damage", findings);
    if (const auto at = timeOf(r->get_object()); at && !findings.empty()) damage_ = recordsDamage{findings, *at};
  }
  if (const auto* c = json::member(o, "copy"); c && c->is_object()) {
    copyOutcome out;
    std::string error;
    (void)json::readString(c->get_object(), "folder", out.folder);
    (void)json::readString(c->get_object(), "error", error);
    (void)json::readString(c->get_object(), "name", out.name);
    const auto at = timeOf(c->get_object());
    if (!out.folder.empty() && at) {
      out.at = *at;
      if (!error.empty()) out.error = error;
      lastCopy_ = std::move(out);
    }
  }
}

Error Store::saveOutcomes() {
  // Under stateMu throughout, so that of two outcomes saved at once the later one is the file's.
  std::lock_guard state(stateMu);
  std::optional<std::string> err;
  Clock::time_point errAt;
  std::optional<copyOutcome> copy;
  std::optional<recordsDamage> damage;
  {
    std::lock_guard lk(errMu);
    err = backupErr;
    errAt = backupErrAt;
    copy = lastCopy_;
    damage = damage_;
  }
  auto o = readState(dir_);
  const auto before = o;
  if (err) {
    o["backup"] = boost::json::object{{"at", rfc3339UTC(errAt)}, {"error", *err}};
  } else {
    o.erase("backup");
  }
  if (damage) {
    o["records"] = boost::json::object{{"at", rfc3339UTC(damage->at)}, {"damage", damage->findings}};
  } else {
    o.erase("records");
  }
  if (copy) {
    o["copy"] = boost::json::object{{"folder", copy->folder},
                                    {"name", copy->name},
                                    {"at", rfc3339UTC(copy->at)},
                                    {"error", copy->error.value_or("")}};
  } else {
    o.erase("copy");
  }
  if (o == before) return {};  // a backup like the last one changes nothing there: no write to flush
  return platform::writeFileAtomic(statePath(dir_), json::write(o), {21, std::chrono::milliseconds(50)});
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
  {
    std::lock_guard lk(errMu);
    if (err) {
      backupErr = err.text();
      backupErrAt = at;
    } else {
      backupErr.reset();
    }
  }
  (void)saveOutcomes();  // the outcome holds in memory even when the disk won't take it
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
