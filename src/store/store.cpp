#include "store/store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/crashpoint.h"
#include "base/limits.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "store/policy.h"

namespace velnor::store {

namespace fs = std::filesystem;

namespace {

Error fsError(const std::error_code& ec, std::string what) {
  return Error::of(ec, fmt::format("{}: {}", what, ec.message()));
}

// Keeps ASCII letters, digits, '-' and '_' so the id can't steer the file name anywhere else.
std::string sanitiseID(const std::string& id) {
  std::string out;
  for (const char ch : id) {
    if (out.size() == 40) break;
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_';
    if (keep) out.push_back(ch);
  }
  return out.empty() ? std::string("clinic") : out;
}

// A moved-aside database's name in `previous` is its prefix, a stamp of fixed width and ".db";
// while the move is pending, kPending follows.
constexpr std::string_view kPending = ".moving";
constexpr std::string_view kRestoring = ".restoring";
constexpr std::string_view kSuffix = ".db";
constexpr std::size_t kStampWidth = 15;  // YYYYMMDD-hhmmss
std::string asidePrefix(const std::string& sanitisedID) { return "records-" + sanitisedID + "-"; }

bool isPendingOf(std::string_view name, const std::string& sanitisedID) {
  const std::string prefix = asidePrefix(sanitisedID);
  return name.starts_with(prefix) && name.size() == prefix.size() + kStampWidth + kSuffix.size() + kPending.size();
}

std::int64_t sizeOr0(const std::string& p) {
  std::error_code ec;
  const auto n = fs::file_size(platform::u8Path(p), ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// Lets the holder go for as long as a whole-file change lasts.
class letGoWhile {
 public:
  explicit letGoWhile(Store::holder* h) : h_(h) {
    if (h_) h_->letGo();
  }
  ~letGoWhile() {
    if (h_) h_->takeUp();
  }
  letGoWhile(const letGoWhile&) = delete;
  letGoWhile& operator=(const letGoWhile&) = delete;

 private:
  Store::holder* h_;
};

void noteCommit(void* notes, int frames) { static_cast<commitNotes*>(notes)->committed(frames); }

}  // namespace

void commitNotes::committed(int frames) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  {
    std::lock_guard lk(mu_);
    if (notes_.size() >= kMost) {
      std::size_t keep = 0;
      for (std::size_t i = 1; i < notes_.size(); i += 2) notes_[keep++] = notes_[i];
      notes_.resize(keep);
    }
    notes_.push_back(commitNote{static_cast<std::uint32_t>(frames), us});
    latest_ = static_cast<std::uint32_t>(frames);
    ++count_;
  }
  cv_.notify_all();
}

std::uint64_t commitNotes::waitFor(std::uint64_t seen, std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return count_ != seen; });
  return count_;
}

void commitNotes::wake() {
  {
    std::lock_guard lk(mu_);
    ++count_;
  }
  cv_.notify_all();
}

std::vector<commitNote> commitNotes::notes() const {
  std::lock_guard lk(mu_);
  return notes_;
}

void commitNotes::drop(std::uint32_t frames, bool all) {
  std::lock_guard lk(mu_);
  if (all) {
    notes_.clear();
    return;
  }
  std::erase_if(notes_, [&](const commitNote& n) { return n.frames <= frames; });
}

void Store::setHolder(holder* h) {
  std::lock_guard lk(mu);
  holder_ = h;
}

bool Store::whileSettled(const std::function<void()>& f) {
  std::unique_lock lk(mu, std::try_to_lock);
  if (!lk) return false;
  f();
  return true;
}

Store::Store(std::string dir, int busyMs, std::function<Clock::time_point()> now)
    : dir_(std::move(dir)), busyMs_(busyMs), now_(std::move(now)) {
  loadOutcomes();
}

std::string Store::path() const { return platform::pathText(platform::u8Path(dir_) / "records.db"); }

std::string Store::backupsPath() const { return platform::pathText(platform::u8Path(dir_) / "backups"); }

