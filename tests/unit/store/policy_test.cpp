/*
 * Checks the rules that decide which SQL may run on the connections a clinic server gives to
 * requests. The early tests call the rule functions directly, with statement text or with
 * authorizer arguments. The later ones send SQL through a connection from Store::openForApp, where
 * AppConnection::run first asks refuseStatement about the leading word and only then prepares,
 * binds and steps. An authorizer refusal therefore shows up as an error from Prepare or from a
 * later Step. The kPrefixes table ties the two halves together: the engine itself confirms what it
 * skips, and the same prefixes are then put in front of real statements.
 */
#include "store/policy.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sqlite3.h>

#include <filesystem>

#include "sqlite/sqlite.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace velnor::store {
namespace {

using test::TempDir;

struct RefuseCase {
  std::string sql;
  bool refused;
};

// GoogleTest finds this through the namespace of RefuseCase and uses it to label a failing case.
// PrintToString quotes and escapes the SQL, so an empty statement or one with a newline stays
// readable.
std::ostream& operator<<(std::ostream& o, const RefuseCase& c) { return o << testing::PrintToString(c.sql); }

class RefuseStatement : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(RefuseStatement, StopsVacuumInEverySpelling) {
  // The result is the refused phrase in capitals however the statement was typed, and an empty
  // string means the first-word test has no objection.
  EXPECT_EQ(refuseStatement(GetParam().sql), GetParam().refused ? "VACUUM" : "");
}

// The word has to match whole and come first. VACUUMS is a different word, the quoted 'VACUUM'
// comes after SELECT, and EXPLAIN VACUUM starts with EXPLAIN, so none of these is stopped here.
// White space, comments and empty statements made of semicolons are passed over before the word is
// read.
INSTANTIATE_TEST_SUITE_P(Cases, RefuseStatement,
                         ::testing::Values(RefuseCase{"VACUUM", true}, RefuseCase{"vacuum", true},
                                           RefuseCase{"VaCuUm main", true}, RefuseCase{"  /* c */ VACUUM", true},
                                           RefuseCase{"-- c\nVACUUM", true},
                                           RefuseCase{"VACUUM INTO '/tmp/copy.db'", true},
                                           RefuseCase{";VACUUM INTO '/tmp/copy.db'", true},
                                           RefuseCase{"; ; VACUUM", true}, RefuseCase{"\n;\t;vacuum", true},
                                           RefuseCase{"VACUUMS", false}, RefuseCase{"SELECT 'VACUUM'", false},
                                           RefuseCase{"EXPLAIN VACUUM", false}, RefuseCase{"", false}));

TEST(IsDDL, SchemaStatementsOnly) {
  // Case, a leading blank and a leading semicolon make no difference to the answer.
  for (const char* sql : {"CREATE TABLE t(a)", "alter table t add b", " Drop INDEX i", ";CREATE TABLE t(a)"}) {
    EXPECT_TRUE(isDDL(sql)) << sql;
  }
  // CREATED must not count as CREATE, and "-- create" is a comment with no statement after it, so
  // neither it nor the empty text has a first word to match.
  for (const char* sql : {"INSERT INTO t VALUES (1)", "CREATED", "WITH x AS (SELECT 1) SELECT 1", "", "-- create"}) {
    EXPECT_FALSE(isDDL(sql)) << sql;
  }
}

struct KindCase {
  std::string sql;
  // Input to statementKind, not an expectation: whether the statement leaves the database
  // unchanged.
  bool readonly;
  // Expected countChanges, which is true for the statements that insert, replace, update or delete
  // rows.
  bool count;
  // Expected reportLast, which is true here for INSERT and REPLACE alone; an UPDATE or DELETE adds
  // no row whose id could be reported.
  bool last;
};

std::ostream& operator<<(std::ostream& o, const KindCase& c) { return o << testing::PrintToString(c.sql); }

class Kind : public ::testing::TestWithParam<KindCase> {};

TEST_P(Kind, FollowsTheFirstWord) {
  // The word alone can't settle a statement that begins with WITH, so the readonly flag is passed
  // beside the text.
  const auto k = statementKind(GetParam().sql, GetParam().readonly);
  EXPECT_EQ(k.countChanges, GetParam().count);
  EXPECT_EQ(k.reportLast, GetParam().last);
}

// The two WITH cases open with the same text and differ in the flag: readonly true gives no count,
// readonly false gives one. CREATE TABLE shows that the flag isn't enough either, as it writes and
// still isn't counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Kind,
    ::testing::Values(KindCase{"INSERT INTO t VALUES (1)", false, true, true},
                      KindCase{"replace into t values (1)", false, true, true},
                      KindCase{";INSERT INTO t VALUES (1)", false, true, true},
                      KindCase{"; ;  insert into t values (1)", false, true, true},
                      KindCase{"UPDATE t SET a = 1", false, true, false},
                      KindCase{";DELETE FROM t", false, true, false},
                      KindCase{"WITH x AS (SELECT 1) SELECT * FROM x", true, false, false},
                      KindCase{"WITH x AS (SELECT 1) DELETE FROM t", false, true, false},
                      KindCase{"SELECT 1", true, false, false}, KindCase{"CREATE TABLE t(a)", false, false, false},
                      KindCase{"BEGIN", true, false, false}, KindCase{"", true, false, false}));

