// The frame reader on any bytes: whatever way they are cut into reads, it gives the same events
// as when they come whole (up to and with the first fault), never takes more than it was given,
// asks for more than it holds when it needs more, gives no message over its limit, and a fault
// stays. The first byte chooses the side (masked or not), the limit and the cuts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "net/ws/frame_reader.h"

namespace {

using velnor::net::ws::Event;
using velnor::net::ws::FrameReader;

struct Seen {
  Event::Kind kind;
  int code;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// The events of `stream` read in pieces of the sizes `step` gives in turn (0: all at once).
std::vector<Seen> feed(std::string_view stream, bool masked, std::uint64_t limit, std::uint32_t seed) {
  using velnor::fuzz::check;
  FrameReader r(limit, masked);
  std::vector<Seen> seen;
  std::string buf;
  std::size_t from = 0;
  while (from < stream.size()) {
    std::size_t n = stream.size() - from;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 64);
    }
    buf.append(stream.substr(from, n));
    from += n;
    for (;;) {
      const Event e = r.read(buf.data(), buf.size());
      check(e.used <= buf.size(), "took more than it was given");
      if (e.kind == Event::Kind::more) {
        buf.erase(0, e.used);
        check(e.need > buf.size(), "asked for no more than it holds");
        break;
      }
      if ((e.kind == Event::Kind::text || e.kind == Event::Kind::binary)) {
        check(e.payload.size() <= limit, "a message over the limit");
      }
      seen.push_back({e.kind, e.code, std::string(e.payload)});
      if (e.kind == Event::Kind::fault) {
        const Event again = r.read(buf.data(), buf.size());
        check(again.kind == Event::Kind::fault && again.used == 0 && again.code == e.code, "a fault didn't stay");
        return seen;
      }
      buf.erase(0, e.used);
      r.release();
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool masked = (data[0] & 1) != 0;
  const std::uint64_t limit = std::uint64_t{16} << ((data[0] >> 1) & 7);  // 16 bytes to 2 KiB
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = feed(stream, masked, limit, 0);
  const auto cut = feed(stream, masked, limit, 1u + data[0]);
  velnor::fuzz::check(whole == cut, "cut into reads, the events differ");
  return 0;
}
