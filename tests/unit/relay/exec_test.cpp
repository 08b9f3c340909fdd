/*
 * Runs SQL requests against a restricted in-memory database and compares the JSON answers, or the
 * class and message of a failure, byte for byte. A request is written as JSON and read by
 * readRequest, so reader, execution and answer writer are exercised together; runMany takes the
 * requests whose op is many and runExec the others. Tests share one connection among their own
 * steps, so later expectations often rest on rows left by earlier ones. The last tests cover the
 * limits: answer size, parameter count, statements left open after a failure, and memory booked
 * for an answer.
 */
#include "relay/exec.h"

#include <gtest/gtest.h>

#include "relay/proto.h"
#include "sqlite/memory.h"
#include "store/policy.h"

namespace velnor::relay {
namespace {

using Answer = std::pair<std::string, std::string>;  // (class, message) of a failure

// One restricted in-memory connection, as the web application's connections are restricted.
class Exec : public ::testing::Test {
 protected:
  // The policy is in force before the table is made, so this CREATE is itself a permitted
  // statement. id is an alias of SQLite's rowid and supplies the last value in answers, UNIQUE on
  // name gives the integrity failures, and v has no declared type so that stored values keep their
  // storage class. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto c = sqlite::Conn::Open(":memory:");
    ASSERT_TRUE(c) << c.error().text();
    db = std::move(c).value();
    ASSERT_FALSE(db->Restrict(store::appPolicy));
    ASSERT_FALSE(db->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, v)"));
  }

  // A message that can't be read is recorded as a test failure, and an empty request stands in so
  // that the caller can go on.
  static request req(const std::string& json) {
    auto r = readRequest(json);
    EXPECT_TRUE(r) << json << ": " << r.error().text();
    return r ? std::move(r).value() : request{};
  }
  // An exec of `sql` with the parameters written as JSON.
  static request exec(const std::string& sql, const std::string& p = "null") {
    // appendString writes the SQL as a quoted JSON string, so quotes and control bytes in it
    // survive. The parameters are pasted in as they are, which lets tests pass spellings such as
    // 1E2 or values that must be refused.
    std::string m = R"({"id":1,"op":"exec","sql":)";
    appendString(m, sql);
    return req(m + ",\"p\":" + p + "}");
  }
  static request many(const std::string& sql, const std::string& ps) {
    std::string m = R"({"id":1,"op":"many","sql":)";
    appendString(m, sql);
    return req(m + ",\"ps\":" + ps + "}");
  }

  // Runs the request and returns its answer. An unexpected failure is recorded and gives an empty
  // string, so a later comparison fails too rather than reading a missing value.
  std::string ok(const request& r) {
    auto out = r.Op == "many" ? runMany(*db, r) : runExec(*db, r);
    EXPECT_TRUE(out) << r.SQL << ": " << out.error().text();
    return out ? std::move(out).value() : std::string();
  }
  // The counterpart of ok: success is the test failure here, and the error is reduced by errClass
  // to the pair a client would be sent.
  Answer failed(const request& r) {
    auto out = r.Op == "many" ? runMany(*db, r) : runExec(*db, r);
    EXPECT_FALSE(out) << r.SQL << " answered " << (out ? *out : "");
    return out ? Answer{} : errClass(out.error());
  }
  std::string count() { return ok(exec("SELECT count(*) FROM t")); }

