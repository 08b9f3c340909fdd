/*
 * Checks how a message's JSON is read into a request, and how answers and error classes are formed
 * for the way back. Tests of readable messages mostly go through read(), which reports a refusal
 * and hands over the request, while those of refused input call readRequest directly. Parameters
 * are looked at through size(), items() and lists(), which give the count and the decoded values.
 * The last tests build errors, bare and wrapped, and compare the class and message errClass finds
 * in them. No state is shared between tests.
 */
#include "relay/proto.h"

#include <gtest/gtest.h>

#include "sqlite/sqlite.h"

namespace velnor::relay {
namespace {

// A refusal is a non-fatal failure: the test goes on with an empty request, so a caller's later
// checks may fail as well. The error is read only when the expectation fails, since the streamed
// text is evaluated only then.
request read(std::string_view json) {
  auto r = readRequest(json);
  EXPECT_TRUE(r) << json << ": " << r.error().text();
  return r ? std::move(r).value() : request{};
}

TEST(ReadRequest, IdKeptAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":7,"op":"commit"})", "7"},
      {R"({"id":"a","op":"commit"})", R"("a")"},
      {R"({"id":1.50,"op":"commit"})", "1.50"},
      {R"({"id":[1,2],"op":"commit"})", "[1,2]"},
      {R"({"id":{"k":1},"op":"commit"})", R"({"k":1})"},
      {R"({"id": [ 1 ,	{"k" : "v\u0041"} ] ,"op":"commit"})", R"([ 1 ,	{"k" : "v\u0041"} ])"},
      {R"({"id":false})", "false"},
      {R"({"id":0})", "0"},
      {R"({"id":-1e+5})", "-1e+5"},
  };
  for (const auto& [json, id] : cases) {
    const request r = read(json);
    ASSERT_TRUE(r.ID.has_value()) << json;
    EXPECT_EQ(*r.ID, id);
    // The id goes back exactly as it came, so 1.50 must not return as 1.5, nor a string without
    // its quotes.
    EXPECT_EQ(answerPlain(*r.ID), std::string("{\"id\":") + id + ",\"ok\":true}");
  }
}

// A null also clears an earlier id: "ID" is the same key as "id", so the null that comes last wins
// over the 7. A bare null message reads as an empty request.
TEST(ReadRequest, NullOrAbsentIdIsNoId) {
  for (const char* json : {R"({"op":"commit"})", R"({"id":null,"op":"commit"})", R"({"id":7,"ID":null})", "{}",
                           "null"}) {
    EXPECT_FALSE(read(json).ID.has_value()) << json;
  }
}

// Sets the fields together with an unknown key, whose nested value must be skipped without
// disturbing the rest.
TEST(ReadRequest, Fields) {
  const request r = read(R"({"t":"x","clinic":"North","id":3,"op":"exec","c":"main","sql":"SELECT ?",
      "p":[1],"ps":[[2]],"begin":true,"wipe":true,"extra":{"deep":[1,{"a":null}]}})");
  EXPECT_EQ(r.T, "x");
  EXPECT_EQ(r.Clinic, "North");
  EXPECT_EQ(r.Op, "exec");
  EXPECT_EQ(r.C, "main");
  EXPECT_EQ(r.SQL, "SELECT ?");
  ASSERT_EQ(r.P.size(), 1u);
  EXPECT_EQ(r.P.items().at(0).text, "1");
  ASSERT_EQ(r.PS.size(), 1u);
  EXPECT_TRUE(r.Begin);
  EXPECT_TRUE(r.Wipe);

  const request welcome = read(R"({"t":"welcome","clinic":"Velnor Vets"})");
  EXPECT_EQ(welcome.T, "welcome");
  EXPECT_EQ(welcome.Clinic, "Velnor Vets");
  EXPECT_FALSE(welcome.ID.has_value());
}

