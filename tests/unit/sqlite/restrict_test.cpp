#include "sqlite/restrict.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sqlite/sqlite.h"
#include "support/tempdir.h"
#include "unit/sqlite/err_of.h"

namespace velnor::sqlite {
namespace {

using test::TempDir;

// Authorizers are plain function pointers, so the switches the tests flip are globals.
std::atomic<bool> refuseReads{false};
std::atomic<int> refusalsSeen{0};

std::string allowAll(std::string_view, int, std::string_view, std::string_view, std::string_view, std::string_view) {
  return {};
}

// Refuses ATTACH, and every column read while refuseReads is set, each refusal numbered so that
// a test can tell which one was reported.
std::string testPolicy(std::string_view, int action, std::string_view, std::string_view column, std::string_view,
                       std::string_view) {
  if (action == SQLITE_ATTACH) return "ATTACH";
  if (action == SQLITE_READ && column == "secret") return "reading column secret";
  if (action == SQLITE_READ && refuseReads.load() && !column.empty()) {
    return "reading column " + std::string(column) + " (refusal " + std::to_string(++refusalsSeen) + ")";
  }
  return {};
}

using test::errOf;

class RestrictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refuseReads = false;
    refusalsSeen = 0;
    auto c = Conn::Open(path());
    ASSERT_TRUE(c);
    conn = std::move(c).value();
    ASSERT_FALSE(conn->Exec("CREATE TABLE t(a, b)"));
    ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES (1, 2)"));
    ASSERT_FALSE(conn->Restrict(&testPolicy));
  }
  void TearDown() override { refuseReads = false; }

  std::string path() const { return (dir / "r.db").string(); }

  TempDir dir;
  std::unique_ptr<Conn> conn;
};

TEST_F(RestrictTest, OnlyTheFirstRefusalIsReported) {
  refuseReads = true;
  auto st = conn->Prepare("SELECT a, b FROM t");
  ASSERT_FALSE(st);
  const Err& e = errOf(st.error());
  EXPECT_EQ(e.Code, 23);
  EXPECT_TRUE(e.Prepare);
  EXPECT_EQ(e.Msg, "reading column a (refusal 1) is not allowed on a clinic server");
  // SQLite stops compiling at its first denial, so a second refusal for the same text is played
  // straight into the bridge: it is denied but doesn't replace the first.
  EXPECT_EQ(authorizerTrampoline(conn->handle(), SQLITE_READ, "t", "b", "main", nullptr), SQLITE_DENY);
  EXPECT_EQ(refusalsSeen.load(), 2);
  EXPECT_EQ(conn->err(SQLITE_AUTH, true).text(), "reading column a (refusal 1) is not allowed on a clinic server");
}

TEST_F(RestrictTest, TheNextAllowedStatementRuns) {
  ASSERT_FALSE(conn->Prepare("ATTACH ':memory:' AS x"));
  auto st = conn->Prepare("SELECT a + b FROM t");
  ASSERT_TRUE(st) << st.error().text();
  auto row = st->Step();
  ASSERT_TRUE(row && row.value());
  EXPECT_EQ(st->Int64(0), 3);
  // An ordinary failure after a refusal carries the engine's own message, not the old refusal.
  auto bad = conn->Prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(errOf(bad.error()).Msg, "no such column: nope");
  EXPECT_EQ(errOf(bad.error()).Code, 1);
}

TEST_F(RestrictTest, ARefusedStatementAfterAnAllowedOneReportsItsRefusal) {
  auto st = conn->Prepare("SELECT 1; ATTACH ':memory:' AS x");
  ASSERT_FALSE(st);
  const Err& e = errOf(st.error());
  EXPECT_EQ(e.Code, 23);
  EXPECT_EQ(e.Msg, "ATTACH is not allowed on a clinic server");
  EXPECT_TRUE(e.Prepare);
}

TEST_F(RestrictTest, ARefusalWhileRecompilingInsideStepHasThePrepareFlagClear) {
  auto st = conn->Prepare("SELECT a FROM t");
  ASSERT_TRUE(st) << st.error().text();
  // Another connection changes the schema; the next step recompiles the statement, and by then the
  // policy refuses what it reads.
  auto other = Conn::Open(path());
  ASSERT_TRUE(other);
  ASSERT_FALSE(other.value()->Exec("CREATE TABLE u(x)"));
  refuseReads = true;
  auto row = st->Step();
  ASSERT_FALSE(row);
  const Err& e = errOf(row.error());
  EXPECT_EQ(e.Code, 23);
  EXPECT_EQ(e.Msg, "reading column a (refusal 1) is not allowed on a clinic server");
  EXPECT_FALSE(e.Prepare);
}

