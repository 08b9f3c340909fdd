// What the web application's connections may do. appPolicy is the Authorizer that openForApp
// installs: nothing outside the main database, no temporary objects, views, triggers or virtual
// tables, no ATTACH/DETACH/ANALYZE, only the schema-reading pragmas, no reading of the file's pages,
// schema tables changed only by schema statements, none of the forbidden functions. VACUUM never
// reaches the authorizer, so refuseStatement stops it by its first word before preparing.
// The tables are built once, before any connection exists; every function here is pure.
#pragma once

#include <string>
#include <string_view>

namespace velnor::store {

std::string appPolicy(std::string_view sql, int action, std::string_view arg1, std::string_view arg2,
                      std::string_view database, std::string_view trigger);

// "VACUUM" to refuse, else empty.
std::string refuseStatement(std::string_view sql);
// The statement is a schema statement (create, alter, drop).
bool isDDL(std::string_view sql);

struct StatementKind {
  bool countChanges = false;  // "n" is the changed (or returned) row count
  bool reportLast = false;    // "last" is the last inserted row id
};
StatementKind statementKind(std::string_view sql, bool readonly);

// The first word of the statement, letter case kept; empty when there is none.
std::string_view firstWord(std::string_view sql);

}  // namespace velnor::store