// The session reads each message into a request that held an earlier one: nothing of that one
// may show through.
TEST(ReadRequest, IntoARequestThatHeldAnotherIsAsIfFresh) {
  // Fills the fields with something other than their defaults, so a field that isn't reset shows
  // up in the comparison with a fresh request.
  const std::string full = R"({"t":"x","clinic":"North","id":3,"op":"exec","c":"main","sql":"SELECT ?",
      "p":["a long text that needs its own buffer",{"$b":"AA=="}],"ps":[[2],[3]],"begin":true,"wipe":true})";
  std::string tooLong = R"({"id":"x","p":[{"not":"a value"})";  // kept as its count and its first fault
  // With the object in front, maxParams ones make maxParams + 1 parameters, one past the bound.
  // The message must still read without an error.
  for (std::size_t k = 0; k < maxParams; ++k) tooLong += ",1";
  tooLong += "]}";
  for (const char* json : {"{}", "null", R"({"id":4,"op":"commit"})", R"({"op":"many","c":"b","ps":[[1]]})",
                           R"({"sql":"SELECT 1","p":[7]})"}) {
    for (const std::string& earlier : {full, tooLong}) {
      request r;
      // This form returns an Error, where false means success. The form with one argument returns
      // a result, where true means success.
      ASSERT_FALSE(readRequest(earlier, r));
      ASSERT_FALSE(readRequest(json, r)) << json;
      const request fresh = read(json);
      EXPECT_EQ(r.T, fresh.T) << json;
      EXPECT_EQ(r.Clinic, fresh.Clinic) << json;
      EXPECT_EQ(r.ID, fresh.ID) << json;
      EXPECT_EQ(r.Op, fresh.Op) << json;
      EXPECT_EQ(r.C, fresh.C) << json;
      EXPECT_EQ(r.SQL, fresh.SQL) << json;
      EXPECT_EQ(r.P.size(), fresh.P.size()) << json;
      // The count and the stored values are compared separately, because an over-long list keeps
      // its count without all its values. The sizes must match before the loop below indexes both.
      ASSERT_EQ(r.P.values.size(), fresh.P.values.size()) << json;
      for (std::size_t k = 0; k < r.P.values.size(); ++k) EXPECT_EQ(r.P.values[k].text, fresh.P.values[k].text) << json;
      // The over-long message leaves a fault behind, which must not make the next message's good
      // parameters look bad.
      EXPECT_FALSE(r.P.undecodable) << json;
      EXPECT_EQ(r.PS.json, fresh.PS.json) << json;
      EXPECT_EQ(r.PS.size(), fresh.PS.size()) << json;
      EXPECT_EQ(r.Begin, fresh.Begin) << json;
      EXPECT_EQ(r.Wipe, fresh.Wipe) << json;
    }
  }
}

// Case is ignored, so "sql" after "SQL" is a repeat and gives "b", and "BEGIN":false undoes
// "Begin":true.
TEST(ReadRequest, KeysWithoutRegardToCaseLastRepeatWins) {
  const request r = read(R"({"ID":5,"Op":"exec","SQL":"a","sql":"b","C":"x","Begin":true,"BEGIN":false})");
  EXPECT_EQ(r.ID.value_or(""), "5");
  EXPECT_EQ(r.Op, "exec");
  EXPECT_EQ(r.SQL, "b");
  EXPECT_EQ(r.C, "x");
  EXPECT_FALSE(r.Begin);

  // A null puts the field back to its default, even after a value: empty text, no parameters,
  // false.
  const request nulled = read(R"({"sql":"x","sql":null,"p":[1],"P":null,"begin":true,"begin":null})");
  EXPECT_EQ(nulled.SQL, "");
  EXPECT_TRUE(nulled.P.empty());
  EXPECT_FALSE(nulled.Begin);

  // Keys may be written with escapes; keys that only look alike are other keys.
  const request escaped = read(R"({"\u0073Ql":"x","o\u0070":"y","sql ":"z","ſql":"w"})");
  // Only ASCII letters are matched without case: the long s (U+017F) folds to s under Unicode
  // rules. Had it, or the key with the trailing space, matched, the last repeat would have
  // replaced "x".
  EXPECT_EQ(escaped.SQL, "x");
  EXPECT_EQ(escaped.Op, "y");
}

