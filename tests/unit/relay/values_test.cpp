/*
 * Checks the conversion between JSON request parameters and SQLite values in both directions.
 * Tables of literals go through the request reader into decodeParam and are compared by kind and
 * content, while values written out are compared as text. Base64, float and string formatting are
 * also tested on their own. One float test joins the two directions by decoding what was
 * formatted.
 */
#include "relay/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/base64.h"
#include "relay/proto.h"

namespace velnor::relay {
namespace {

using sqlite::Blob;
using sqlite::Null;
using sqlite::Value;

// The parameter as the request reader hands it over, decoded.
Result<Value> decode(const std::string& json) {
  // The literal goes in unquoted so that the reader sees it as raw JSON; text such as 1,2 would
  // make two parameters and be refused below.
  auto r = readRequest("{\"p\":[" + json + "]}");
  if (!r) return r.error();
  if (r->P.size() != 1) return Error("not one parameter");
  return decodeParam(r->P.items()[0]);
}

std::string written(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

// The spelling picks the kind: digits alone give an int64, while a point or an exponent gives a
// double, so 1e2 is 100.0 and not the integer 100. Doubles out of range become infinity or zero
// without an error.
TEST(DecodeParam, NumbersBooleansAndText) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, Value> cases[] = {
      {"1", Value(std::int64_t{1})},
      {"-0", Value(std::int64_t{0})},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"1E2", Value(100.0)},
      {"-2.5e-3", Value(-0.0025)},
      {"0.1", Value(0.1)},
      {"9223372036854775807", Value(std::int64_t{9223372036854775807})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808.0", Value(9223372036854775808.0)},
      {"1e400", Value(inf)},
      {"-1e400", Value(-inf)},
      {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000.5",
       Value(inf)},
      {"1e-400", Value(0.0)},
      {"5e-324", Value(5e-324)},
      {"true", Value(std::int64_t{1})},
      {"false", Value(std::int64_t{0})},
      {"null", Value(Null{})},
      {R"("a\"b")", Value(std::string("a\"b"))},
      {R"("")", Value(std::string())},
  };
  for (const auto& [json, want] : cases) {
    auto got = decode(json);
    ASSERT_TRUE(got) << json << ": " << got.error().text();
    EXPECT_EQ(*got, want) << json;
  }
  // 0.0 == -0.0 holds, so the comparison above would miss a lost sign. The sign must also survive
  // an underflow such as -1e-400.
  auto negZero = decode("-0.0");
  ASSERT_TRUE(negZero);
  EXPECT_TRUE(std::signbit(std::get<double>(*negZero)));
  auto tiny = decode("-1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(std::signbit(std::get<double>(*tiny)));
}

// AAE= holds the sextets 000000 000000 000100: the bytes 00 01 and two spare bits. H is 000111, so
// AAH= differs in the spare bits alone. The expected strings carry a length because a bare literal
// would end at its first zero byte.
TEST(DecodeParam, Blobs) {
  const std::pair<const char*, std::string> cases[] = {
      {R"({"$b":""})", ""},
      {R"({"$b":"AAE="})", std::string("\0\1", 2)},
      {R"({"$b":"AAH="})", std::string("\0\1", 2)},  // spare low bits ignored
      {R"({"$b":"AA\r\nE="})", std::string("\0\1", 2)},
      {R"({"$b":"Zm9vYmFy"})", "foobar"},
      {R"({"$b":"AAAA","$b":"AAE="})", std::string("\0\1", 2)},  // the last repeat counts
  };
  for (const auto& [json, want] : cases) {
    auto got = decode(json);
    ASSERT_TRUE(got) << json << ": " << got.error().text();
    EXPECT_EQ(*got, Value(Blob{want})) << json;
  }
}