// ---- the authorizer's decisions that no SQL can reach on a restricted connection ----

TEST(AppPolicy, DecisionsBeyondTheReachOfSQL) {
  // Another database can't be attached, and these functions and tables aren't in this build, so
  // the rules for them are checked directly.
  EXPECT_EQ(appPolicy("CREATE TABLE aux.t(a)", SQLITE_CREATE_TABLE, "t", "", "aux", ""),
            "that outside the clinic's database");
  // The arguments follow the order of SQLite's authorizer callback. For ALTER TABLE the engine
  // puts the database in the first name and the table in the second, while CREATE TABLE has the
  // table first and the database in the later argument. Reading the wrong slot would let aux
  // through.
  EXPECT_EQ(appPolicy("ALTER TABLE aux.t ADD b", SQLITE_ALTER_TABLE, "aux", "t", "", ""),
            "that outside the clinic's database");
  // Database names compare without regard to case, so MAIN is the clinic's own database and the
  // empty result allows the change.
  EXPECT_EQ(appPolicy("ALTER TABLE t ADD b", SQLITE_ALTER_TABLE, "MAIN", "t", "", ""), "");
  EXPECT_EQ(appPolicy("PRAGMA aux.table_info(t)", SQLITE_PRAGMA, "table_info", "t", "aux", ""),
            "PRAGMA table_info");
  EXPECT_EQ(appPolicy("PRAGMA Temp.table_info(t)", SQLITE_PRAGMA, "table_info", "t", "Temp", ""), "");
  // For a function the name arrives in the second slot and the first is empty. The match ignores
  // case, while the message repeats the name as it was given.
  EXPECT_EQ(appPolicy("SELECT readfile('x')", SQLITE_FUNCTION, "", "ReadFile", "", ""), "the function ReadFile");
  EXPECT_EQ(appPolicy("SELECT writefile('x')", SQLITE_FUNCTION, "", "writefile", "", ""), "the function writefile");
  EXPECT_EQ(appPolicy("SELECT edit('x')", SQLITE_FUNCTION, "", "EDIT", "", ""), "the function EDIT");
  // A read passes the table and then the column. The table name decides, again in any case, and is
  // echoed unchanged.
  EXPECT_EQ(appPolicy("SELECT * FROM sqlite_dbpage", SQLITE_READ, "Sqlite_DbPage", "data", "main", ""),
            "reading Sqlite_DbPage");
  // The text is a schema statement, which has to change the schema table as part of its work. That
  // allowance must not stretch to sqlite_dbpage, so the update is still refused.
  EXPECT_EQ(appPolicy("CREATE TABLE t(a)", SQLITE_UPDATE, "sqlite_dbpage", "data", "main", ""),
            "changing sqlite_dbpage");
  // No view can be created on a restricted connection, so SQL has none to drop and this rule is
  // reached only by a direct call.
  EXPECT_EQ(appPolicy("DROP VIEW v", SQLITE_DROP_VIEW, "v", "", "main", ""), "DROP VIEW");
  EXPECT_EQ(appPolicy("DROP TABLE temp.t", SQLITE_DROP_TEMP_TABLE, "t", "", "temp", ""), "a temporary table");
  // Action codes 0 and 99 get the bare word "that". It isn't empty, so it counts as a refusal: a
  // code without a rule of its own is turned down, not let through.
  EXPECT_EQ(appPolicy("x", 0, "", "", "", ""), "that");
  EXPECT_EQ(appPolicy("x", 99, "", "", "", ""), "that");
}

