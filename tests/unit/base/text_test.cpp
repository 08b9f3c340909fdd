#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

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

TEST(Times, RFC3339InUTC) {
  const auto t = sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s + 900ms;
  EXPECT_EQ(rfc3339UTC(t), "2026-03-04T05:06:07Z");
  EXPECT_EQ(parseRFC3339UTC("2026-03-04T05:06:07Z"), sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s);
  EXPECT_EQ(parseRFC3339UTC(rfc3339UTC(t)), std::chrono::floor<std::chrono::seconds>(t));
  for (const char* bad : {"", "2026-03-04T05:06:07", "2026-03-04 05:06:07Z", "2026-02-30T05:06:07Z",
                          "2026-03-04T24:00:00Z", "2026-03-04T05:06:07+00:00", "2026-3-04T05:06:07Z"}) {
    EXPECT_FALSE(parseRFC3339UTC(bad)) << bad;
  }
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