// An integer literal past 64 bits is refused and not rounded to a double: 9223372036854775808 is
// one above the maximum and fails, though the same number spelled with .0 decodes. An extra key
// spoils a blob object whether it comes before or after $b.
TEST(DecodeParam, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"9223372036854775808", "integer out of range (64 bits)"},
      {"-9223372036854775809", "integer out of range (64 bits)"},
      {"123456789012345678901234567890", "integer out of range (64 bits)"},
      {R"({"$b":"AAE"})", "blob is not valid base64"},
      {R"({"$b":"A*E="})", "blob is not valid base64"},
      {R"({"$b":"AAE=","x":1})", "unsupported value: an object other than {\"$b\": ...}"},
      {R"({"x":1,"$b":"AAE="})", "unsupported value: an object other than {\"$b\": ...}"},
      {R"({"$B":"AAE="})", "unsupported value: an object other than {\"$b\": ...}"},
      {R"({"$b":1})", "unsupported value: an object other than {\"$b\": ...}"},
      {R"({"$b":null})", "unsupported value: an object other than {\"$b\": ...}"},
      {"{}", "unsupported value: an object other than {\"$b\": ...}"},
      {"[1]", "unsupported value: a list"},
      {"[]", "unsupported value: a list"},
  };
  for (const auto& [json, want] : cases) {
    auto got = decode(json);
    ASSERT_FALSE(got) << json;
    const auto* v = errorAs<errValue>(got.error());
    ASSERT_NE(v, nullptr) << json << ": " << got.error().text();
    EXPECT_EQ(v->Error(), want) << json;
    EXPECT_EQ(got.error().text(), want);
  }
}

// These texts aren't JSON numbers, so the values are built by hand, around the request reader.
// decodeParam has to check the grammar itself: strtod, for one, would take nan, 0x10 and +1.5.
TEST(DecodeParam, NumberTextsNoReaderWouldGive) {
  for (const char* text : {"", "-", "nan", "inf", "-inf", "0x10", "1.5x", "+1.5", ".5"}) {
    JsonValue v;
    v.kind = JsonValue::Number;
    v.text = text;
    auto got = decodeParam(v);
    ASSERT_FALSE(got) << text;
    ASSERT_NE(errorAs<errValue>(got.error()), nullptr);
    EXPECT_EQ(got.error().text(), "not a number") << text;
  }
}

