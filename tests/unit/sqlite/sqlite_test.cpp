/*
 * Exercises the SQLite wrapper against a real database file in a temporary folder. Most tests use
 * ConnTest, which opens a fresh connection per test; a statement is prepared from it, bound,
 * stepped and read, and goes back to the connection's cache of kept statements when it is
 * finalized or destroyed. The tests fix exact error codes and messages, the Prepare flag that
 * tells compile and binding errors from run-time ones, the bytes that survive a round trip, and
 * the behaviour on close, interrupt and reuse.
 */
#include "sqlite/sqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/tempdir.h"
#include "unit/sqlite/err_of.h"

namespace velnor::sqlite {
namespace {

using test::TempDir;

using test::errOf;

class ConnTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use conn without
  // checking it for null.
  void SetUp() override {
    auto c = Conn::Open((dir / "t.db").string());
    ASSERT_TRUE(c) << c.error().text();
    conn = std::move(c).value();
  }

  // Runs a one-column query and returns its single value.
  Value scalar(const std::string& sql, std::vector<Value> params = {}) {
    auto st = conn->Prepare(sql);
    // ASSERT macros only work in functions that return void, so failures are thrown here;
    // GoogleTest reports an uncaught exception as a failed test.
    if (!st) throw std::runtime_error(st.error().text());
    // An error object is true when something went wrong, while a result such as st is true on
    // success. That is why tests write ASSERT_FALSE around Exec and Bind but ASSERT_TRUE around
    // Prepare and Step.
    if (auto err = st->Bind(params)) throw std::runtime_error(err.text());
    auto row = st->Step();
    // Step has three outcomes: an error, success with false when there is no row, and success with
    // true when a row can be read.
    if (!row || !row.value()) throw std::runtime_error("no row from " + sql);
    return st->Value(0);
  }

