// What the web application's connections may do. appPolicy is the Authorizer that openForApp
// installs: nothing outside the main database, no temporary objects, views, triggers or virtual
// tables, no ATTACH/DETACH/ANALYZE, only the schema-reading pragmas, no reading of the file's pages,
// schema tables changed only by schema statements, none of the forbidden functions. VACUUM never
// reaches the authorizer, so refuseStatement stops it by its first word before preparing.
// The tables are built once, before any connection exists; every function here is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "sqlite/scan.h"

namespace velnor::store {

// The largest exec answer the relay writes while its rows are read (64 MiB less 4 KiB).
// openForApp caps the length of every text, blob and row the engine may build on the web
// application's connections at it: a longer value could never be answered, and making it would
// cost the memory without purpose.
using limits::maxAnswer;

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

// The first word of a statement, the one reading of its kind that the functions above share
// (sqlite/scan.h).
using sqlite::firstWord;
using sqlite::statementStart;

// The same readings from the first word, for a caller that has it already: the text is scanned
// once per statement.
std::string refuseWord(std::string_view word);
StatementKind statementKindOfWord(std::string_view word, bool readonly);

}  // namespace velnor::store