TEST(DecodeParams, KeepsOrderAndStopsAtTheFirstFailure) {
  auto r = readRequest(R"({"p":[1,"x",null,[2],{}]})");
  ASSERT_TRUE(r);
  const auto items = r->P.items();
  auto all = decodeParams({items.begin(), items.begin() + 3});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<Value>{std::int64_t{1}, std::string("x"), Null{}}));
  // Both [2] and {} are refused, each with its own message, so getting the list's message shows
  // that the earlier failure is the one reported.
  auto failed = decodeParams(items);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "unsupported value: a list");
  auto none = decodeParams({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// In a group that ends in ==, just the top two bits of the second sextet count: g is 100000 and h
// is 100001, so Zg== and Zh== both give f. Line breaks may even fall between the padding signs.
TEST(Base64, DecodeRules) {
  const std::pair<const char*, const char*> valid[] = {
      {"", ""},          {"Zg==", "f"},          {"Zm8=", "fo"},     {"Zm9v", "foo"},
      {"Zh==", "f"},     {"Zm9=", "fo"},         {"Zm9v\nYmFy", "foobar"}, {"\r\nZg=\r\n=\n", "f"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [in, want] : valid) {
    std::string out;
    EXPECT_TRUE(decodeBase64(in, out)) << in;
    EXPECT_EQ(out, want) << in;
  }
  // Padding is required and ends the data, so Zg and Zg==Zg== both fail. A space isn't skipped as
  // a line break is, and the URL-safe - and _ don't stand in for + and /.
  for (const char* in : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm9v*", "Zm9v Zm9v", "Zg=a", "Z=g=",
                         "Zm9vYmFy=", "-_-_"}) {
    std::string out;
    EXPECT_FALSE(decodeBase64(in, out)) << in;
  }
}

TEST(Base64, EncodeRoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 10; ++n) {
    std::string text;
    appendBase64(text, bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    std::string back;
    ASSERT_TRUE(decodeBase64(text, back)) << text;
    EXPECT_EQ(back, bytes);
    // The bytes step down by 37 and wrap below zero; many have the top bit set, which would expose
    // sign extension where char is signed.
    bytes.push_back(static_cast<char>(0xF7 - 37 * n));
  }
  // A round trip would also pass if both directions shared a wrong alphabet, so one known answer
  // is pinned.
  std::string fo;
  appendBase64(fo, "fo");
  EXPECT_EQ(fo, "Zm8=");
}

// Magnitudes from 0.0001 up to, but not including, a million are written plainly, whatever the
// digit count: 123456.75 stays plain, 1e6 doesn't. Plain whole numbers keep .0 so that they don't
// read back as integers. Infinity becomes 1e999, valid JSON that overflows to infinity again; JSON
// has no NaN, so that becomes null.
TEST(FormatFloat, ShortestDigitsAndTheExponentRule) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},
      {2.5, "2.5"},
      {1e6, "1e+06"},
      {1.2345678e8, "1.2345678e+08"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.0, "100000.0"},
      {123456.0, "123456.0"},
      {999999.0, "999999.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {-1.5, "-1.5"},
      {0.00012345, "0.00012345"},
      {123456.75, "123456.75"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "1e999"},
      {-std::numeric_limits<double>::infinity(), "-1e999"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(formatFloat(x), want) << want;
}

TEST(FormatFloat, ReadsBackAsTheSameDouble) {
  // Powers of ten and their neighbours cross both edges of the plain form.
  for (int e = -330; e <= 310; ++e) {
    // Past the ends of the double range pow gives 0 and infinity. Their neighbours are the
    // smallest subnormal and the largest finite double, so both extremes are tested.
    const double base = std::pow(10.0, e);
    for (double x : {base, std::nextafter(base, 0.0), std::nextafter(base, std::numeric_limits<double>::infinity()), -base * 3.3}) {
      if (!std::isfinite(x)) continue;
      const std::string s = formatFloat(x);
      EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
      auto back = decode(s);
      ASSERT_TRUE(back) << s;
      ASSERT_EQ(back->index(), 2u) << s;
      EXPECT_EQ(std::get<double>(*back), x) << s;
    }
  }
}

// Malformed UTF-8 is replaced byte by byte: E2 82 41 gives two U+FFFD and then A, because the
// sequence breaks off at 41, which is kept. Valid characters such as 0x7F, the slash and U+2028
// pass unescaped.
TEST(AppendString, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\u0001")"},
      {"\t\r\x1b", R"("\t\r\u001b")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x7f/<>&", "\"\x7f/<>&\""},
      {"\xE2\x82\x41", "\"\xEF\xBF\xBD\xEF\xBF\xBD\x41\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"x\xF0\x9F\x98", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut short
      {"\x80", "\"\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "prefix:";
    appendString(out, in);
    EXPECT_EQ(out, "prefix:" + want);
  }
}

TEST(AppendString, SpecialByteAtEveryPositionOfALongRun) {
  // Plain bytes are passed over several at a time; a byte needing care must be found wherever it
  // falls, and bytes just below or above the ones that need care must not be taken for them.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {std::string("\0", 1), "\\u0000"},
      {"\x80", "\xEF\xBF\xBD"}, {"\xFF", "\xEF\xBF\xBD"}, {"\xC3\xA9", "\xC3\xA9"},
      {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}, {"\x7f", "\x7f"},
  };
  // Space lies just above the control range, ! and # flank the quote, [ and ] flank the backslash,
  // and 0x7F is the last byte before the non-ASCII ones.
  for (const auto& [special, escaped] : specials) {
    for (std::size_t k = 0; k < 20; ++k) {
      const std::string in = std::string(k, 'a') + special + std::string(19 - k, 'b');
      std::string out;
      appendString(out, in);
      EXPECT_EQ(out, "\"" + std::string(k, 'a') + escaped + std::string(19 - k, 'b') + "\"") << k;
    }
  }
}

// Integers have no point, doubles keep theirs and blobs go into a $b object, so the kinds stay
// apart when read back.
TEST(AppendValue, EveryKind) {
  EXPECT_EQ(written(Null{}), "null");
  EXPECT_EQ(written(std::int64_t{-42}), "-42");
  EXPECT_EQ(written(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(written(3.0), "3.0");
  EXPECT_EQ(written(std::string("hi\n")), R"("hi\n")");
  EXPECT_EQ(written(Blob{std::string("\0\1", 2)}), R"({"$b":"AAE="})");
  EXPECT_EQ(written(Blob{}), R"({"$b":""})");
}

}  // namespace
}  // namespace velnor::relay
