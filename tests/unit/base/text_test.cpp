/*
 * Checks the text helpers: durations, quoting and escaping, cutting and trimming UTF-8, UTC times
 * and wrapped errors. Most tests walk a table of inputs with the exact text expected, and print
 * the input when a row fails. The byte escapes in the tables are deliberate, since much of what is
 * tested is how whole characters, cut-off ones and stray bytes are told apart.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/error.h"
#include "support/controltext.h"

namespace velnor {
namespace {

using namespace std::chrono;

// Once minutes or hours appear, the smaller units follow even when they are zero, so 60s gives
// 1m0s. Below a second the unit changes instead, 1500us giving 1.5ms, and a fraction loses its
// trailing zeros.
TEST(Duration, CompactForm) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0s, "0s"},
      {15ms, "15ms"},
      {1234ms, "1.234s"},
      {2001ms, "2.001s"},
      {32s, "32s"},
      {60s, "1m0s"},
      {61002ms, "1m1.002s"},
      {1h, "1h0m0s"},
      {2500ms, "2.5s"},
      {1500us, "1.5ms"},
      {-15ms, "-15ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(Duration, RoundsToMilliseconds) {
  // 1234.567 ms goes up to 1235 ms. Below, 0.4 ms goes down to nothing and prints as plain zero
  // seconds.
  EXPECT_EQ(formatDuration(roundMs(1234567us)), "1.235s");
  EXPECT_EQ(formatDuration(roundMs(400us)), "0s");
}

TEST(Quote, EscapesLikeTheLogExpects) {
  // The expected texts include the outer quotes, also inside the raw strings. A valid two-byte
  // character stays as it is, while a byte that is not UTF-8 becomes a hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

TEST(EscapeControls, ControlCharactersAndBadBytesOnlyWithoutQuotes) {
  for (const auto& c : test::controlCases()) {
    EXPECT_EQ(escapeControls(c.raw), c.escaped) << quote(c.raw);
    // This holds because backslashes are left alone: an escape already made is plain text the
    // second time.
    EXPECT_EQ(escapeControls(c.escaped), c.escaped) << "escaping twice changes nothing more";
    // Can hold only for cases without quotes or backslashes, because quote escapes those and
    // escapeControls keeps them.
    EXPECT_EQ(quote(c.raw), "\"" + c.escaped + "\"") << "the same escapes as %q";
  }
  const std::pair<std::string, std::string> kept[] = {
      {"Harbour \"Vets\" \\ Co", "Harbour \"Vets\" \\ Co"},  // quotes and backslashes stay
      {"Caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x90\xBE \xC2\xA0", "Caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x90\xBE \xC2\xA0"},
      {"", ""},
  };
  for (const auto& [in, want] : kept) EXPECT_EQ(escapeControls(in), want);
}

TEST(FirstChars, KeepsWholeCharacters) {
  struct Case {
    std::string in;
    std::size_t chars;
    std::string want;
  };
  // The count is in characters, not bytes, and a count beyond the end gives the whole text. The
  // literal with "ab" is split in two because a and b are hex digits and would otherwise be read
  // as part of the escape before them.
  const Case cases[] = {
      {"Harbour Vets", 200, "Harbour Vets"},
      {"Harbour Vets", 7, "Harbour"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},              // two-byte characters
      {"\xF0\x9F\x90\xBE\xF0\x9F\x90\xBE", 1, "\xF0\x9F\x90\xBE"},  // four bytes, one character
      {"\xFF\xFE" "ab", 2, "\xFF\xFE"},                                // each bad byte is one
      {"a\xC3", 1, "a"},                                                 // no half character is left
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstChars(c.in, c.chars), c.want) << quote(c.in);
  const std::string huge(30 * 1000 * 1000, 'x');
  EXPECT_EQ(firstChars(huge, 200), std::string(200, 'x'));
}

TEST(Times, RFC3339InUTC) {
  const auto t = sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s + 900ms;
  // The 900 ms are dropped, not rounded up to second 8, which is why the round trip below compares
  // with the floor of t.
  EXPECT_EQ(rfc3339UTC(t), "2026-03-04T05:06:07Z");
  EXPECT_EQ(parseRFC3339UTC("2026-03-04T05:06:07Z"), sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s);
  EXPECT_EQ(parseRFC3339UTC(rfc3339UTC(t)), std::chrono::floor<std::chrono::seconds>(t));
  // Refused in turn: nothing at all, no Z, a space for the T, a day February doesn't have, hour
  // 24, a numeric offset even though it means UTC, and a month of one digit.
  for (const char* bad : {"", "2026-03-04T05:06:07", "2026-03-04 05:06:07Z", "2026-02-30T05:06:07Z",
                          "2026-03-04T24:00:00Z", "2026-03-04T05:06:07+00:00", "2026-3-04T05:06:07Z"}) {
    EXPECT_FALSE(parseRFC3339UTC(bad)) << bad;
  }
}

// One code point in UTF-8.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Three bytes reach up to U+FFFF, enough for the values used here; a larger code point would
    // come out wrong. For example 0x2003 becomes E2 80 83.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(TrimSpace, EveryWhiteSpaceAtBothEndsAndNothingElse) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002,
                             0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                             0x202F, 0x205F, 0x3000, 0xFEFF};
  // Each space is tried once at both ends, twice at both ends, between two letters, where it must
  // stay, and alone, where nothing is left.
  for (char32_t c : spaces) {
    const std::string sp = utf8(c);
    EXPECT_EQ(trimSpace(sp + "admin@clinic.example" + sp), "admin@clinic.example") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(trimSpace(sp + sp + "246810" + sp + sp), "246810") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(trimSpace("a" + sp + "b"), "a" + sp + "b") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(trimSpace(sp), "") << std::hex << static_cast<std::uint32_t>(c);
  }
  // Trimming has to look at whole characters: C2 A0 at the end is a no-break space and goes, but
  // A0 without its lead byte stays. The text with zero bytes needs its length given, or it would
  // end at the first one.
  const std::pair<std::string, std::string> kept[] = {
      {utf8(0x200B) + "x" + utf8(0x200B), utf8(0x200B) + "x" + utf8(0x200B)},  // zero width: not white space
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xC3\xA9\xC2\xA0", "caf\xC3\xA9"},
      {"\xA0x\xA0", "\xA0x\xA0"},  // a lone continuation byte is no space
      {"x\xC2", "x\xC2"},            // nor a cut-off sequence
      {"\xE2\x80x", "\xE2\x80x"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"", ""},
  };
  for (const auto& [in, want] : kept) EXPECT_EQ(trimSpace(in), want) << quote(in);
}

TEST(Errors, WrapKeepsTheTypedCause) {
  struct Typed {
    int code;
  };
  Error base = Error::of(Typed{42}, "database is locked");
  Error wrapped = wrap(base, "can't open {}", "/x/records.db");
  EXPECT_EQ(wrapped.text(), "can't open /x/records.db: database is locked");
  // The cause is found by its type through the wrapping. Asking for int finds nothing, although
  // the struct holds one.
  ASSERT_NE(errorAs<Typed>(wrapped), nullptr);
  EXPECT_EQ(errorAs<Typed>(wrapped)->code, 42);
  EXPECT_EQ(errorAs<int>(wrapped), nullptr);
  EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace velnor