  // Members are destroyed in reverse order, so conn goes before the folder that holds its file.
  TempDir dir;
  std::unique_ptr<Conn> conn;
};

// SQLite creates a missing database file but not a missing folder, which makes this a dependable
// way to get an open error. No SQL is involved, so Prepare stays false.
TEST(Open, MissingFolderFailsWithTheEngineCodeAndNoPrepareFlag) {
  TempDir dir;
  auto c = Conn::Open((dir / "no-such-folder" / "x.db").string());
  ASSERT_FALSE(c);
  const Err& e = errOf(c.error());
  EXPECT_EQ(e.Code, 14);  // SQLITE_CANTOPEN
  EXPECT_EQ(e.Msg, "unable to open database file");
  EXPECT_FALSE(e.Prepare);
  EXPECT_EQ(c.error().text(), e.Msg);
}

TEST(Version, IsThePinnedEngine) { EXPECT_EQ(Version(), "3.54.1"); }

TEST(OutOfMemoryText, NamesTheSize) {
  EXPECT_STREQ(OutOfMemory(4096).what(), "sqlite: out of memory (4096 bytes)");
}

TEST(MakeErr, IsFoundThroughWrapping) {
  // wrap puts its formatted text in front of the message but keeps the Err underneath, so a caller
  // can still branch on the code after context was added.
  const auto wrapped = wrap(makeErr(19, "constraint", false), "can't save {}", "x");
  EXPECT_EQ(wrapped.text(), "can't save x: constraint");
  ASSERT_NE(errorAs<Err>(wrapped), nullptr);
  EXPECT_EQ(errorAs<Err>(wrapped)->Code, 19);
}

struct PrepareCase {
  const char* sql;
  bool statement;  // a statement comes back
};

std::ostream& operator<<(std::ostream& o, const PrepareCase& c) { return o << testing::PrintToString(c.sql); }

// ConnTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PrepareText : public ConnTest, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareText, GivesOneStatementOrNone) {
  auto st = conn->Prepare(GetParam().sql);
  // Text without a statement is no error: Prepare succeeds and hands back a Stmt for which empty()
  // is true.
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(!st->empty(), GetParam().statement);
  if (GetParam().statement) {
    auto row = st->Step();
    ASSERT_TRUE(row && row.value());
    // Each case with a statement selects 7, so reading 7 shows that empty statements and comments
    // around it were passed over.
    EXPECT_EQ(st->Int64(0), 7);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepareText,
                         ::testing::Values(PrepareCase{"", false}, PrepareCase{"   \n\t", false},
                                           PrepareCase{"-- only a comment", false},
                                           PrepareCase{"/* only a comment */", false}, PrepareCase{";;", false},
                                           PrepareCase{"SELECT 7", true}, PrepareCase{"SELECT 7;", true},
                                           PrepareCase{"SELECT 7;  \n", true},
                                           PrepareCase{"SELECT 7; -- trailing comment", true},
                                           PrepareCase{"SELECT 7 ; /* c */ ;; ", true},
                                           PrepareCase{";; ; SELECT 7", true}));

TEST_F(ConnTest, TwoStatementsAreRefusedWithMisuse) {
  // In the third text the second statement hides behind a line comment, so the remainder has to be
  // scanned past comments before it counts as empty.
  for (const char* sql : {"SELECT 1; SELECT 2", "SELECT 1;SELECT 2;", "SELECT 1; -- x\n SELECT 2"}) {
    auto st = conn->Prepare(sql);
    ASSERT_FALSE(st) << sql;
    const Err& e = errOf(st.error());
    EXPECT_EQ(e.Code, 21);
    EXPECT_EQ(e.Msg, "You can only execute one statement at a time.");
    EXPECT_TRUE(e.Prepare);
  }
}

TEST_F(ConnTest, AnErrorInTheRemainderIsReported) {
  // The first statement is sound, yet the whole call fails, and with the syntax error of the
  // remainder rather than the message about two statements.
  auto st = conn->Prepare("SELECT 1; SELEC 2");
  ASSERT_FALSE(st);
  EXPECT_EQ(errOf(st.error()).Msg, "near \"SELEC\": syntax error");
  EXPECT_TRUE(errOf(st.error()).Prepare);
}

TEST_F(ConnTest, SyntaxErrorIsAPrepareError) {
  auto st = conn->Prepare("SELEC 1");
  ASSERT_FALSE(st);
  const Err& e = errOf(st.error());
  EXPECT_EQ(e.Code, 1);
  EXPECT_EQ(e.Msg, "near \"SELEC\": syntax error");
  EXPECT_TRUE(e.Prepare);
}

TEST_F(ConnTest, WrongNumberOfValuesBindsNothing) {
  auto st = conn->Prepare("SELECT ?");
  ASSERT_TRUE(st);
  const Value two[] = {std::int64_t{1}, std::int64_t{2}};
  const auto err = st->Bind(two);
  ASSERT_TRUE(err);
  const Err& e = errOf(err);
  EXPECT_EQ(e.Code, 25);
  EXPECT_EQ(e.Msg, "Incorrect number of bindings supplied. The current statement uses 1, and there are 2 supplied.");
  EXPECT_TRUE(e.Prepare);
  // The refused Bind leaves the statement usable. Its parameter is still unbound, and SQLite reads
  // an unbound parameter as NULL.
  auto row = st->Step();
  ASSERT_TRUE(row && row.value());
  EXPECT_EQ(st->Type(0), kNull);
}

TEST_F(ConnTest, EveryKindRoundTrips) {
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal. Strings with a zero byte are given their length, since the constructor
  // would otherwise stop at that byte.
  const Value cases[] = {Null{},
                         std::int64_t{-9223372036854775807LL - 1},
                         std::int64_t{42},
                         2.5,
                         std::string(""),
                         std::string("h\xc3\xa9llo"),
                         std::string("a\0b", 3),
                         Blob{""},
                         Blob{std::string("\x00\xff\x01", 3)}};
  for (const auto& v : cases) {
    // The comparison covers the kind as well as the content, so text that came back as a blob with
    // the same bytes would fail.
    EXPECT_EQ(scalar("SELECT ?", {v}), v) << "kind " << v.index();
  }
}

TEST_F(ConnTest, EmptyBytesAreABlobNotNull) {
  // SQLite binds NULL when it is handed a null data pointer, which an empty value can easily
  // produce. typeof asks the engine itself what it received.
  EXPECT_EQ(scalar("SELECT typeof(?)", {Blob{""}}), Value(std::string("blob")));
  EXPECT_EQ(scalar("SELECT typeof(?)", {std::string("")}), Value(std::string("text")));
}

TEST_F(ConnTest, TextWithAZeroByteKeepsAllItsBytes) {
  ASSERT_FALSE(conn->Exec("CREATE TABLE t(a)"));
  const Value v[] = {std::string("ab\0cd", 5)};
  ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES (?)", v));
  // length() of text counts only up to the first zero byte and would give 2 here; the cast to BLOB
  // makes it count all 5 bytes.
  EXPECT_EQ(scalar("SELECT length(CAST(a AS BLOB)) FROM t"), Value(std::int64_t{5}));
  auto st = conn->Prepare("SELECT a FROM t");
  ASSERT_TRUE(st && st->Step().value());
  EXPECT_EQ(st->Text(0), std::string("ab\0cd", 5));
}

TEST_F(ConnTest, EmptyAndNullColumnsReadAsEmpty) {
  auto st = conn->Prepare("SELECT '', NULL, x''");
  ASSERT_TRUE(st && st->Step().value());
  EXPECT_EQ(st->Text(0), "");
  // Text gives an empty string for NULL too, so a caller who must tell NULL from '' needs Value or
  // Type.
  EXPECT_EQ(st->Text(1), "");
  EXPECT_EQ(st->Value(1), Value(Null{}));
  EXPECT_EQ(st->Bytes(2), Blob{""});
  EXPECT_EQ(st->Value(2), Value(Blob{""}));
  EXPECT_EQ(st->ColumnNames(), (std::vector<std::string>{"''", "NULL", "x''"}));
}

TEST_F(ConnTest, UniqueViolationGivesTheExtendedCode) {
  ASSERT_FALSE(conn->Exec("CREATE TABLE t(a UNIQUE)"));
  ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES (1)"));
  const auto err = conn->Exec("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(err);
  const Err& e = errOf(err);
  // The extended code carries the primary one in its low byte: 2067 = 8 * 256 + 19, and Primary()
  // gives 19, the general constraint error.
  EXPECT_EQ(e.Code, 2067);
  EXPECT_EQ(e.Primary(), 19);
  EXPECT_EQ(e.Msg, "UNIQUE constraint failed: t.a");
  // The statement compiled without trouble and failed only when it ran, so the flag is false.
  EXPECT_FALSE(e.Prepare);
}

TEST_F(ConnTest, ResetClearsBindingsForTheNextRun) {
  ASSERT_FALSE(conn->Exec("CREATE TABLE t(a)"));
  auto st = conn->Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(st);
  for (const char* s : {"first", "second"}) {
    const Value v[] = {std::string(s)};
    ASSERT_FALSE(st->Bind(v));
    // An INSERT finishes without a row, so only the success of the step is tested, not its value.
    ASSERT_TRUE(st->Step());
    // sqlite3_reset by itself keeps the bindings; this Reset drops them too, so a value from one
    // run can't slip into the next.
    st->Reset();
  }
  // After Reset the parameter is unbound again, so a step stores NULL.
  ASSERT_TRUE(st->Step());
  st->Finalize();
  st->Finalize();  // harmless twice
  EXPECT_EQ(scalar("SELECT group_concat(coalesce(a, 'null'), ',') FROM t"), Value(std::string("first,second,null")));
}

TEST_F(ConnTest, ValuesBoundOneAtATimeWithoutACopy) {
  ASSERT_FALSE(conn->Exec("CREATE TABLE t(a, b, c)"));
  auto st = conn->Prepare("INSERT INTO t VALUES (?, ?, ?)");
  ASSERT_TRUE(st);
  // Values bound one by one bypass the count check that Bind makes, so the caller asks CheckCount
  // first.
  EXPECT_EQ(st->CheckCount(2).text(),
            "Incorrect number of bindings supplied. The current statement uses 3, and there are 2 supplied.");
  ASSERT_FALSE(st->CheckCount(3));
  // view stays alive and unchanged until the step has read it, as text bound without a copy
  // requires. Parameter positions start at 1.
  const std::string view("in\0place", 8);
  ASSERT_FALSE(st->BindText(1, view));
  ASSERT_FALSE(st->BindAt(2, Value(Blob{std::string("\x00\x01", 2)})));
  ASSERT_FALSE(st->BindAt(3, Value(std::string("moved"))));
  ASSERT_TRUE(st->Step());
  st->Reset();
  // Only the first two parameters are bound for the second row; the third was cleared by Reset and
  // is stored as NULL.
  ASSERT_FALSE(st->BindText(1, ""));
  ASSERT_FALSE(st->BindAt(2, Value(Blob{})));
  ASSERT_TRUE(st->Step());
  st->Finalize();
  // hex shows each byte, so 696E00706C616365 proves that the zero byte inside the text was stored.
  // In the second row both hex parts are empty, and only typeof tells the empty text from the
  // empty blob.
  EXPECT_EQ(scalar("SELECT group_concat(hex(a) || ':' || typeof(a) || ':' || hex(b) || ':' || typeof(b) || ':' || "
                   "coalesce(c, 'null'), ',') FROM t"),
            Value(std::string("696E00706C616365:text:0001:blob:moved,:text::blob:null")));
}

TEST_F(ConnTest, TheLengthLimitStopsValuesBeforeTheyAreMade) {
  conn->LimitLength(1000);
  // The limit is inclusive: 1000 bytes pass and 1001 fail. The statements below still compile,
  // because the size is only worked out when they run, so the error comes from Step.
  EXPECT_EQ(scalar("SELECT length(zeroblob(1000))"), Value(std::int64_t{1000}));
  for (const char* sql : {"SELECT zeroblob(1001)", "SELECT randomblob(1001)", "SELECT printf('%.*c', 1001, 'x')"}) {
    auto st = conn->Prepare(sql);
    ASSERT_TRUE(st) << sql;
    auto row = st->Step();
    ASSERT_FALSE(row) << sql;
    EXPECT_EQ(row.error().text(), "string or blob too big") << sql;
  }
}

TEST_F(ConnTest, CountersFollowTheConnection) {
  EXPECT_TRUE(conn->Autocommit());
  ASSERT_FALSE(conn->Exec("CREATE TABLE t(a)"));
  ASSERT_FALSE(conn->Exec("BEGIN"));
  EXPECT_FALSE(conn->Autocommit());
  ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES (1), (2), (3)"));
  EXPECT_EQ(conn->Changes(), 3);
  // The table is new, so its three rows get rowids 1 to 3.
  EXPECT_EQ(conn->LastInsertRowid(), 3);
  ASSERT_FALSE(conn->Exec("COMMIT"));
  EXPECT_TRUE(conn->Autocommit());
}

TEST_F(ConnTest, StatementFacts) {
  auto st = conn->Prepare("SELECT ?, ? AS b");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ParamCount(), 2);
  EXPECT_EQ(st->ColumnCount(), 2);
  EXPECT_EQ(st->ColumnName(1), "b");
  EXPECT_TRUE(st->Readonly());
  auto w = conn->Prepare("CREATE TABLE t(a)");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->Readonly());
  // A default-constructed Stmt has no engine statement behind it; these getters must answer with
  // zero, true or an empty list instead of failing.
  const Stmt none;
  EXPECT_EQ(none.ColumnCount(), 0);
  EXPECT_EQ(none.ParamCount(), 0);
  EXPECT_TRUE(none.Readonly());
  EXPECT_TRUE(none.ColumnNames().empty());
}