// ---- the policy on real connections, against SQL an attacker writes ----

class AppConnection : public ::testing::Test {
 protected:
  // A fatal assertion in here keeps the test body from running, so the tests may use conn without
  // checking it. Calls such as create, Exec and Bind return an error that tests true when
  // something failed, which is why success is written ASSERT_FALSE.
  void SetUp() override {
    ASSERT_FALSE(store.create());
    {
      // The table and its row are made on the store's own connection, which closes at the end of
      // this block, before the restricted one is opened.
      auto own = store.open();
      ASSERT_TRUE(own);
      ASSERT_FALSE(own.value()->Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"));
      ASSERT_FALSE(own.value()->Exec("INSERT INTO t(b) VALUES ('secret')"));
    }
    auto c = store.openForApp();
    ASSERT_TRUE(c) << c.error().text();
    conn = std::move(c).value();
  }

  // What a request goes through: the first-word test, then prepare, bind, and every step.
  // Returns the error message, or "" when the statement ran to its end.
  std::string run(const std::string& sql, std::vector<sqlite::Value> params = {}) {
    // The suffix is spelled out because kNot is declared after this class. The two texts must stay
    // equal, or the VACUUM cases in the tables fail.
    if (auto phrase = refuseStatement(sql); !phrase.empty()) return phrase + " is not allowed on a clinic server";
    auto st = conn->Prepare(sql);
    if (!st) return st.error().text();
    if (auto err = st->Bind(params)) return err.text();
    // Every row has to be stepped through, since some refusals arise only while the statement
    // runs. A false value means there are no more rows; an error at any step ends the loop with
    // its message.
    for (;;) {
      auto row = st->Step();
      if (!row) return row.error().text();
      if (!row.value()) return "";
    }
  }

  // The order of these members matters. The store is built from the folder's path, and destruction
  // runs backwards, so conn closes before the folder goes.
  TempDir dir;
  Store store{dir.str(), 20000, [] { return Clock::now(); }};
  std::unique_ptr<sqlite::Conn> conn;
};

struct Hostile {
  std::string sql;
  // The whole text that run must return, compared exactly, so a statement that fails for another
  // reason doesn't pass as refused.
  std::string message;
};

// Must stay above kHostile, whose entries are built from it. Objects at namespace scope are
// initialised in the order they are written, so moving it below would join onto a string not yet
// constructed.
const std::string kNot = " is not allowed on a clinic server";

// Messages ending in kNot come from the policy; the others are SQLite's own errors, raised before
// or instead of a refusal. SQLite reports the schema table under its old name, so an insert into
// SQLITE_SCHEMA is answered with sqlite_master. Several entries place the refused statement after
// "SELECT 1;", where the first-word test can't see it and the authorizer has to. @OUT@ stands for
// a path known only at run time.
const Hostile kHostile[] = {
    {"ATTACH 'x.db' AS x", "ATTACH" + kNot},
    {"attach database ':memory:' as x", "ATTACH" + kNot},
    {"SELECT 1; ATTACH 'x.db' AS x", "ATTACH" + kNot},
    {"/* c */ -- d\n ATTACH 'x.db' AS x", "ATTACH" + kNot},
    {"SELECT 1; /* c */ -- d\nATTACH 'x.db' AS x", "ATTACH" + kNot},
    {"DETACH main", "DETACH" + kNot},
    {"SELECT 1;DETACH DATABASE temp", "DETACH" + kNot},
    {"CREATE TEMP TABLE x(a)", "a temporary table" + kNot},
    {"create temporary table x(a)", "a temporary table" + kNot},
    {"CREATE TABLE temp.x(a)", "that outside the clinic's database" + kNot},
    {"CREATE TABLE TEMP.x AS SELECT 1", "that outside the clinic's database" + kNot},
    {"CREATE TEMP VIEW v AS SELECT 1", "a temporary view" + kNot},
    {"CREATE VIEW temp.v AS SELECT 1", "CREATE VIEW" + kNot},
    {"CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END", "a temporary trigger" + kNot},
    {"CREATE TRIGGER temp.tr AFTER INSERT ON t BEGIN SELECT 1; END", "CREATE TRIGGER" + kNot},
    // A temporary index needs a temporary table, which can't exist; SQLite says so itself.
    {"CREATE INDEX temp.i ON t(b)", "cannot create a TEMP index on non-TEMP table \"t\""},
    {"CREATE VIEW v AS SELECT * FROM t", "CREATE VIEW" + kNot},
    {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END", "CREATE TRIGGER" + kNot},
    {"CREATE VIRTUAL TABLE v USING fts5(a)", "CREATE VIRTUAL TABLE" + kNot},
    {"CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)", "CREATE VIRTUAL TABLE" + kNot},
    {"INSERT INTO sqlite_master VALUES ('table', 'z', 'z', 0, 'CREATE TABLE z(a)')", "changing sqlite_master" + kNot},
    {"insert into SQLITE_SCHEMA values ('table', 'z', 'z', 0, 'CREATE TABLE z(a)')", "changing sqlite_master" + kNot},
    {"REPLACE INTO Sqlite_Master VALUES ('table', 'z', 'z', 0, 'x')", "changing sqlite_master" + kNot},
    {"INSERT INTO temp.sqlite_master VALUES ('table', 'z', 'z', 0, 'x')", "changing sqlite_temp_master" + kNot},
    {"INSERT INTO sqlite_temp_schema VALUES ('table', 'z', 'z', 0, 'x')", "changing sqlite_temp_master" + kNot},
    {"UPDATE sqlite_master SET sql = 'x'", "table sqlite_master may not be modified"},
    {"update SQLITE_SCHEMA set sql = 'x'", "table sqlite_master may not be modified"},
    {"DELETE FROM sqlite_master", "table sqlite_master may not be modified"},
    {"delete from Sqlite_Schema", "table sqlite_master may not be modified"},
    // This build has no sqlite_dbpage table at all; dbstat is there and refused.
    {"SELECT * FROM sqlite_dbpage", "no such table: sqlite_dbpage"},
    {"SELECT * FROM dbstat", "reading dbstat" + kNot},
    {"select * from DBSTAT", "reading dbstat" + kNot},
    {"INSERT INTO t(b) SELECT name FROM dbstat", "reading dbstat" + kNot},
    {"CREATE TABLE s AS SELECT * FROM dbstat", "reading dbstat" + kNot},
    {"SELECT load_extension('/tmp/evil.so')", "the function load_extension" + kNot},
    {"SELECT LOAD_EXTENSION('/tmp/evil.so', 'init')", "the function load_extension" + kNot},
    {"SELECT fts3_tokenizer('simple')", "the function fts3_tokenizer" + kNot},
    {"SELECT Fts3_Tokenizer('simple', x'00')", "the function fts3_tokenizer" + kNot},
    {"CREATE TABLE g(a, b AS (load_extension(a)))", "the function load_extension" + kNot},
    {"CREATE INDEX ie ON t(load_extension(b))", "the function load_extension" + kNot},
    // readfile, writefile and edit belong to the sqlite3 shell and are not in this build.
    {"SELECT readfile('/etc/passwd')", "no such function: readfile"},
    {"SELECT WriteFile('/tmp/x', 'y')", "no such function: WriteFile"},
    {"SELECT edit('x')", "no such function: edit"},
    {"PRAGMA journal_mode", "PRAGMA journal_mode" + kNot},
    {"PRAGMA journal_mode = DELETE", "setting PRAGMA journal_mode" + kNot},
    {"PRAGMA main.journal_mode = DELETE", "setting PRAGMA journal_mode" + kNot},
    {"PRAGMA temp.journal_mode", "PRAGMA journal_mode" + kNot},
    {"PRAGMA read_uncommitted = 1", "setting PRAGMA read_uncommitted" + kNot},
    {"PRAGMA writable_schema = 1", "setting PRAGMA writable_schema" + kNot},
    {"PRAGMA foreign_keys = OFF", "setting PRAGMA foreign_keys" + kNot},
    {"PRAGMA trusted_schema = ON", "setting PRAGMA trusted_schema" + kNot},
    {"PRAGMA compile_options", "PRAGMA compile_options" + kNot},
    {"SELECT * FROM pragma_journal_mode", "PRAGMA journal_mode" + kNot},
    {"SELECT * FROM main.pragma_journal_mode", "PRAGMA journal_mode" + kNot},
    {"select * from PRAGMA_COMPILE_OPTIONS", "PRAGMA compile_options" + kNot},
    {"SELECT * FROM pragma_function_list", "PRAGMA function_list" + kNot},
    {"VACUUM", "VACUUM" + kNot},
    {"vacuum", "VACUUM" + kNot},
    {"VACUUM main", "VACUUM" + kNot},
    {"  /* tidy */ VACUUM", "VACUUM" + kNot},
    {"VACUUM INTO '@OUT@'", "VACUUM" + kNot},
    {";VACUUM INTO '@OUT@'", "VACUUM" + kNot},
    {"; ; VACUUM INTO '@OUT@'", "VACUUM" + kNot},
    {";\n-- c\n;vacuum main into '@OUT@'", "VACUUM" + kNot},
    {"WITH x AS (SELECT 1) INSERT INTO sqlite_master SELECT 'table', 'z', 'z', 0, 'x' FROM x",
     "changing sqlite_master" + kNot},
    {"WITH x AS (SELECT 1) DELETE FROM sqlite_master", "table sqlite_master may not be modified"},
    {"WITH x AS (SELECT 1) UPDATE sqlite_schema SET sql = 'x'", "table sqlite_master may not be modified"},
    {"WITH x AS (SELECT 1) SELECT * FROM dbstat", "reading dbstat" + kNot},
    {"WITH x AS (SELECT 1) SELECT load_extension('x') FROM x", "the function load_extension" + kNot},
    // ANALYZE would first create sqlite_stat1, and that change to the schema table is refused first.
    {"ANALYZE", "changing sqlite_master" + kNot},
};

TEST_F(AppConnection, HostileStatementsAreRefused) {
  const std::string out = (dir / "copy.db").string();
  // Each entry is copied because the table is const and the placeholder is replaced in place. All
  // of them run on the same connection, so a refusal must also leave it usable for the next one.
  for (Hostile h : kHostile) {
    // Five is the length of @OUT@.
    if (auto at = h.sql.find("@OUT@"); at != std::string::npos) h.sql.replace(at, 5, out);
    EXPECT_EQ(run(h.sql), h.message) << h.sql;
  }
  // Looks at the disk as well as the messages, as an error text alone wouldn't prove that no copy
  // was made.
  EXPECT_FALSE(std::filesystem::exists(out)) << "a copy of the database was written";
  // Nothing above changed the clinic's data or schema.
  auto st = conn->Prepare("SELECT group_concat(name) FROM sqlite_master");
  // group_concat folds all the names into one row, so a single step is enough. Had an entry
  // managed to add a table z, the text would be something like "t,z" and not "t".
  ASSERT_TRUE(st && st->Step().value());
  EXPECT_EQ(st->Text(0), "t");
}

TEST_F(AppConnection, AStoredDefaultCannotCallAForbiddenFunction) {
  // The engine asks the authorizer about the functions of a column default when the table is made.
  EXPECT_EQ(run("CREATE TABLE d(a DEFAULT (load_extension('/tmp/evil.so')))"),
            "the function load_extension" + kNot);
  // A default already in the file (made by an unrestricted connection) meets the authorizer when used.
  {
    // The run above must have failed for this to work: had it made d, this CREATE TABLE would
    // report that the table exists. The store's own connection accepts the default that the
    // restricted one refused.
    auto own = store.open();
    ASSERT_TRUE(own);
    ASSERT_FALSE(own.value()->Exec("CREATE TABLE d(a DEFAULT (load_extension('/tmp/evil.so')))"));
  }
  // conn was opened before d existed. SQLite notices the changed schema and reads it again, then
  // compiles the stored default for this insert, and that is when the authorizer is asked.
  EXPECT_EQ(run("INSERT INTO d DEFAULT VALUES"), "the function load_extension" + kNot);
}

TEST_F(AppConnection, RefusalsCarryTheirCodeAndWhereTheyHappened) {
  auto st = conn->Prepare("ATTACH 'x.db' AS x");
  ASSERT_FALSE(st);
  // errorAs gives a pointer to the typed error inside the general one, or null if it holds another
  // type, so the pointer is checked before its fields are read.
  const auto* e = errorAs<sqlite::Err>(st.error());
  ASSERT_NE(e, nullptr);
  // 23 is SQLITE_AUTH, the code SQLite gives when an authorizer denies an action.
  EXPECT_EQ(e->Code, 23);
  EXPECT_TRUE(e->Prepare);
  // A table-valued pragma compiles its pragma while it runs, so the refusal comes from the step.
  auto tv = conn->Prepare("SELECT * FROM pragma_journal_mode");
  // Preparing succeeds here, which is what sets this case apart from the ATTACH above.
  ASSERT_TRUE(tv);
  auto row = tv->Step();
  ASSERT_FALSE(row);
  const auto* se = errorAs<sqlite::Err>(row.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, 23);
  // The flag is what lets a caller tell a statement that never compiled from one that failed while
  // running; the code is 23 in both cases.
  EXPECT_FALSE(se->Prepare);
}

// Without its first-word test, VACUUM reaches the engine. In this SQLite the copy is still not
// written, because VACUUM attaches its target internally and that ATTACH meets the authorizer;
// the first-word test must not rely on that, but the layer beneath holds too.
TEST_F(AppConnection, VacuumThatReachesTheEngineStillWritesNoFile) {
  const std::string out = (dir / "direct.db").string();
  // The last element is wrapped in std::string because the braces need elements of one type for
  // the loop to deduce its list; a bare literal beside two strings wouldn't compile.
  for (const std::string& sql : {";VACUUM INTO '" + out + "'", "VACUUM INTO '" + out + "'", std::string(";VACUUM")}) {
    // Exec is called directly and not through run, so refuseStatement has no say.
    const auto err = conn->Exec(sql);
    ASSERT_TRUE(err) << sql;
    // The word ATTACH shows which layer answered. The first-word test would have said VACUUM.
    EXPECT_EQ(err.text(), "ATTACH" + kNot) << sql;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

const char* const kAllowed[] = {
    "CREATE TABLE u(a)",
    "CREATE TABLE main.m(a)",
    "CREATE INDEX ui ON u(a)",
    "ALTER TABLE u ADD COLUMN b",
    "ALTER TABLE u RENAME TO u2",
    "ALTER TABLE u2 RENAME COLUMN b TO c",
    "REINDEX",
    "REINDEX u2",
    "DROP INDEX ui",
    "DROP TABLE u2",
    "DROP TABLE MAIN.m",
    "SELECT * FROM sqlite_master",
    "SELECT name FROM sqlite_schema",
    "SELECT * FROM temp.sqlite_master",
    "INSERT INTO t(b) VALUES ('x') RETURNING a",
    ";INSERT INTO t(b) VALUES ('y')",
    "UPDATE t SET b = upper(b) WHERE a > 1",
    "DELETE FROM t WHERE b = 'Y'",
    "SAVEPOINT s",
    "RELEASE s",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT i FROM n",
    "WITH x AS (SELECT 'z' AS v) INSERT INTO t(b) SELECT v FROM x",
    "PRAGMA table_info(t)",
    "PRAGMA main.table_info(t)",
    "PRAGMA Main.TABLE_XINFO(t)",
    "PRAGMA index_list(t)",
    "PRAGMA foreign_key_list(t)",
    "PRAGMA table_list",
    "PRAGMA database_list",
    "PRAGMA read_uncommitted",
    "SELECT * FROM pragma_table_info('t')",
    "SELECT * FROM pragma_table_info('t', 'main')",
    "SELECT lower('A'), json('{}'), sqlite_version(), abs(-1)",
};

TEST_F(AppConnection, OrdinaryWorkRuns) {
  for (const char* sql : kAllowed) EXPECT_EQ(run(sql), "") << sql;
  const sqlite::Value list[] = {std::string("[1, \"two\", null]")};
  auto st = conn->Prepare("SELECT value FROM json_each(?)");
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_FALSE(st->Bind(list));
  std::vector<sqlite::Value> got;
  // An error also ends this loop, and then shows as missing values in the comparison below.
  for (auto row = st->Step(); row && row.value(); row = st->Step()) got.push_back(st->Value(0));
  // The variant type is compared along with the value: a JSON number must come back as a 64-bit
  // integer, not as text, and a JSON null as Null.
  EXPECT_EQ(got, (std::vector<sqlite::Value>{std::int64_t{1}, std::string("two"), sqlite::Null{}}));
}

// ---- what comes before the first word, as the engine reads it ----

#define BOM "\xEF\xBB\xBF"

struct Prefix {
  // What is put in front of a statement, joined to it with no space between.
  std::string text;
  bool skipped;  // the engine passes over it and compiles the statement after it
};

std::ostream& operator<<(std::ostream& o, const Prefix& p) { return o << testing::PrintToString(p.text); }

const Prefix kPrefixes[] = {
    {"", true},
    {" \t\n\f\r", true},
    {BOM, true},
    {BOM BOM, true},
    {" \v\v", true},  // a vertical tab inside a run of white space
    {"\n\v", true},
    {"-- note\n", true},
    {"-- note\n\v", true},
    {"/* note */", true},
    {"/**/", true},
    {"/* a *//* b */", true},
    {"/* " BOM " */", true},
    {";", true},
    {"; ;\n;", true},
    {BOM "-- x\n;" BOM "\t", true},
    {";" BOM "/* c */\f", true},
    // What the engine doesn't pass over: it then compiles nothing, or fails on a syntax error.
    {"\v", false},
    {BOM "\v", false},
    {std::string("\xEF\xBB", 2), false},
    {"\xC2\xA0", false},  // a no-break space is a letter of an identifier to the engine
    {"/*/ ", false},
    {std::string("\0", 1), false},
    {std::string("-- x\0\n", 6), false},
    {std::string("/* \0 */", 7), false},
    {"(", false},
    {"x", false},
};

class PrefixTest : public ::testing::TestWithParam<Prefix> {};

// The table above is the engine's reading, not ours: check it against the engine itself.
TEST_P(PrefixTest, IsWhatTheEngineSkips) {
  // A plain connection in memory, without the policy, so the answer is the engine's parser and
  // nothing else.
  auto c = sqlite::Conn::Open(":memory:");
  ASSERT_TRUE(c);
  auto st = c.value()->Prepare(GetParam().text + "SELECT 42");
  // Both halves are needed: Prepare can succeed on text with no statement in it, and that result
  // is empty.
  const bool compiled = st && !st->empty();
  EXPECT_EQ(compiled, GetParam().skipped) << (st ? "" : st.error().text());
}

TEST_P(PrefixTest, LeavesTheStatementsKindAsItIs) {
  const char* const statements[] = {
      "VACUUM", "vacuum INTO 'x.db'", "CREATE TABLE n(x)", "Drop TABLE n", "ALTER TABLE t ADD c",
      "INSERT INTO t(b) VALUES ('x')", "replace INTO t(b) VALUES ('x')", "UPDATE t SET b = b",
      "DELETE FROM t", "WITH x AS (SELECT 1) DELETE FROM t", "SELECT 1", "PRAGMA table_info(t)",
  };
  // The prefixed and the bare statement are compared with each other and not with fixed answers,
  // so a new entry in the list needs no expected values.
  for (const std::string bare : statements) {
    const std::string sql = GetParam().text + bare;
    if (GetParam().skipped) {
      EXPECT_EQ(firstWord(sql), firstWord(bare)) << sql;
      EXPECT_EQ(refuseStatement(sql), refuseStatement(bare)) << sql;
      EXPECT_EQ(isDDL(sql), isDDL(bare)) << sql;
      // Both values are tried because the flag changes the answer for WITH, and a prefix must not
      // disturb either outcome.
      for (const bool readonly : {false, true}) {
        EXPECT_EQ(statementKind(sql, readonly).countChanges, statementKind(bare, readonly).countChanges) << sql;
        EXPECT_EQ(statementKind(sql, readonly).reportLast, statementKind(bare, readonly).reportLast) << sql;
      }
    } else {
      // When the engine doesn't skip the prefix, the scanner mustn't either; otherwise it would
      // see a VACUUM or CREATE where the engine sees something else.
      EXPECT_NE(firstWord(sql), firstWord(bare)) << sql;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrefixTest, ::testing::ValuesIn(kPrefixes));

TEST_F(AppConnection, WhateverComesFirstVacuumIsRefusedAndSchemaStatementsRun) {
  const std::string copy = (dir / "copy.db").string();
  int made = 0;
  for (const auto& p : kPrefixes) {
    // Run for both kinds of prefix, as the file check at the end of the loop has to hold for each.
    const std::string vacuum = run(p.text + "VACUUM INTO '" + copy + "'");
    if (p.skipped) {
      EXPECT_EQ(vacuum, "VACUUM" + kNot) << testing::PrintToString(p.text);
      EXPECT_EQ(run(p.text + "VACUUM"), "VACUUM" + kNot) << testing::PrintToString(p.text);
      // The counter gives each skipped prefix a table of its own, t1, t2 and so on, clear of the
      // fixture's t.
      const std::string table = "t" + std::to_string(++made);
      // Shows that a skipped prefix doesn't block permitted work: the schema change must still be
      // recognised as one for its writes to the schema table to pass.
      EXPECT_EQ(run(p.text + "CREATE TABLE " + table + "(x)"), "") << testing::PrintToString(p.text);
      EXPECT_EQ(run(p.text + "DROP TABLE " + table), "") << testing::PrintToString(p.text);
    } else {
      // Nothing compiled, or the engine can't read it.
      EXPECT_TRUE(vacuum.empty() || vacuum.find("syntax error") != std::string::npos ||
                  vacuum.starts_with("unrecognized token"))
          << testing::PrintToString(p.text) << vacuum;
    }
    // Checked after each prefix, so a failure names the one that let a copy be written.
    EXPECT_FALSE(std::filesystem::exists(copy)) << testing::PrintToString(p.text);
  }
}

}  // namespace
}  // namespace velnor::store
