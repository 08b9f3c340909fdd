// Databases as a server leaves them, for tests of what becomes of their rows: a table of numbered
// rows, some of them only in the write-ahead log, and a way to read every number back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velnor::test {

// Makes `db` (WAL mode) with the table pets(n) holding 1..rows; the last `inLog` rows are left in
// the write-ahead log only, the way a server killed before a checkpoint leaves them.
void makeRecords(const std::filesystem::path& db, int rows, int inLog);
// The numbers in pets of an existing database, in order, once per row; empty without the table.
std::vector<std::int64_t> recordsIn(const std::filesystem::path& db);
// 1..n, what recordsIn() reads of a table that holds the rows 1 to n.
std::vector<std::int64_t> upTo(int n);

}  // namespace velnor::test
