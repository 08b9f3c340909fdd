// The frame reader without a socket: every event it gives for a stream of frames, whatever way
// the bytes are cut into reads, masked (a server's reader) and unmasked (a client's), at each
// boundary of the length's encoding; and the frames a peer may not send.
#include "net/ws/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ws_codec.h"

namespace velnor::net::ws {
namespace {

const unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// One frame as the peer sends it: `first` is its first byte (FIN, RSV, opcode); masked under kKey
// when `masked`.
std::string frame(unsigned char first, std::string_view payload, bool masked) {
  unsigned char head[kMaxHead];
  const std::size_t n = writeHead(head, first & 0x0F, payload.size(), masked ? kKey : nullptr);
  head[0] = first;
  std::string out(reinterpret_cast<const char*>(head), n);
  const std::size_t at = out.size();
  out.append(payload);
  if (masked) mask(out.data() + at, payload.size(), kKey);
  return out;
}

// A payload that tells where each of its bytes stands.
std::string pattern(std::size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

struct Seen {
  Event::Kind kind;
  int code = 0;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << static_cast<int>(s.kind) << " " << s.code << " " << s.payload.size() << " bytes}";
}

// Plays the driver: the bytes come in reads cut at `cuts` (positions in the stream, rising); after
// each read every event the buffer yields is taken, and `more` must ask for more than it holds.
// The events up to the first fault (included).
std::vector<Seen> feed(const std::string& stream, const std::vector<std::size_t>& cuts, bool masked,
                       std::uint64_t limit = 1 << 20) {
  FrameReader r(limit, masked);
  std::vector<Seen> seen;
  std::string buf;
  std::size_t from = 0;
  auto take = [&]() -> bool {
    for (;;) {
      Event e = r.read(buf.data(), buf.size());
      EXPECT_LE(e.used, buf.size());
      if (e.kind == Event::Kind::more) {
        buf.erase(0, e.used);
        EXPECT_GT(e.need, buf.size());
        return true;
      }
      seen.push_back({e.kind, e.code, std::string(e.payload)});
      if (e.kind == Event::Kind::fault) return false;
      buf.erase(0, e.used);
      r.release();
    }
  };
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    if (end <= from) continue;
    buf.append(stream, from, end - from);
    from = end;
    if (!take()) break;
  }
  return seen;
}

std::vector<std::size_t> everyByte(std::size_t n) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < n; ++i) cuts.push_back(i);
  return cuts;
}

class FrameReaderTest : public ::testing::TestWithParam<bool> {};  // masked

// Each length on both sides of an encoding's boundary, alone and in a stream with others.
TEST_P(FrameReaderTest, EveryLengthBoundaryWholeByteByByteAndCutAnywhere) {
  const bool masked = GetParam();
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{125}, std::size_t{126}, std::size_t{127},
                          std::size_t{65535}, std::size_t{65536}, std::size_t{65537}}) {
    const std::string body = pattern(len);
    const std::string stream = frame(0x81, body, masked) + frame(0x82, "b", masked);
    const std::vector<Seen> want = {{Event::Kind::text, 0, body}, {Event::Kind::binary, 0, "b"}};
    EXPECT_EQ(feed(stream, {}, masked), want) << len << " whole";
    EXPECT_EQ(feed(stream, everyByte(stream.size()), masked), want) << len << " byte by byte";
    // Cut once anywhere: every position where the head and the frame's ends fall, and a few inside.
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i < stream.size(); ++i) {
      if (i < 20 || i + 20 > stream.size() || i % 4099 == 0) at.push_back(i);
    }
    for (std::size_t cut : at) EXPECT_EQ(feed(stream, {cut}, masked), want) << len << " cut at " << cut;
  }
}