TEST_F(ConnTest, CloseTwiceAndInterruptAfterCloseDoNothing) {
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close());
  // Close leaves a null handle, and a late Interrupt has to notice that rather than pass it to the
  // engine.
  conn->Interrupt();
  EXPECT_EQ(conn->handle(), nullptr);
}

TEST_F(ConnTest, InterruptFromAnotherThreadStopsARunningStatement) {
  // The recursion has no end condition, so the step can't finish by itself before the interrupt
  // arrives.
  auto st = conn->Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  ASSERT_TRUE(st);
  std::atomic<bool> finished{false};
  std::thread interrupter([&] {
    // Keep interrupting until the statement has ended: an interrupt that lands before the step
    // begins may be forgotten by the engine. The bound only guards against a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished.load() && std::chrono::steady_clock::now() < limit) {
      conn->Interrupt();
      std::this_thread::yield();
    }
  });
  auto row = st->Step();
  // This must come before join, or the thread would go on interrupting until its 60 seconds are
  // over.
  finished = true;
  interrupter.join();
  ASSERT_FALSE(row);
  const Err& e = errOf(row.error());
  EXPECT_EQ(e.Code, 9);
  EXPECT_EQ(e.Msg, "interrupted");
  EXPECT_FALSE(e.Prepare);
}