Result<std::unique_ptr<sqlite::Conn>> Store::open() const {
  auto c = sqlite::Conn::Open(path());
  if (!c) return c.error();
  // The busy time-out comes first: setting the journal mode takes a lock too (and the first
  // connection to a WAL database after the last one closed rebuilds its index under one), and
  // without the time-out a connection opened meanwhile failed at once with "database is locked".
  const std::string settings[] = {
      fmt::format("PRAGMA busy_timeout = {}", busyMs_),
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA foreign_keys = ON",
  };
  for (const auto& sql : settings) {
    if (auto err = c.value()->Exec(sql)) {
      (void)c.value()->Close();  // the setting's failure is the one to report
      return err;
    }
  }
  // Commits are noted for the continuous copy, which alone checkpoints: a frame folded into the
  // database file before it is copied would be missing from the copy.
  c.value()->WatchCommits(&noteCommit, &commits_);
  return c;
}

Result<std::unique_ptr<sqlite::Conn>> Store::openForApp() const {
  auto c = open();
  if (!c) return c;
  // A small lookaside and page cache: a thousand of these may be open at once, mostly idle.
  Error err = c.value()->Lookaside(limits::kAppLookasideSlot, limits::kAppLookasideSlots);
  if (!err) err = c.value()->Exec(fmt::format("PRAGMA cache_size = -{}", limits::kAppCacheKiB));
  if (!err) err = c.value()->Restrict(&appPolicy);
  if (err) {
    (void)c.value()->Close();  // the setting's failure is the one to report
    return err;
  }
  c.value()->LimitLength(maxAnswer);
  return c;
}

Error Store::create() {
  std::lock_guard lk(mu);
  auto c = open();
  if (!c) return c.error();
  return c.value()->Close();
}

bool Store::exists() const {
  std::error_code ec;
  (void)fs::status(platform::u8Path(path()), ec);
  return !ec;
}

std::int64_t Store::size() const { return sizeOr0(path()) + sizeOr0(path() + "-wal"); }

Error Store::wipe() {
  std::lock_guard lk(mu);
  letGoWhile away(holder_);
  Error first;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string p = path() + suffix;
    std::error_code ec;
    fs::remove(platform::u8Path(p), ec);  // a file that isn't there is no failure: remove reports it without ec
    if (ec && !first) first = fsError(ec, "remove " + p);
  }
  return first;
}

std::string Store::previousPath() const { return platform::pathText(platform::u8Path(dir_) / "previous"); }

// Leaving WAL mode checkpoints the whole log into the database file and removes the log; it
// fails while another connection has the database open. The next open() puts WAL mode back.
Error Store::foldLog() const {
  auto c = open();
  if (!c) return c.error();
  std::string mode;
  Error err;
  {
    auto st = c.value()->Prepare("PRAGMA journal_mode = DELETE");
    err = st.error();
    if (!err) {
      auto row = st->Step();
      err = row.error();
      if (!err && *row) mode = st->Text(0);
    }
  }
  const Error closed = c.value()->Close();
  if (err) return err;
  if (closed) return closed;
  std::error_code ec;
  if (mode != "delete" || fs::exists(platform::u8Path(path() + "-wal"), ec)) {
    return errorf("{} is still in use", path());
  }
  return {};
}

Result<std::string> Store::moveAside(const std::string& clinicID, bool forRestore) {
  std::lock_guard lk(mu);
  if (!exists()) return std::string();
  letGoWhile away(holder_);
  const std::string previous = previousPath();
  if (auto err = platform::makeDirs(previous)) return err;
  // Rows still in the write-ahead log would stay behind if the database file moved alone.
  std::error_code ec;
  if (fs::exists(platform::u8Path(path() + "-wal"), ec)) {
    if (auto err = foldLog()) return err;
  }
  crashPoint("records-folded");

  const auto lt = platform::toLocal(now_());
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
  const std::string name = asidePrefix(sanitiseID(clinicID)) + stamp + std::string(kSuffix);
  const std::string target = platform::pathText(platform::u8Path(previous) / platform::u8Path(name));
  const std::string pending = target + std::string(forRestore ? kRestoring : kPending);
  // A restore can follow another within the second: the records set aside by the first stay.
  if (forRestore && (fs::exists(platform::u8Path(target), ec) || fs::exists(platform::u8Path(pending), ec))) {
    return errorf("{} exists already: try again in a moment", target);
  }
  if (auto err = platform::replaceFile(path(), pending)) return err;
  // Both folders' entries, so that after a power cut the file is under exactly one of its names.
  Error synced = platform::syncFolder(dir_);
  if (!synced) synced = platform::syncFolder(previous);
  if (synced) {
    (void)platform::replaceFile(pending, path());  // if even that fails, settleMoves puts it back
    return synced;
  }
  crashPoint("records-set-aside");
  return target;
}

