#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/controltext.h"

namespace velnor {
namespace {

using namespace std::chrono;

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
  EXPECT_EQ(formatDuration(roundMs(1234567us)), "1.235s");
  EXPECT_EQ(formatDuration(roundMs(400us)), "0s");
}

TEST(Quote, EscapesLikeTheLogExpects) {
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
    EXPECT_EQ(escapeControls(c.escaped), c.escaped) << "escaping twice changes nothing more";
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
  EXPECT_EQ(rfc3339UTC(t), "2026-03-04T05:06:07Z");
}

TEST(Errors, WrapKeepsTheTypedCause) {
  struct Typed {
    int code;
  };
  Error base = Error::of(Typed{42}, "database is locked");
  Error wrapped = wrap(base, "can't open {}", "/x/records.db");
  EXPECT_EQ(wrapped.text(), "can't open /x/records.db: database is locked");
  ASSERT_NE(errorAs<Typed>(wrapped), nullptr);
  EXPECT_EQ(errorAs<Typed>(wrapped)->code, 42);
  EXPECT_EQ(errorAs<int>(wrapped), nullptr);
  EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace velnor
