// What checking a backup adds to making it: for databases of the sizes given (MB, default 10 100
// 1000) it makes a clinic-like database (a table with two indexes, rows of about 200 bytes), then
// times the backup (VACUUM INTO) and the two checks of the copy (PRAGMA integrity_check and
// quick_check, each on a connection opened read-only). Every figure is also given as a share of
// the backup's own time, measured in the same run, since the machines are shared and noisy.
//   bench_backupcheck [folder] [MB...]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void must(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) { must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str()); }

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Runs the check on a read-only connection and returns its time; the answer must be "ok".
double check(const std::string& path, const char* pragma) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  must(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db, pragma, -1, &st, nullptr), db, pragma);
  must(sqlite3_step(st), db, pragma);
  const std::string answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (answer != "ok") {
    std::fprintf(stderr, "%s: %s\n", pragma, answer.c_str());
    std::exit(1);
  }
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velnor-backupcheck";
  std::vector<long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10, 100, 1000};
  fs::create_directories(folder);
  std::printf("%8s %10s %12s %12s %12s %9s %9s\n", "MB", "bytes", "backup s", "integrity s", "quick s", "integ/bk",
              "quick/bk");
  for (const long mb : sizes) {
    const std::string db = (folder / ("records-" + std::to_string(mb) + ".db")).string();
    const std::string copy = db + ".copy";
    fs::remove(db);
    fs::remove(db + "-wal");
    fs::remove(copy);
    sqlite3* c = nullptr;
    must(sqlite3_open(db.c_str(), &c), c, "open");
    exec(c, "PRAGMA journal_mode = WAL");
    exec(c, "PRAGMA synchronous = NORMAL");
    exec(c, "CREATE TABLE visits(id INTEGER PRIMARY KEY, pet INTEGER, at TEXT, notes TEXT)");
    exec(c, "CREATE INDEX visits_pet ON visits(pet)");
    exec(c, "CREATE INDEX visits_at ON visits(at)");
    const long rows = mb * 1024 * 1024 / 260;  // a row with its two index entries
    exec(c, "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " + std::to_string(rows) +
                ") INSERT INTO visits(pet, at, notes) SELECT abs(random()) % 50000, "
                "strftime('%Y-%m-%dT%H:%M:%S', 1700000000 + n * 37, 'unixepoch'), hex(randomblob(80)) FROM k");
    exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");

    auto start = Clock::now();
    exec(c, "VACUUM INTO '" + copy + "'");
    const double backup = seconds(start);
    sqlite3_close(c);
    const double integrity = check(copy, "PRAGMA integrity_check");
    const double quick = check(copy, "PRAGMA quick_check");
    std::printf("%8ld %10lld %12.3f %12.3f %12.3f %8.0f%% %8.0f%%\n", mb,
                static_cast<long long>(fs::file_size(copy)), backup, integrity, quick, 100 * integrity / backup,
                100 * quick / backup);
    std::fflush(stdout);
    fs::remove(db);
    fs::remove(copy);
  }
  return 0;
}