Result<std::vector<std::string>> Store::settleMoves(const std::string& putBackFor) {
  std::lock_guard lk(mu);
  const fs::path previous = platform::u8Path(previousPath());
  std::vector<std::string> pending;
  std::error_code ec;
  for (fs::directory_iterator it(previous, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathText(it->path().filename());
    if (name.starts_with("records-") && (name.ends_with(std::string(kSuffix) + std::string(kPending)) ||
                                         name.ends_with(std::string(kSuffix) + std::string(kRestoring)))) {
      pending.push_back(name);
    }
  }
  std::sort(pending.begin(), pending.end());

  const std::string owner = sanitiseID(putBackFor);
  std::vector<std::string> completed;
  for (const auto& name : pending) {
    const std::string from = platform::pathText(previous / platform::u8Path(name));
    const bool restoring = name.ends_with(kRestoring);
    const bool putBack = (restoring || (!putBackFor.empty() && isPendingOf(name, owner))) && !exists();
    const std::string to =
        putBack ? path() : from.substr(0, from.size() - (restoring ? kRestoring.size() : kPending.size()));
    if (auto err = platform::replaceFile(from, to)) return err;
    if (auto err = platform::syncFolder(platform::pathText(previous))) return err;
    if (putBack) {
      if (auto err = platform::syncFolder(dir_)) return err;
    } else {
      completed.push_back(to);
    }
  }
  return completed;
}

Error Store::placeCopy(const std::string& from) {
  std::lock_guard lk(mu);
  if (exists()) return errorf("{} is in the way", path());
  letGoWhile away(holder_);
  const std::string part = path() + ".part";
  if (auto err = copyToPart(from, part)) return err;
  crashPoint("restore-copied");
  std::error_code ec;
  // Companions left beside the name belong to no database now, and must not be played into this one.
  for (const char* companion : {"-wal", "-shm"}) fs::remove(platform::u8Path(path() + companion), ec);
  if (auto moved = platform::replaceFile(part, path())) {
    fs::remove(platform::u8Path(part), ec);
    return moved;
  }
  if (auto synced = platform::syncFolder(dir_)) return synced;
  crashPoint("restore-placed");
  return {};
}

void Store::removeLeftovers() {
  std::lock_guard lk(mu);
  std::error_code ec;
  // The copy a restore was putting in place, and the rebuilds of the continuous copy (a restore
  // to a moment, the nightly check) with the companions the engine gave them.
  for (std::string_view tail : {".part", ".rebuilt", ".rebuilt-journal", ".copycheck", ".copycheck-journal"}) {
    fs::remove(platform::u8Path(path() + std::string(tail)), ec);  // names, never what links name
  }
  platform::removeUnfinished(platform::pathText(platform::u8Path(dir_) / platform::u8Path(kBackupStateFile)));
  settleNotes(backupsPath());  // while the ".part"s still tell which notes were placed
  std::vector<fs::path> found;
  for (fs::directory_iterator it(platform::u8Path(backupsPath()), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::pathText(it->path().filename());
    for (std::string_view tail : {".part", ".part-journal"}) {
      if (name.ends_with(tail) && isBackupName(std::string_view(name).substr(0, name.size() - tail.size()))) {
        found.push_back(it->path());
      }
    }
  }
  for (const auto& p : found) fs::remove(p, ec);
}

Error copyToPart(const std::string& from, const std::string& part, const std::function<Error(std::uint64_t)>& before) {
  auto own = platform::OwnFile::create(part);
  if (!own) return own.error();
  Error err;
  {
    std::ifstream in(platform::u8Path(from), std::ios::binary);
    if (!in) err = errorf("can't open {}", from);
    std::string chunk(1 << 20, '\0');
    std::uint64_t written = 0;
    while (!err && in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      written += n;
      if (before) err = before(written);
      if (!err) err = own->write(std::string_view(chunk.data(), n));
    }
    if (!err && in.bad()) err = errorf("can't read {}", from);
  }
  if (!err) err = own->sync();
  own->close();
  if (!err && !own->isAt(part)) err = errorf("{} was replaced while it was written", part);
  if (err) {
    std::error_code ec;
    fs::remove(platform::u8Path(part), ec);
  }
  return err;
}

std::int64_t freeBytes(const std::string& folder) { return platform::freeBytes(folder); }

}  // namespace velnor::store