// Numbers stay as their source text, so 1.50, -0 and 1E2 keep a form that a conversion to double
// and back could change.
TEST(ReadRequest, ParametersKeepNumberText) {
  const request r = read(R"({"p":[1.50,-0,1E2,"s",true,false,null,{"$b":"AAE="},[1,[2]]],"ps":[[1],[2,3],null,[]]})");
  ASSERT_EQ(r.P.size(), 9u);
  const auto p = r.P.items();
  ASSERT_EQ(p.size(), 9u);
  EXPECT_EQ(p[0].kind, JsonValue::Number);
  EXPECT_EQ(p[0].text, "1.50");
  EXPECT_EQ(p[1].text, "-0");
  EXPECT_EQ(p[2].text, "1E2");
  EXPECT_EQ(p[3].kind, JsonValue::String);
  EXPECT_EQ(p[3].text, "s");
  EXPECT_EQ(p[4].kind, JsonValue::Bool);
  EXPECT_TRUE(p[4].b);
  EXPECT_EQ(p[5].kind, JsonValue::Bool);
  EXPECT_FALSE(p[5].b);
  EXPECT_EQ(p[6].kind, JsonValue::Null);
  ASSERT_EQ(p[7].kind, JsonValue::Object);
  ASSERT_EQ(p[7].members.size(), 1u);
  EXPECT_EQ(p[7].members[0].first, "$b");
  // The base64 text is left undecoded at this stage.
  EXPECT_EQ(p[7].members[0].second.text, "AAE=");
  EXPECT_EQ(p[8].kind, JsonValue::Array);  // any list is refused, so its elements aren't kept
  // A null in the place of a list counts as an empty list, so the four entries keep their
  // positions.
  ASSERT_EQ(r.PS.size(), 4u);
  const auto ps = r.PS.lists();
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].size(), 1u);
  EXPECT_EQ(ps[1].size(), 2u);
  EXPECT_EQ(ps[1].items().at(1).text, "3");
  EXPECT_TRUE(ps[2].empty());
  EXPECT_TRUE(ps[3].empty());
}

// An object whose keys are all "$b" keeps the last of them, with its value. Once another key is
// present, the first such key is kept instead, with Null in place of its value, wherever it stands
// among the "$b" members.
TEST(ReadRequest, ObjectParametersKeepOnlyTheMemberThatDecides) {
  struct Case {
    const char* json;
    std::vector<std::pair<std::string, JsonValue::Kind>> members;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"$b":"AA==","$b":"AAE="})", {{"$b", JsonValue::String}}},
      {R"({"$b":"AA==","\u0024b":[1,2]})", {{"$b", JsonValue::Array}}},
      {R"({"$b":"AA==","x":1,"$b":"AAE="})", {{"x", JsonValue::Null}}},
      {R"({"y":{"$b":"AA=="},"$b":"AAE="})", {{"y", JsonValue::Null}}},
  };
  for (const auto& c : cases) {
    const auto p = read(std::string(R"({"p":[)") + c.json + "]}").P.items();
    ASSERT_EQ(p.size(), 1u) << c.json;
    ASSERT_EQ(p[0].members.size(), c.members.size()) << c.json;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ(p[0].members[i].first, c.members[i].first) << c.json;
      EXPECT_EQ(p[0].members[i].second.kind, c.members[i].second) << c.json;
    }
  }
  // Both repeats are strings, so the table's kinds can't tell which was kept; the text can.
  EXPECT_EQ(read(R"({"p":[{"$b":"AA==","$b":"AAE="}]})").P.items()[0].members[0].second.text, "AAE=");
}

TEST(ReadRequest, StringsDecoded) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("a\"b\\c\/\b\f\n\r\t")", "a\"b\\c/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\"\xE2\x82\x41\"", "\xEF\xBF\xBD\xEF\xBF\xBD\x41"},
      {"\"\xC3\xA9\xE2\x80\xA8\x7f\"", "\xC3\xA9\xE2\x80\xA8\x7f"},
      {"\"\xFF\xC3\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [json, want] : cases) {
    // The same string is read as a field and as a parameter, and both must decode alike.
    const request r = read(std::string(R"({"sql":)") + json + R"(,"p":[)" + json + "]}");
    EXPECT_EQ(r.SQL, want) << json;
    ASSERT_EQ(r.P.size(), 1u);
    EXPECT_EQ(r.P.items().at(0).text, want) << json;
  }
}

