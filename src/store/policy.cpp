/*
 * Decides which SQL may run against the clinic's database. The main path is a callback with the
 * signature of sqlite::Authorizer: while a statement compiles, the engine reports each action in
 * it, and the answer is an empty string to allow it or a phrase that completes "... is not allowed
 * on a clinic server". Actions that no case names are refused. Beside it, small helpers judge a
 * statement by its first word alone. Nothing here keeps state, so each answer depends only on the
 * arguments and the constant tables.
 */
#include "store/policy.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "sqlite/scan.h"

namespace velnor::store {

namespace {

// The name lists are tiny, so a linear scan over constant arrays is as fast as a hash set and
// needs no start-up construction at all.
constexpr std::array<std::string_view, 7> kSchemaPragmas = {
    "table_info", "table_xinfo", "table_list", "index_list", "index_info", "index_xinfo", "foreign_key_list"};
constexpr std::array<std::string_view, 2> kReadOnlyPragmas = {"read_uncommitted", "database_list"};
constexpr std::array<std::string_view, 2> kForbiddenTables = {"sqlite_dbpage", "dbstat"};
constexpr std::array<std::string_view, 4> kSchemaTables = {"sqlite_master", "sqlite_schema", "sqlite_temp_master",
                                                           "sqlite_temp_schema"};
constexpr std::array<std::string_view, 5> kForbiddenFunctions = {"load_extension", "readfile", "writefile", "edit",
                                                                 "fts3_tokenizer"};

struct ActionWord {
  int code;
  std::string_view phrase;
};
constexpr std::array<ActionWord, 17> kActionWords = {{
    {SQLITE_CREATE_TEMP_INDEX, "a temporary index"},
    {SQLITE_CREATE_TEMP_TABLE, "a temporary table"},
    {SQLITE_CREATE_TEMP_TRIGGER, "a temporary trigger"},
    {SQLITE_CREATE_TEMP_VIEW, "a temporary view"},
    {SQLITE_CREATE_TRIGGER, "CREATE TRIGGER"},
    {SQLITE_CREATE_VIEW, "CREATE VIEW"},
    {SQLITE_DROP_TEMP_INDEX, "a temporary index"},
    {SQLITE_DROP_TEMP_TABLE, "a temporary table"},
    {SQLITE_DROP_TEMP_TRIGGER, "a temporary trigger"},
    {SQLITE_DROP_TEMP_VIEW, "a temporary view"},
    {SQLITE_DROP_TRIGGER, "DROP TRIGGER"},
    {SQLITE_DROP_VIEW, "DROP VIEW"},
    {SQLITE_ATTACH, "ATTACH"},
    {SQLITE_DETACH, "DETACH"},
    {SQLITE_ANALYZE, "ANALYZE"},
    {SQLITE_CREATE_VTABLE, "CREATE VIRTUAL TABLE"},
    {SQLITE_DROP_VTABLE, "DROP VIRTUAL TABLE"},
}};

// Compares exactly, so the caller must lower the name first; SQLite's own names ignore case.
template <std::size_t N>
bool holds(const std::array<std::string_view, N>& names, std::string_view lowered) {
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

// An empty name counts as main, since SQLite names no database for some actions.
bool mainOrNone(std::string_view database) { return database.empty() || equalFoldASCII(database, "main"); }

std::string concat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

constexpr std::string_view kOutside = "that outside the clinic's database";

std::string pragmaRule(std::string_view name, std::string_view argument, std::string_view database) {
  if (!database.empty() && !equalFoldASCII(database, "main") && !equalFoldASCII(database, "temp")) {
    return concat("PRAGMA ", name);
  }
  const std::string lowered = lowerASCII(name);
  if (holds(kSchemaPragmas, lowered)) return {};
  if (holds(kReadOnlyPragmas, lowered)) return argument.empty() ? std::string() : concat("setting PRAGMA ", name);
  return argument.empty() ? concat("PRAGMA ", name) : concat("setting PRAGMA ", name);
}


}  // namespace

std::string appPolicy(std::string_view sql, int action, std::string_view arg1, std::string_view arg2,
                      std::string_view database, std::string_view /*trigger*/) {
  switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_REINDEX:
      return mainOrNone(database) ? std::string() : std::string(kOutside);

    case SQLITE_DELETE:
    case SQLITE_INSERT:
    case SQLITE_UPDATE: {
      const std::string table = lowerASCII(arg1);
      // Tested before the schema tables, so the exception for schema statements never reaches
      // these names.
      if (holds(kForbiddenTables, table)) return concat("changing ", arg1);
      // Schema statements write the schema tables themselves while they compile.
      if (holds(kSchemaTables, table) && !isDDL(sql)) return concat("changing ", arg1);
      return {};
    }

    case SQLITE_PRAGMA:
      return pragmaRule(arg1, arg2, database);

    case SQLITE_READ:
      // Schema tables stay readable; only writing them is restricted.
      return holds(kForbiddenTables, lowerASCII(arg1)) ? concat("reading ", arg1) : std::string();

    case SQLITE_SELECT:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE:
      return {};

    case SQLITE_ALTER_TABLE:
      // For this action SQLite passes the database name first and the table second.
      return mainOrNone(arg1) ? std::string() : std::string(kOutside);

    case SQLITE_FUNCTION:
      // SQLite passes the function's name as the second argument. Functions not listed are
      // allowed.
      return holds(kForbiddenFunctions, lowerASCII(arg2)) ? concat("the function ", arg2) : std::string();

    default:
      // These codes are refused whether found or not; the table only supplies a better phrase than
      // "that".
      for (const auto& w : kActionWords) {
        if (w.code == action) return std::string(w.phrase);
      }
      return "that";
  }
}

bool isDDL(std::string_view sql) {
  const std::string w = lowerASCII(firstWord(sql));
  return w == "create" || w == "alter" || w == "drop";
}

// Needed because SQLite has no authorizer action code for VACUUM. An empty result means only that
// this test has no objection.
std::string refuseWord(std::string_view word) {
  return equalFoldASCII(word, "vacuum") ? std::string("VACUUM") : std::string();
}

std::string refuseStatement(std::string_view sql) { return refuseWord(firstWord(sql)); }

StatementKind statementKind(std::string_view sql, bool readonly) { return statementKindOfWord(firstWord(sql), readonly); }

StatementKind statementKindOfWord(std::string_view word, bool readonly) {
  const std::string w = lowerASCII(word);
  if (w == "insert" || w == "replace") return {true, true};
  if (w == "update" || w == "delete") return {true, false};
  // WITH can introduce a query or a write, so the word can't decide and readonly does: WITH ...
  // DELETE, not read-only, gives {true, false}.
  if (w == "with") return {!readonly, false};
  return {};
}

}  // namespace velnor::store
