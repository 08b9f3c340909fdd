// Parameter decoding on what the request reader produced. Every value that decodes, written
// back by appendValue and read again, decodes to the same value (integers stay integers with all
// 64 bits, reals keep every bit including the sign of zero, text and bytes unchanged); every
// failure is an errValue with one of the fixed texts.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "relay/proto.h"
#include "relay/values.h"

namespace velnor::fuzz {
namespace {

using relay::JsonValue;
using sqlite::Value;

bool sameValue(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (a.index() == 2) {
    const double x = std::get<double>(a), y = std::get<double>(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

void roundTrip(const JsonValue& j) {
  auto v = relay::decodeParam(j);
  if (!v) {
    const auto* e = errorAs<relay::errValue>(v.error());
    check(e != nullptr, "a decoding failure without errValue", v.error().text());
    const std::string& m = e->msg;
    check(m == "integer out of range (64 bits)" || m == "not a number" || m == "blob is not valid base64" ||
              m == "unsupported value: an object other than {\"$b\": ...}" || m == "unsupported value: a list",
          "an unknown decoding failure", m);
    return;
  }
  if (j.kind == JsonValue::Number) {
    const bool integer = j.text.find_first_of(".eE") == std::string::npos;
    check(v->index() == (integer ? 1u : 2u), "a number decoded to the wrong kind", j.text);
  }
  std::string written;
  relay::appendValue(written, *v);
  if (v->index() == 1) check(written.find_first_of(".eE") == std::string::npos, "an integer written like a real", written);
  if (v->index() == 2) check(written.find_first_of(".e") != std::string::npos || written == "null", "a real written like an integer", written);
  auto again = relay::readRequest("{\"p\":[" + written + "]}");
  check(again.ok() && again->P.size() == 1, "a written value does not read back", written);
  auto back = relay::decodeParam(again->P.items()[0]);
  check(back.ok(), "a written value does not decode", written);
  check(sameValue(*v, *back), "a value changed on its way back", written);
}

}  // namespace
}  // namespace velnor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velnor;
  auto r = relay::readRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  const auto items = r->P.items();
  fuzz::check(items.size() == r->P.size(), "the list's count differs from its elements");
  auto all = relay::decodeParams(items);
  for (const auto& j : items) fuzz::roundTrip(j);
  if (all) fuzz::check(all->size() == r->P.size(), "decodeParams changed the length");
  for (const auto& list : r->PS.lists()) {
    const auto elements = list.items();
    fuzz::check(elements.size() == list.size(), "a list's count differs from its elements");
    (void)relay::decodeParams(elements);
    for (const auto& j : elements) fuzz::roundTrip(j);
  }
  return 0;
}