TEST_F(RestrictTest, AKeptStatementIsAuthorizedAgainAfterASchemaChange) {
  conn->DropStatements();
  {
    auto st = conn->Prepare("SELECT * FROM t");
    ASSERT_TRUE(st) << st.error().text();
    auto row = st->Step();
    ASSERT_TRUE(row && row.value());
  }
  ASSERT_EQ(conn->cachedStatements(), 1u);
  // Another connection adds a column the policy refuses: the same text now reads it.
  auto other = Conn::Open(path());
  ASSERT_TRUE(other);
  ASSERT_FALSE(other.value()->Exec("ALTER TABLE t ADD COLUMN secret"));
  auto st = conn->Prepare("SELECT * FROM t");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(conn->cachedStatements(), 0u);  // the kept statement, taken out
  auto row = st->Step();
  ASSERT_FALSE(row);
  const Err& e = errOf(row.error());
  EXPECT_EQ(e.Code, 23);
  EXPECT_EQ(e.Msg, "reading column secret is not allowed on a clinic server");
  st->Finalize();
  // Refused once, refused every time after: fresh or kept, the statement never runs.
  for (int k = 0; k < 2; ++k) {
    auto again = conn->Prepare("SELECT * FROM t");
    ASSERT_FALSE(again) << "round " << k;
    EXPECT_EQ(errOf(again.error()).Msg, "reading column secret is not allowed on a clinic server");
  }
}

TEST(Restrict, NoDatabaseCanBeAttachedEvenWhenThePolicyAllowsIt) {
  TempDir dir;
  auto c = Conn::Open((dir / "a.db").string());
  ASSERT_TRUE(c);
  ASSERT_FALSE(c.value()->Restrict(&allowAll));
  const auto err = c.value()->Exec("ATTACH '" + (dir / "b.db").string() + "' AS b");
  ASSERT_TRUE(err);
  EXPECT_EQ(errOf(err).Msg, "too many attached databases - max 0");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.db"));
}

TEST(Restrict, DefensiveModeAndUntrustedSchemaAreOn) {
  TempDir dir;
  auto c = Conn::Open((dir / "a.db").string());
  ASSERT_TRUE(c);
  ASSERT_FALSE(c.value()->Restrict(&allowAll));
  // Defensive mode keeps writable_schema from unlocking the schema tables.
  ASSERT_FALSE(c.value()->Exec("PRAGMA writable_schema = ON"));
  const auto err = c.value()->Exec("INSERT INTO sqlite_master VALUES ('table', 'z', 'z', 0, 'CREATE TABLE z(a)')");
  ASSERT_TRUE(err);
  EXPECT_EQ(errOf(err).Msg, "table sqlite_master may not be modified");
  // With an untrusted schema a stored default can't call a function that isn't innocuous.
  ASSERT_FALSE(c.value()->Exec("CREATE TABLE d(a DEFAULT (load_extension('x')))"));
  const auto use = c.value()->Exec("INSERT INTO d DEFAULT VALUES");
  ASSERT_TRUE(use);
  EXPECT_EQ(errOf(use).Msg, "unsafe use of load_extension()");
}

TEST(Registry, AClosedConnectionLeavesTheRegistry) {
  TempDir dir;
  auto c = Conn::Open((dir / "a.db").string());
  ASSERT_TRUE(c);
  sqlite3* h = c.value()->handle();
  EXPECT_FALSE(registered(h));
  ASSERT_FALSE(c.value()->Restrict(&allowAll));
  EXPECT_TRUE(registered(h));
  ASSERT_FALSE(c.value()->Close());
  EXPECT_FALSE(registered(h));
}

TEST(Registry, ACallbackForAnUnknownHandleIsDenied) {
  int notAConnection = 0;
  EXPECT_EQ(authorizerTrampoline(&notAConnection, SQLITE_SELECT, nullptr, nullptr, nullptr, nullptr), SQLITE_DENY);
  forget(reinterpret_cast<sqlite3*>(&notAConnection));  // never entered: nothing happens
}

// Many restricted connections compile at once; each sees its own authorizer decisions and its
// own refusal text.
TEST(Registry, ConnectionsCompileInParallel) {
  TempDir dir;
  {
    auto c = Conn::Open((dir / "p.db").string());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c.value()->Exec("PRAGMA journal_mode = WAL"));
    ASSERT_FALSE(c.value()->Exec("CREATE TABLE t(a)"));
  }
  constexpr int kThreads = 8;
  std::mutex mu;
  std::vector<std::string> problems;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    problems.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto c = Conn::Open((dir / "p.db").string());
      if (!c) return note(c.error().text());
      // Connections opening a WAL database together may meet each other's locks briefly.
      if (auto err = c.value()->Exec("PRAGMA busy_timeout = 20000")) return note(err.text());
      if (auto err = c.value()->Restrict(&testPolicy)) return note(err.text());
      for (int k = 0; k < 50; ++k) {
        auto refused = c.value()->Prepare("ATTACH ':memory:' AS x" + std::to_string(i));
        if (refused) {
          note("ATTACH was allowed");
        } else if (refused.error().text() != "ATTACH is not allowed on a clinic server") {
          note(refused.error().text());
        }
        auto ok = c.value()->Prepare("SELECT count(*) FROM t");
        if (!ok) note(ok.error().text());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(problems.empty()) << problems.front();
}

}  // namespace
}  // namespace velnor::sqlite