  std::unique_ptr<sqlite::Conn> db;
};

TEST_F(Exec, AnswerForms) {
  // The steps build on each other. The two inserts take ids 1 and 2, so the unfiltered UPDATE
  // reports n 2; RETURNING adds ids 3 and 4 and reports both rows with last 4; the DELETE above id
  // 2 then removes those two. n is -1 for statements that change no rows by nature, while an
  // UPDATE that matches nothing reports 0. last is filled for inserts alone, and cols is null, not
  // an empty list, when a statement has no result columns.
  const std::pair<const char*, const char*> steps[] = {
      {"SELECT id, name FROM t", R"({"id":1,"ok":true,"cols":["id","name"],"rows":[],"n":-1,"last":null})"},
      {"INSERT INTO t(name, v) VALUES ('a', 2.5)", R"({"id":1,"ok":true,"cols":null,"rows":[],"n":1,"last":1})"},
      {"INSERT INTO t(name) VALUES ('b')", R"({"id":1,"ok":true,"cols":null,"rows":[],"n":1,"last":2})"},
      {"SELECT id, v FROM t ORDER BY id", R"({"id":1,"ok":true,"cols":["id","v"],"rows":[[1,2.5],[2,null]],"n":-1,"last":null})"},
      {"UPDATE t SET v = 1 WHERE id = 99", R"({"id":1,"ok":true,"cols":null,"rows":[],"n":0,"last":null})"},
      {"UPDATE t SET v = 1", R"({"id":1,"ok":true,"cols":null,"rows":[],"n":2,"last":null})"},
      {"INSERT INTO t(name) VALUES ('c'), ('d') RETURNING id, name",
       R"({"id":1,"ok":true,"cols":["id","name"],"rows":[[3,"c"],[4,"d"]],"n":2,"last":4})"},
      {"DELETE FROM t WHERE id > 2 RETURNING name", R"({"id":1,"ok":true,"cols":["name"],"rows":[["c"],["d"]],"n":2,"last":null})"},
      {"WITH x AS (SELECT 1) DELETE FROM t WHERE id = 2", R"({"id":1,"ok":true,"cols":null,"rows":[],"n":1,"last":null})"},
      {"WITH x(k) AS (SELECT 7) SELECT k FROM x", R"({"id":1,"ok":true,"cols":["k"],"rows":[[7]],"n":-1,"last":null})"},
      {"CREATE TABLE u(x)", R"({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})"},
      {"PRAGMA table_info(u)", R"({"id":1,"ok":true,"cols":["cid","name","type","notnull","dflt_value","pk"],"rows":[[0,"x","",0,null,0]],"n":-1,"last":null})"},
      {"-- nothing but a comment", R"({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})"},
      {"", R"({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})"},
  };
  for (const auto& [sql, want] : steps) EXPECT_EQ(ok(exec(sql)), want) << sql;
}

TEST_F(Exec, IdCopiedVerbatim) {
  // The space inside the id must survive, which shows that the id is copied as text and not parsed
  // and written again. The message has no op, and the helper passes it to runExec.
  EXPECT_EQ(ok(req(R"({"id":[1, "x"],"sql":"SELECT 1 AS one"})")),
            R"({"id":[1, "x"],"ok":true,"cols":["one"],"rows":[[1]],"n":-1,"last":null})");
}

TEST_F(Exec, NoStatementIgnoresParameters) {
  // A list and a foreign object are refused as parameters elsewhere in these tests. Here they
  // pass, because with no statement to bind to the parameters are not decoded.
  EXPECT_EQ(ok(exec("/* only a comment */", R"([[1], {"x":1}, 1e99999999999999999999])")),
            R"({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})");
  EXPECT_EQ(ok(many("  ", "[[[1]]]")), R"({"id":1,"ok":true,"n":0})");
}

TEST_F(Exec, ParametersComeBackInTheirForms) {
  // A number without fraction or exponent is an integer, so -0 loses its sign and becomes 0, while
  // 1e2 is a real and returns as 100.0. 1e400 overflows to infinity, which JSON can't name; it is
  // written as 1e999, which overflows again when read. In the text case the escape for U+2028
  // comes back as its three raw bytes, but the control byte stays escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "1"},
      {"-0", "0"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1E2", "100.0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e400", "1e999"},
      {"-1e400", "-1e999"},
      {"true", "1"},
      {"false", "0"},
      {"null", "null"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"5e-324", "5e-324"},
      {R"({"$b":""})", R"({"$b":""})"},
      {R"({"$b":"AAE="})", R"({"$b":"AAE="})"},
      {R"("a\"b\\c\n\u0001 \u2028 é")", R"("a\"b\\c\n\u0001 )" "\xE2\x80\xA8" R"( é")"},
  };
  for (const auto& [param, want] : cases) {
    // Stored and read back, so the engine's own storage classes are part of the trip.
    ok(exec("DELETE FROM t"));
    ok(exec("INSERT INTO t(v) VALUES (?)", std::string("[") + param + "]"));
    EXPECT_EQ(ok(exec("SELECT v FROM t")),
              std::string(R"({"id":1,"ok":true,"cols":["v"],"rows":[[)") + want + R"(]],"n":-1,"last":null})")
        << param;
  }
  // An empty blob has to stay a blob: SQLite turns a blob bound through a null pointer into NULL,
  // and typeof would then say null.
  EXPECT_EQ(ok(exec("SELECT typeof(?), length(?)", R"([{"$b":""}, {"$b":""}])")),
            R"j({"id":1,"ok":true,"cols":["typeof(?)","length(?)"],"rows":[["blob",0]],"n":-1,"last":null})j");
}

TEST_F(Exec, RealsAndTextsWritten) {
  // Whole reals keep .0 so that a reader can tell them from integers, unless an exponent already
  // marks them, as in 1e+06. Small values switch between 0.0001, written plainly, and 1e-05.
  EXPECT_EQ(ok(exec("SELECT 3.0, 2.5, 1e6, 123456780.0, 0.0001, 0.00001, -0.0, 1.7976931348623157e308")),
            R"({"id":1,"ok":true,"cols":["3.0","2.5","1e6","123456780.0","0.0001","0.00001","-0.0","1.7976931348623157e308"],)"
            R"("rows":[[3.0,2.5,1e+06,1.2345678e+08,0.0001,1e-05,-0.0,1.7976931348623157e+308]],"n":-1,"last":null})");
  // E2 82 starts a three-byte character that 41 breaks off. Each of the two stray bytes becomes
  // its own U+FFFD, then A and the valid C3 A9 follow. In the column name the quote is escaped
  // while / and < are left alone.
  EXPECT_EQ(ok(exec("SELECT CAST(x'E28241C3A9' AS TEXT) AS \"q\"\"/<\"")),
            "{\"id\":1,\"ok\":true,\"cols\":[\"q\\\"/<\"],\"rows\":[[\"\xEF\xBF\xBD\xEF\xBF\xBD\x41\xC3\xA9\"]],"
            "\"n\":-1,\"last\":null}");
}

TEST_F(Exec, Failures) {
  // This row makes the later insert of the same name a duplicate, and the final count of 1 shows
  // that none of the failing requests added a row.
  ok(exec("INSERT INTO t(name) VALUES ('a')"));
  // The VACUUM refusal has to see past case and leading comments. 9223372036854775808 is one above
  // the largest 64-bit integer. The last entry has no parameter lists and still fails, so many
  // prepares its statement even when there is nothing to run.
  const std::pair<request, Answer> cases[] = {
      {exec("VACUUM"), {"programming", "VACUUM is not allowed on a clinic server"}},
      {exec(" /* x */ vacuum INTO '/tmp/x.db'"), {"programming", "VACUUM is not allowed on a clinic server"}},
      {exec("SELECT ?", "[1, 2]"),
       {"programming", "Incorrect number of bindings supplied. The current statement uses 1, and there are 2 supplied."}},
      {exec("SELECT ?, ?", "[[1]]"), {"programming", "unsupported value: a list"}},  // decoding comes before the count
      {exec("SELECT ?", "[9223372036854775808]"), {"programming", "integer out of range (64 bits)"}},
      {exec("SELECT 1; SELECT 2"), {"programming", "You can only execute one statement at a time."}},
      {exec("SELEC 1"), {"programming", "near \"SELEC\": syntax error"}},
      {exec("SELECT nope FROM t"), {"programming", "no such column: nope"}},
      {exec("ATTACH ':memory:' AS x"), {"programming", "ATTACH is not allowed on a clinic server"}},
      {exec("INSERT INTO t(name) VALUES ('a')"), {"integrity", "UNIQUE constraint failed: t.name"}},
      {many("VACUUM", "[[]]"), {"programming", "VACUUM is not allowed on a clinic server"}},
      {many("INSERT INTO t(name) VALUES (?)", "[[1, 2]]"),
       {"programming", "Incorrect number of bindings supplied. The current statement uses 1, and there are 2 supplied."}},
      {many("SELEC 1", "[]"), {"programming", "near \"SELEC\": syntax error"}},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(failed(r), want) << r.SQL;
  EXPECT_EQ(count(), R"j({"id":1,"ok":true,"cols":["count(*)"],"rows":[[1]],"n":-1,"last":null})j");
}

TEST_F(Exec, AByteOrderMarkFirstIsPassedOverAsTheEngineDoes) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(ok(exec(bom + "CREATE TABLE t2(x)")), R"({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})");
  // n and last depend on the kind of statement, so the INSERT must be recognised behind two marks
  // to report last 1, just as the UPDATE behind one reports null.
  EXPECT_EQ(ok(exec(bom + bom + "INSERT INTO t2(x) VALUES (1)")),
            R"({"id":1,"ok":true,"cols":null,"rows":[],"n":1,"last":1})");
  EXPECT_EQ(ok(exec(bom + "UPDATE t2 SET x = 2")), R"({"id":1,"ok":true,"cols":null,"rows":[],"n":1,"last":null})");
  EXPECT_EQ(failed(exec(bom + "VACUUM INTO '/tmp/velnor-never.db'")),
            (Answer{"programming", "VACUUM is not allowed on a clinic server"}));
  // The refusal also has to look past a blank, a vertical tab and the semicolon of an empty
  // statement.
  EXPECT_EQ(failed(many(" \v" + bom + ";VACUUM", "[[]]")),
            (Answer{"programming", "VACUUM is not allowed on a clinic server"}));
}

TEST_F(Exec, Many) {
  EXPECT_EQ(ok(many("INSERT INTO t(name) VALUES (?)", R"([["a"],["b"],["c"]])")), R"({"id":1,"ok":true,"n":3})");
  EXPECT_EQ(ok(many("INSERT INTO t(name) VALUES (?)", "[]")), R"({"id":1,"ok":true,"n":0})");
  EXPECT_EQ(ok(req(R"j({"id":1,"op":"many","sql":"INSERT INTO t(name) VALUES ('x')"})j")), R"({"id":1,"ok":true,"n":0})");
  EXPECT_EQ(ok(many("SELECT name FROM t WHERE id = ?", "[[1],[2]]")), R"({"id":1,"ok":true,"n":0})");
  // n adds up the rows changed by each list: ids up to 2 give 2, ids up to 3 give 3 and ids up to
  // 0 give none, so 5. The three rows come from the first insert of this test.
  EXPECT_EQ(ok(many("UPDATE t SET v = ? WHERE id <= ?", "[[1, 2], [2, 3], [3, 0]]")), R"({"id":1,"ok":true,"n":5})");
  // Rebinding must not carry a previous list's values over.
  EXPECT_EQ(ok(many("INSERT INTO t(name, v) VALUES (?, ?)", R"([["d", "long text value"], ["e", {"$b":"AAE="}]])")),
            R"({"id":1,"ok":true,"n":2})");
  EXPECT_EQ(ok(exec("SELECT name, v FROM t WHERE id > 3")),
            R"({"id":1,"ok":true,"cols":["name","v"],"rows":[["d","long text value"],["e",{"$b":"AAE="}]],"n":-1,"last":null})");
}

TEST_F(Exec, ManyFailingListKeepsTheEarlierRows) {
  // Lists are decoded and run one at a time: first is stored before the object in the second list
  // fails, and third is not reached. The next call likewise stores second, stops at the duplicate,
  // and nothing is rolled back.
  EXPECT_EQ(failed(many("INSERT INTO t(name) VALUES (?)", R"([["first"], [{"x":1}], ["third"]])")),
            (Answer{"programming", "unsupported value: an object other than {\"$b\": ...}"}));
  EXPECT_EQ(failed(many("INSERT INTO t(name) VALUES (?)", R"([["second"], ["first"], ["third"]])")),
            (Answer{"integrity", "UNIQUE constraint failed: t.name"}));
  EXPECT_EQ(ok(exec("SELECT name FROM t ORDER BY id")),
            R"({"id":1,"ok":true,"cols":["name"],"rows":[["first"],["second"]],"n":-1,"last":null})");
}

TEST_F(Exec, AnswerSizeLimit) {
  // One row of text of length L gives: head, "[\"", L bytes, "\"]" before the test.
  const std::string head = R"({"id":1,"ok":true,"cols":["v"],"rows":[)";
  // The 4 bytes are the bracket and quote on either side of the text. This length brings the
  // answer to exactly maxAnswer when the limit is tested; the closing part is added afterwards, so
  // the finished answer is longer than maxAnswer by that part.
  const std::size_t fits = maxAnswer - head.size() - 4;
  const std::string sql = "SELECT printf('%.*c', ?, 'x') AS v";
  auto out = runExec(*db, exec(sql, "[" + std::to_string(fits) + "]"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->size(), maxAnswer + std::string_view("],\"n\":-1,\"last\":null}").size());

  auto over = runExec(*db, exec(sql, "[" + std::to_string(fits + 1) + "]"));
  ASSERT_FALSE(over);
  EXPECT_EQ(errClass(over.error()), (Answer{"operational", "answer too large"}));

  // Many rows adding up past the limit fail too, and the statement is finished with: the table
  // it was reading can be dropped at once.
  ok(exec("INSERT INTO t(v) SELECT zeroblob(1000000) FROM (WITH RECURSIVE c(k) AS "
          "(SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 51) SELECT k FROM c)"));
  // In base64 each blob of 1,000,000 bytes takes 1,333,336 characters, so 51 rows come to about 68
  // million although no single row is that large.
  EXPECT_EQ(failed(exec("SELECT v FROM t")), (Answer{"operational", "answer too large"}));
  ok(exec("DROP TABLE t"));
}

TEST_F(Exec, TextsAreMeasuredWithTheirEscapesBeforeTheyAreWritten) {
  // A text of control bytes takes six bytes for each of them: head, "[\"", 6k + p bytes, "\"]".
  const std::string head = R"({"id":1,"ok":true,"cols":["v"],"rows":[)";
  const std::size_t room = maxAnswer - head.size() - 4;
  // The control characters and plain letters together fill the room exactly: with a room of 20
  // bytes, k is 3 and p is 2, and 6 * 3 + 2 = 20.
  const std::size_t k = room / 6, p = room % 6;
  const std::string sql = "SELECT printf('%.*c', ?, char(1)) || printf('%.*c', ?, 'x') AS v";
  auto fits = runExec(*db, exec(sql, "[" + std::to_string(k) + "," + std::to_string(p) + "]"));
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), maxAnswer + std::string_view("],\"n\":-1,\"last\":null}").size());
  // One more plain letter is over the limit, although the text itself has only about a sixth as
  // many bytes. Measuring it without its escapes would let it through.
  EXPECT_EQ(failed(exec(sql, "[" + std::to_string(k) + "," + std::to_string(p + 1) + "]")),
            (Answer{"operational", "answer too large"}));
}