// Nothing is converted: a flag takes neither 0 nor "true". One wrong value refuses the whole
// message, even when an earlier repeat of the key was good.
TEST(ReadRequest, WrongTypesAreUnreadable) {
  for (const char* json : {R"({"id":1,"begin":"true"})", R"({"sql":1})", R"({"op":true})", R"({"c":[]})",
                           R"({"t":{}})", R"({"clinic":5})", R"({"p":{}})", R"({"p":"x"})", R"({"p":1})",
                           R"({"ps":[1]})", R"({"ps":[[1],"x"]})", R"({"ps":{}})", R"({"wipe":0})",
                           R"({"sql":"ok","SQL":2})", "[1]", "5", R"("text")", "true"}) {
    EXPECT_FALSE(readRequest(json)) << json;
  }
}

// Most of these faults sit under the unknown key "a": a value that is skipped must still be valid
// JSON. Unescaped control characters are refused in strings and in keys.
TEST(ReadRequest, MalformedIsUnreadable) {
  for (const char* json : {"", "  ", "{", R"({"id":1)", R"({"id":})", R"({"id":1,})", R"({,})", R"({"a":1,,"b":2})",
                           R"({'a':1})", R"({a:1})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":+1})",
                           R"({"a":1e})", R"({"a":-})", R"({"a":0x1})", R"({"a":"\q"})", R"({"a":"\u12"})",
                           R"({"a":"\u12g4"})", R"({"a":tru})", R"({"a":NaN})", R"({"a":Infinity})", R"({"a" 1})",
                           R"({"a":1 "b":2})", R"({"a":"x)", R"({"a":[1,]})", R"({"a":[1 2]})", R"({"a":{"b"}})",
                           R"({"a":{"b":1,}})", R"({"a":[}])", "{\"a\":\"x\ny\"}", "{\"a\":\"\x01\"}",
                           R"({"p":[1,]})", R"({"ps":[[1],]})", R"({"id":[1,2})", R"({"p":["\x"]})",
                           "{\"\x01\":1}"}) {
    EXPECT_FALSE(readRequest(json)) << json;
  }
}

// Reading ends at the brace that closes the first value, so neither garbage nor a surplus brace
// behind it matters.
TEST(ReadRequest, IgnoresWhatFollowsTheFirstValue) {
  const request r = read("{\"id\":1,\"op\":\"x\"} {\"id\":2} garbage \x01 {");
  EXPECT_EQ(r.ID.value_or(""), "1");
  EXPECT_EQ(r.Op, "x");
  EXPECT_TRUE(readRequest(" \t\r\n{\"id\":1}}"));
}

TEST(ReadRequest, NestingIsBounded) {
  // The message object is level 1, so n brackets inside it reach level n + 1.
  auto nested = [](const std::string& key, int n) {
    return "{\"" + key + "\":" + std::string(static_cast<std::size_t>(n), '[') +
           std::string(static_cast<std::size_t>(n), ']') + "}";
  };
  // The bound must hold alike for a value that is skipped, one kept as raw text and one read as
  // parameters.
  for (const std::string key : {"other", "id", "p"}) {
    EXPECT_TRUE(readRequest(nested(key, maxDepth - 1))) << key;
    EXPECT_FALSE(readRequest(nested(key, maxDepth))) << key;
    EXPECT_FALSE(readRequest(nested(key, 100000))) << key;  // never recursion beyond the bound
  }
  // The list of "ps" is itself level 2, so maxDepth - 2 brackets inside it reach exactly maxDepth,
  // and one more goes past it.
  EXPECT_TRUE(readRequest(R"({"ps":[)" + std::string(maxDepth - 2, '[') + std::string(maxDepth - 2, ']') + "]}"));
  EXPECT_FALSE(readRequest(R"({"ps":[)" + std::string(maxDepth - 1, '[') + std::string(maxDepth - 1, ']') + "]}"));
  // Objects count as levels too. The reader must come back with an error here instead of recursing
  // 100000 deep.
  std::string objects = "{\"p\":[";
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(readRequest(objects));
}

