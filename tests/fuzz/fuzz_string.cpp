// appendString on any bytes: the output is one valid JSON string (Boost.JSON parses it strictly,
// bad UTF-8 refused), and it reads back as the input with each bad byte replaced by U+FFFD, by
// Boost.JSON and by our own request reader alike.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "relay/proto.h"
#include "relay/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velnor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out;
  relay::appendString(out, input);
  const std::string want = fuzz::replaceBad(input);

  boost::json::error_code ec;
  boost::json::parse_options strict;
  strict.max_depth = 4;
  const boost::json::value v = boost::json::parse(out, ec, boost::json::storage_ptr(), strict);
  fuzz::check(!ec && v.is_string(), "not one valid JSON string", out);
  fuzz::check(std::string_view(v.get_string().data(), v.get_string().size()) == want, "reads back differently", out);

  auto r = relay::readRequest("{\"sql\":" + out + "}");
  fuzz::check(r.ok() && r->SQL == want, "our reader reads it back differently", out);
  return 0;
}