TEST_F(Exec, ParameterListsLongerThanAnyStatementAreCountedNotKept) {
  // The engine's own bound on parameters is the one the reader relies on.
  EXPECT_EQ(failed(exec("SELECT ?" + std::to_string(maxParams + 1))),
            (Answer{"programming", "variable number must be between ?1 and ?32766"}));

  // Writes a list of n sevens with the given value in place of the one at the zero-based position
  // where.
  auto list = [](std::size_t n, const std::string& at, std::size_t where) {
    std::string p = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) p += ',';
      p += i == where ? at : "7";
    }
    return p + "]";
  };
  // Numbering a parameter ?32766 makes the statement take that many, so a full list is needed and
  // the last value, 8, is the one selected.
  const std::string sql = "SELECT ?" + std::to_string(maxParams) + " AS x";
  EXPECT_EQ(ok(exec(sql, list(maxParams, "8", maxParams - 1))),
            R"({"id":1,"ok":true,"cols":["x"],"rows":[[8]],"n":-1,"last":null})");
  const request tooMany = exec(sql, list(maxParams + 1, "8", 0));
  // Past the limit the reader drops the values but goes on counting, which bounds memory and still
  // lets the message name the true number supplied.
  EXPECT_TRUE(tooMany.P.values.empty());
  EXPECT_EQ(tooMany.P.size(), maxParams + 1);
  EXPECT_EQ(failed(tooMany), (Answer{"programming", "Incorrect number of bindings supplied. The current statement "
                                                    "uses 32766, and there are 32767 supplied."}));
  // A value that can't be decoded is still reported first, wherever it stands.
  for (const std::size_t where : {std::size_t{5}, maxParams + 3}) {
    EXPECT_EQ(failed(exec(sql, list(maxParams + 10, "[1]", where))), (Answer{"programming", "unsupported value: a list"}))
        << where;
    EXPECT_EQ(failed(many(sql, "[" + list(maxParams + 10, "{}", where) + "]")),
              (Answer{"programming", "unsupported value: an object other than {\"$b\": ...}"}))
        << where;
  }
}

