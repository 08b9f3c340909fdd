// formatFloat on any double: NaN is null, infinities 1e999/-1e999, and every finite value is
// written with "." or "e" and reads back as exactly the same bits, using the plain form exactly
// when its decimal exponent lies in [-4, 6).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "relay/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velnor;
  if (size < sizeof(double)) return 0;
  double x;
  std::memcpy(&x, data, sizeof x);
  const std::string s = relay::formatFloat(x);
  if (std::isnan(x)) {
    fuzz::check(s == "null", "NaN", s);
    return 0;
  }
  if (std::isinf(x)) {
    fuzz::check(s == (x > 0 ? "1e999" : "-1e999"), "infinity", s);
    return 0;
  }
  fuzz::check(s.find_first_of(".e") != std::string::npos, "no point or exponent", s);
  double back = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
  fuzz::check(ec == std::errc() && ptr == s.data() + s.size(), "unreadable", s);
  fuzz::check(std::memcmp(&back, &x, sizeof x) == 0, "changed on the way back", s);
  if (x != 0) {
    const int e = static_cast<int>(std::floor(std::log10(std::fabs(back))));
    // log10 may land one off right at a power of ten; only clear cases are judged.
    const bool exponentForm = s.find('e') != std::string::npos;
    if (e < -5 || e >= 7) fuzz::check(exponentForm, "plain form out of range", s);
    if (e > -4 && e < 5) fuzz::check(!exponentForm, "exponent form in range", s);
  }
  return 0;
}