TEST_F(ConnTest, ClosingWithALiveStatementIsTolerated) {
  auto st = conn->Prepare("SELECT 1");
  ASSERT_TRUE(st);
  EXPECT_FALSE(conn->Close());
  // The statement outlives the close, so finalizing it must still work when the connection has no
  // handle any more.
  st->Finalize();
}

TEST_F(ConnTest, AKeptStatementComesBackResetWithoutItsBindings) {
  // The statement inside scalar is destroyed on return and goes into the cache after having had 5
  // bound to it.
  EXPECT_EQ(std::get<std::int64_t>(scalar("SELECT ?", {std::int64_t{5}})), 5);
  EXPECT_EQ(conn->cachedStatements(), 1u);
  auto st = conn->Prepare("SELECT ?");
  ASSERT_TRUE(st);
  // Prepare takes a kept statement out of the cache, so it has one user at a time.
  EXPECT_EQ(conn->cachedStatements(), 0u);
  auto row = st->Step();
  ASSERT_TRUE(row && row.value());
  EXPECT_EQ(st->Type(0), kNull);
}

TEST_F(ConnTest, StatementsAreNeverShared) {
  ASSERT_FALSE(conn->Exec("CREATE TABLE t(x)"));
  ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES (1), (2)"));
  const std::string sql = "SELECT x FROM t ORDER BY x";
  // The Exec calls above may have left statements in the cache, so later counts are compared with
  // this starting value.
  const std::size_t kept = conn->cachedStatements();
  // Two at once on one connection: each steps on its own.
  auto a = conn->Prepare(sql);
  auto b = conn->Prepare(sql);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Step().value());
  ASSERT_TRUE(a->Step().value());
  ASSERT_TRUE(b->Step().value());
  // a was stepped twice and b once. Had both shared one engine statement, b's step would have
  // moved a's position as well.
  EXPECT_EQ(a->Int64(0), 2);
  EXPECT_EQ(b->Int64(0), 1);
  a->Finalize();
  b->Finalize();
  EXPECT_EQ(conn->cachedStatements(), kept + 1);  // one text, kept once
  // Another connection to the same file prepares its own and leaves this one's kept.
  auto other = Conn::Open((dir / "t.db").string());
  ASSERT_TRUE(other);
  auto c = other.value()->Prepare(sql);
  ASSERT_TRUE(c);
  EXPECT_EQ(conn->cachedStatements(), kept + 1);
  EXPECT_EQ(other.value()->cachedStatements(), 0u);
  c->Finalize();
  EXPECT_EQ(other.value()->cachedStatements(), 1u);
}

TEST_F(ConnTest, TheKeptStatementsAreBounded) {
  // Each number makes a different text, twice as many as the cache holds, so older entries have to
  // give way. These texts are short enough that the count limit is reached before the byte limit.
  for (int k = 0; k < static_cast<int>(Conn::kCachedStatements) * 2; ++k) {
    EXPECT_EQ(std::get<std::int64_t>(scalar(fmt::format("SELECT {}", k))), k);
    EXPECT_LE(conn->cachedStatements(), Conn::kCachedStatements);
    EXPECT_LE(conn->cachedBytes(), Conn::kCachedBytes);
  }
  EXPECT_EQ(conn->cachedStatements(), Conn::kCachedStatements);
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->cachedStatements(), 0u);
}

}  // namespace
}  // namespace velnor::sqlite