TEST_F(Exec, FailedStepLeavesNoStatementBehind) {
  ok(exec("INSERT INTO t(name) VALUES ('a'), ('b')"));
  // For id 1 the difference is -9223372036854775808, whose absolute value does not fit in 64 bits.
  // The statement prepares well and fails while stepping, hence operational; if it were left open,
  // the DROP below would find the table in use.
  EXPECT_EQ(failed(exec("SELECT abs(-9223372036854775807 - id) FROM t")).first, "operational");  // integer overflow
  ok(exec("DROP TABLE t"));
}

TEST_F(Exec, AnAnswerStaysBookedUntilItsHoldEndsAndWithoutRoomIsRefusedAsBusy) {
  constexpr std::int64_t kLots = std::int64_t{1} << 40;
  const request rows = exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 200000) SELECT i FROM n");
  Budget ledger(kLots);
  Budget::Hold room(ledger);
  std::string answer;
  {
    // The scope books the connection's memory to the ledger while the statement runs. It ends with
    // this block, before the ledger is examined, whereas room lives on outside it.
    sqlite::MemoryScope scope(ledger, 4 << 20, kLots);
    auto out = runExec(*db, rows, &room);
    ASSERT_TRUE(out) << out.error().text();
    answer = std::move(out).value();
  }
  // What the statement held is gone, but for the statement itself, kept for the next request; the
  // answer is booked for what its buffer holds.
  EXPECT_GE(ledger.used(), room.bytes());
  EXPECT_LE(ledger.used() - room.bytes(), static_cast<std::int64_t>(sqlite::Conn::kCachedBytes));
  EXPECT_GE(room.bytes(), static_cast<std::int64_t>(answer.size()));
  // A growing buffer may hold more than it contains, so the booking follows its capacity: at least
  // the answer's size and at most twice that.
  EXPECT_LE(room.bytes(), static_cast<std::int64_t>(2 * answer.size()));
  room.release();
  db->DropStatements();
  // With the hold released and the cached statement dropped, nothing may remain booked. Either
  // step left out would leave a balance here.
  EXPECT_EQ(ledger.used(), 0);

  // The answer is about 1.7 million bytes, so half of that is too little for the same query. The
  // refusal must leave neither the reused hold nor the new scope with anything booked.
  ledger.setLimit(static_cast<std::int64_t>(answer.size() / 2));
  sqlite::MemoryScope scope(ledger, 4 << 20, kLots);
  auto out = runExec(*db, rows, &room);
  ASSERT_FALSE(out);
  EXPECT_EQ(errClass(out.error()), (Answer{"busy", "the server is at its memory limit, try again"}));
  EXPECT_EQ(room.bytes(), 0);
  EXPECT_EQ(scope.added(), 0);
}

}  // namespace
}  // namespace velnor::relay