// The id is inserted as it stands, being JSON already, while the message is escaped. answerFields
// puts the members of an object behind "ok", so an empty object or empty text must not leave a
// stray comma.
TEST(Answers, Forms) {
  EXPECT_EQ(answerPlain("7"), R"({"id":7,"ok":true})");
  EXPECT_EQ(answerErr("7", "busy", "database is locked"),
            R"({"id":7,"ok":false,"err":"busy","msg":"database is locked"})");
  EXPECT_EQ(answerErr("\"a\"", "operational", "say \"hi\"\\\nnow"),
            R"({"id":"a","ok":false,"err":"operational","msg":"say \"hi\"\\\nnow"})");
  EXPECT_EQ(answerFields("7", "{}"), R"({"id":7,"ok":true})");
  EXPECT_EQ(answerFields("7", " \n{}\t"), R"({"id":7,"ok":true})");
  EXPECT_EQ(answerFields("7", ""), R"({"id":7,"ok":true})");
  EXPECT_EQ(answerFields("7", R"({"a":1})"), R"({"id":7,"ok":true,"a":1})");
  EXPECT_EQ(answerFields("[1,2]", R"( {"bytes":4096,"name":"x.db"} )"),
            R"({"id":[1,2],"ok":true,"bytes":4096,"name":"x.db"})");
}

// An extended code falls in the class of its low byte: 517 is 2 * 256 + 5 and so busy, 2067 is 8 *
// 256 + 19 and so integrity. For code 1 the prepare flag decides: programming while preparing,
// operational otherwise.
TEST(ErrClass, SQLiteCodes) {
  struct Case {
    int code;
    bool prepare;
    const char* cls;
  };
  const Case cases[] = {
      {1, true, "programming"},    {1, false, "operational"},  {5, false, "busy"},
      {517, false, "busy"} /* BUSY_SNAPSHOT */,                {6, false, "busy"},
      {19, false, "integrity"},    {2067, false, "integrity"} /* CONSTRAINT_UNIQUE */,
      {20, false, "integrity"},    {21, true, "programming"},  {23, true, "programming"},
      {25, true, "programming"},   {9, false, "operational"},  {10, false, "operational"},
      {13, false, "operational"},  {266, false, "operational"} /* IOERR_READ */,
      {7, false, "busy"} /* NOMEM */, {18, false, "operational"} /* TOOBIG */,
  };
  for (const auto& c : cases) {
    const Error err = sqlite::makeErr(c.code, "engine says no", c.prepare);
    EXPECT_EQ(errClass(err), (std::pair<std::string, std::string>{c.cls, "engine says no"})) << c.code;
    // Context put in front by a caller changes neither the class nor the message.
    EXPECT_EQ(errClass(wrap(err, "can't run {}", "x")).first, c.cls) << c.code;
    EXPECT_EQ(errClass(wrap(err, "can't run {}", "x")).second, "engine says no") << c.code;
  }
}

// An error with a known payload gives its own message without the context wrapped around it. A
// plain one is operational and keeps its whole text, so "can't open x: " stays in front of "disk
// gone".
TEST(ErrClass, OtherErrors) {
  using P = std::pair<std::string, std::string>;
  const Error value = Error::of(errValue{"not a number"}, "not a number");
  EXPECT_EQ(errClass(value), (P{"programming", "not a number"}));
  EXPECT_EQ(errClass(wrap(value, "parameter 2")), (P{"programming", "not a number"}));
  EXPECT_EQ(errTooLarge().text(), "answer too large");
  EXPECT_EQ(errClass(errTooLarge()), (P{"operational", "answer too large"}));
  EXPECT_EQ(errClass(wrap(errTooLarge(), "exec")), (P{"operational", "answer too large"}));
  EXPECT_EQ(errClass(Error("answer too large")), (P{"operational", "answer too large"}));
  EXPECT_EQ(errClass(errAtMemoryLimit()), (P{"busy", "the server is at its memory limit, try again"}));
  EXPECT_EQ(errClass(wrap(Error("disk gone"), "can't open {}", "x")), (P{"operational", "can't open x: disk gone"}));
}

}  // namespace
}  // namespace velnor::relay