// Fragments around control frames, every close form: the whole stream cut at every position.
TEST_P(FrameReaderTest, FragmentsAndControlFramesCutAtEveryPosition) {
  const bool masked = GetParam();
  const std::string stream = frame(0x01, "frag", masked) + frame(0x89, "ping?", masked) + frame(0x00, "men", masked) +
                             frame(0x8A, "", masked) + frame(0x80, "ted", masked) + frame(0x81, "", masked) +
                             frame(0x02, "\x01", masked) + frame(0x80, "\x02", masked) +
                             frame(0x88, closePayload(4409, "taken \xc3\xa9"), masked) + frame(0x88, "", masked);
  const std::vector<Seen> want = {{Event::Kind::ping, 0, "ping?"},  {Event::Kind::pong, 0, ""},
                                  {Event::Kind::text, 0, "fragmented"}, {Event::Kind::text, 0, ""},
                                  {Event::Kind::binary, 0, "\x01\x02"}, {Event::Kind::close, 4409, "taken \xc3\xa9"},
                                  {Event::Kind::close, 1005, ""}};
  EXPECT_EQ(feed(stream, {}, masked), want);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    EXPECT_EQ(feed(stream, {cut}, masked), want) << "cut at " << cut;
    for (std::size_t second = cut + 1; second < stream.size(); second += 3) {
      ASSERT_EQ(feed(stream, {cut, second}, masked), want) << "cut at " << cut << " and " << second;
    }
  }
  EXPECT_EQ(feed(stream, everyByte(stream.size()), masked), want);
}

INSTANTIATE_TEST_SUITE_P(Sides, FrameReaderTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "masked" : "unmasked"; });

struct FaultCase {
  const char* name;
  std::string stream;  // unmasked unless it says
  int code;
  const char* why;
};

class FrameReaderFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FrameReaderFaultTest, AFrameThePeerMayNotSendIsAFaultWithItsCode) {
  const FaultCase& tc = GetParam();
  for (const auto& cuts : {std::vector<std::size_t>{}, everyByte(tc.stream.size())}) {
    const auto seen = feed(tc.stream, cuts, false, 1024);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Seen{Event::Kind::fault, tc.code, tc.why})) << cuts.size() << " cuts";
  }
  // Final: the same again, nothing taken.
  FrameReader r(1024);
  std::string buf = tc.stream;
  Event e;
  while ((e = r.read(buf.data(), buf.size())).kind != Event::Kind::fault) buf.erase(0, e.used);
  e = r.read(buf.data(), buf.size());
  EXPECT_EQ(e.kind, Event::Kind::fault);
  EXPECT_EQ(e.used, 0u);
  EXPECT_TRUE(r.faulted());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FrameReaderFaultTest,
    ::testing::Values(
        FaultCase{"masked", frame(0x81, "hi", true), 1002, "the peer masked a frame"},
        FaultCase{"reservedBit", frame(0xC1, "hi", false), 1002, "the peer sent a malformed frame"},
        FaultCase{"unknownOpcode", frame(0x83, "hi", false), 1002, "the peer sent a malformed frame"},
        FaultCase{"fragmentedPing", frame(0x09, "hi", false), 1002, "the peer sent a malformed frame"},
        FaultCase{"longPing", frame(0x89, std::string(126, 'p'), false), 1002, "the peer sent a malformed frame"},
        FaultCase{"lengthNotShortest", std::string("\x81\x7e\x00\x05hello", 9), 1002, "the peer sent a malformed frame"},
        FaultCase{"continuationAlone", frame(0x80, "hi", false), 1002, "a continuation frame came outside a message"},
        FaultCase{"messageInsideAnother", frame(0x01, "a", false) + frame(0x81, "b", false), 1002,
                  "a new message began inside another"},
        FaultCase{"closeCodeNotSendable", frame(0x88, closePayload(1005), false), 1002,
                  "the peer closed with code 1005, which isn't one"},
        FaultCase{"oneByteClose", frame(0x88, "x", false), 1002, "the peer's close frame was malformed"},
        FaultCase{"closeReasonNotUtf8", frame(0x88, closePayload(1000, "bad \xff"), false), 1007,
                  "the peer's close reason isn't UTF-8"},
        FaultCase{"overTheLimit", frame(0x81, std::string(1025, 'a'), false), 1009,
                  "a message was longer than the read limit of 1024 bytes"},
        FaultCase{"fragmentsPastTheLimit", frame(0x01, std::string(600, 'a'), false) + frame(0x80, std::string(600, 'b'), false),
                  1009, "a message was longer than the read limit of 1024 bytes"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FrameReader, AnUnmaskedFrameIsAFaultForAServersReader) {
  const auto seen = feed(frame(0x81, "hi", false), {}, true);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Seen{Event::Kind::fault, 1002, "the peer didn't mask a frame"}));
}

TEST(FrameReader, AMessageAtTheLimitPasses) {
  const std::string body = pattern(1024);
  EXPECT_EQ(feed(frame(0x01, body.substr(0, 1000), false) + frame(0x80, body.substr(1000), false), {}, false, 1024),
            (std::vector<Seen>{{Event::Kind::text, 0, body}}));
}

}  // namespace
}  // namespace velnor::net::ws
