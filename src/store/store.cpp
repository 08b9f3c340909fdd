#include "store/store.h"

#include <filesystem>
#include <system_error>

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

std::int64_t sizeOr0(const std::string& p) {
  std::error_code ec;
  const auto n = fs::file_size(platform::u8Path(p), ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace

Store::Store(std::string dir, int busyMs, std::function<Clock::time_point()> now)
    : dir_(std::move(dir)), busyMs_(busyMs), now_(std::move(now)) {}

std::string Store::path() const { return platform::pathText(platform::u8Path(dir_) / "records.db"); }

std::string Store::backupsPath() const { return platform::pathText(platform::u8Path(dir_) / "backups"); }

Result<std::unique_ptr<sqlite::Conn>> Store::open() const {
  auto c = sqlite::Conn::Open(path());
  if (!c) return c.error();
  // The journal mode comes first so the busy time-out is set on a connection already in WAL mode.
  const std::string settings[] = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA foreign_keys = ON",
      fmt::format("PRAGMA busy_timeout = {}", busyMs_),
  };
  for (const auto& sql : settings) {
    if (auto err = c.value()->Exec(sql)) {
      (void)c.value()->Close();  // the setting's failure is the one to report
      return err;
    }
  }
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
  Error first;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string p = path() + suffix;
    std::error_code ec;
    fs::remove(platform::u8Path(p), ec);  // a file that isn't there is no failure: remove reports it without ec
    if (ec && !first) first = fsError(ec, "remove " + p);
  }
  return first;
}

Result<std::string> Store::moveAside(const std::string& clinicID) {
  std::lock_guard lk(mu);
  if (!exists()) return std::string();
  const fs::path previous = platform::u8Path(dir_) / "previous";
  if (auto err = platform::makeDirs(platform::pathText(previous))) return err;

  const auto lt = platform::toLocal(now_());
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
  const std::string target =
      platform::pathText(previous / fmt::format("records-{}-{}.db", sanitiseID(clinicID), stamp));

  std::error_code ec;
  fs::rename(platform::u8Path(path()), platform::u8Path(target), ec);
  if (ec) return fsError(ec, "rename " + path() + " to " + target);
  // The companions follow on a best-effort basis; the rollback journal is left where it is.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = path() + suffix;
    std::error_code sec;
    if (fs::exists(platform::u8Path(from), sec)) fs::rename(platform::u8Path(from), platform::u8Path(target + suffix), sec);
  }
  return target;
}

std::int64_t freeBytes(const std::string& folder) { return platform::freeBytes(folder); }

}  // namespace velnor::store
