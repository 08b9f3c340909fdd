/*
 * Builds a WAL-mode database whose last rows exist only in the log, and reads the rows back. The
 * order in makeRecords matters: automatic checkpoints go off before the first insert, the explicit
 * checkpoint runs between the two inserts, and the checkpoint on close is turned off before Close.
 */
#include "support/records.h"

#include <numeric>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sqlite/sqlite.h"

namespace velnor::test {

void makeRecords(const std::filesystem::path& db, int rows, int inLog) {
  auto c = sqlite::Conn::Open(db.string());
  ASSERT_TRUE(c) << c.error().text();
  auto exec = [&](const std::string& sql) { ASSERT_FALSE(c.value()->Exec(sql)) << sql; };
  auto insert = [&](int from, int to) {
    exec("WITH RECURSIVE k(n) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT n + 1 FROM k WHERE n < " +
         std::to_string(to) + ") INSERT INTO pets SELECT n FROM k");
  };
  exec("PRAGMA journal_mode = WAL");
  exec("PRAGMA wal_autocheckpoint = 0");
  exec("CREATE TABLE pets(n INTEGER)");
  // With rows = 10 and inLog = 3 this inserts 1 to 7, which the checkpoint moves into the database
  // file; 8 to 10 then stay in the log.
  insert(1, rows - inLog);
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  insert(rows - inLog + 1, rows);
  // Closing would otherwise copy the log into the database file, as a killed server never does.
  ASSERT_EQ(sqlite3_db_config(c.value()->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_FALSE(c.value()->Close());
}

std::vector<std::int64_t> recordsIn(const std::filesystem::path& db) {
  std::vector<std::int64_t> out;
  EXPECT_TRUE(std::filesystem::exists(db)) << db;
  auto c = sqlite::Conn::Open(db.string());
  if (!c) return out;
  auto st = c.value()->Prepare("SELECT n FROM pets ORDER BY n");
  if (!st) return out;
  // A failed step ends the loop as the last row does, leaving the rows read so far.
  for (auto row = st->Step(); row && *row; row = st->Step()) out.push_back(st->Int64(0));
  return out;
}

std::vector<std::int64_t> upTo(int n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return v;
}

}  // namespace velnor::test
