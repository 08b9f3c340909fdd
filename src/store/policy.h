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

// Where the first statement's first token begins: past exactly what SQLite's tokenizer and parser
// pass over before it (white space, a vertical tab only inside a run of white space, "--" and
// block comments, UTF-8 byte-order marks, empty statements), and never past a zero byte, where the
// engine stops reading. The text's length when nothing follows.
std::size_t statementStart(std::string_view sql);
// The run of ASCII letters at statementStart, letter case kept; empty when there is none. The one
// reading of a statement's kind that refuseStatement, isDDL and statementKind share.
std::string_view firstWord(std::string_view sql);

}  // namespace velnor::store
