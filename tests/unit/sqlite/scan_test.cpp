/*
 * Checks firstWord against a table of SQL texts, each paired with the word expected from it. An
 * empty expected word stands for text that is blank, holds only comments, or whose first real
 * character is not an ASCII letter.
 */
#include "sqlite/scan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velnor::sqlite {
namespace {

struct WordCase {
  std::string sql;
  std::string word;
};

// GoogleTest prints a failing parameter through this operator; PrintToString escapes the control
// characters some cases contain.
std::ostream& operator<<(std::ostream& o, const WordCase& c) { return o << testing::PrintToString(c.sql); }

class FirstWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(FirstWord, IsTheWordOfTheStatementSQLiteCompiles) { EXPECT_EQ(firstWord(GetParam().sql), GetParam().word); }

// The word ends at the first character that is not a letter, so insert2 gives insert, and it keeps
// the case it was written in.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstWord,
    ::testing::Values(WordCase{"", ""}, WordCase{"SELECT 1", "SELECT"}, WordCase{" \t\n\f\rselect", "select"},
                      WordCase{"\vSELECT 1", ""},  // SQLite rejects a vertical tab; so do we
                      WordCase{"-- note\nUpdate t", "Update"}, WordCase{"-- only a comment", ""},
                      WordCase{"/* a */ /* b */Drop", "Drop"}, WordCase{"/* never closed SELECT", ""},
                      WordCase{"/**/VACUUM", "VACUUM"}, WordCase{"(SELECT 1)", ""}, WordCase{"1", ""},
                      WordCase{"\"t\"", ""}, WordCase{"\xc3\xa9t\xc3\xa9", ""}, WordCase{"insert2 x", "insert"},
                      WordCase{"WITH x AS (SELECT 1) DELETE FROM t", "WITH"},
                      // Empty statements before the first real one are passed over as SQLite does.
                      WordCase{";VACUUM INTO '/tmp/x'", "VACUUM"}, WordCase{"; ; VACUUM", "VACUUM"},
                      WordCase{";\n-- c\n; /* d */ ;INSERT INTO t VALUES (1)", "INSERT"}, WordCase{";;;", ""},
                      WordCase{"; -- trailing", ""}));

}  // namespace
}  // namespace velnor::sqlite
