/*
 * Each call walks the input frame by frame until it has an event to give. Control frames and
 * unfragmented messages go out as views into the input, while the parts of a fragmented message
 * are copied aside and the walk goes on, so one call may take several frames. What must outlast a
 * call, the open message and the fault, lives in the reader.
 */
#include "net/ws/frame_reader.h"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.h"
#include "net/ws_codec.h"

namespace velnor::net::ws {

namespace {

// A code a peer may put in its close frame (RFC 6455 section 7.4): those an end may send, and
// 1014, which a gateway sends.
bool receivableCloseCode(int code) {
  // The gaps leave out 1004 to 1006, 1015 and 1016 to 2999; 1005 and 1006 are reserved for local
  // use and may never travel in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const int n = utf8Sequence(p + i, s.size() - i, cp);
    if (n == 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The text is stored before the event views it, so the payload outlives this call. `used` stays 0.
Event FrameReader::fail(int code, std::string why) {
  faultCode_ = code;
  why_ = std::move(why);
  Event e;
  e.kind = Event::Kind::fault;
  e.code = faultCode_;
  e.payload = why_;
  return e;
}

// Swapping with a temporary frees the buffer, where clear() would keep its capacity. A payload
// that views the joined message dangles afterwards.
void FrameReader::release() { std::string().swap(joined_); }

Event FrameReader::read(char* data, std::size_t n) {
  if (faultCode_ != 0) {
    Event e;
    e.kind = Event::Kind::fault;
    e.code = faultCode_;
    e.payload = why_;
    return e;
  }
  std::size_t at = 0;
  for (;;) {
    Event e;
    Head h;
    const std::size_t avail = n - at;
    const auto got = readHead(reinterpret_cast<const unsigned char*>(data + at), avail, h);
    if (got == HeadRead::bad) return fail(1002, "the peer sent a malformed frame");
    if (got == HeadRead::more) {
      // `need` counts from the first byte not taken, not from the old `data`: with n = 10 and 6
      // bytes taken, 4 remain and 5 are asked for. The head's size isn't known yet, so one more
      // byte is the least that helps.
      e.used = at;
      e.need = avail + 1;
      return e;
    }
    if (h.masked != masked_) return fail(1002, masked_ ? "the peer didn't mask a frame" : "the peer masked a frame");
    if (!h.control()) {
      if (h.opcode != continuation && inMessage_) return fail(1002, "a new message began inside another");
      if (h.opcode == continuation && !inMessage_) return fail(1002, "a continuation frame came outside a message");
      // Judged from the head alone, before the payload has to be buffered. With a limit of 100 and
      // 60 bytes joined so far, a continuation of 41 makes 101 and fails.
      const std::uint64_t whole = h.length + (h.opcode == continuation ? partial_.size() : 0);
      if (whole > limit_) return fail(1009, fmt::format("a message was longer than the read limit of {} bytes", limit_));
    }
    const std::size_t frame = h.size + static_cast<std::size_t>(h.length);
    if (avail < frame) {
      e.used = at;
      e.need = frame;
      return e;
    }
    char* payload = data + at + h.size;
    const std::size_t len = static_cast<std::size_t>(h.length);
    // Only past the wait for the whole frame: masking is an XOR, so a second pass over the same
    // bytes would undo the first.
    if (h.masked) mask(payload, len, h.key);
    at += frame;
    e.used = at;
    const std::string_view body(payload, len);
    switch (h.opcode) {
      case ping:
        e.kind = Event::Kind::ping;
        e.payload = body;
        return e;
      case pong:
        e.kind = Event::Kind::pong;
        e.payload = body;
        return e;
      case close: {
        if (len == 1) return fail(1002, "the peer's close frame was malformed");
        e.kind = Event::Kind::close;
        e.code = 1005;
        if (len >= 2) {
          // The status is in network byte order: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
          e.code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
          if (!receivableCloseCode(e.code)) return fail(1002, fmt::format("the peer closed with code {}, which isn't one", e.code));
          e.payload = body.substr(2);
          if (!validUtf8(e.payload)) return fail(1007, "the peer's close reason isn't UTF-8");
        }
        return e;
      }
      case continuation:
        partial_.append(body);
        if (!h.fin) continue;
        inMessage_ = false;
        // The exchange leaves partial_ empty for the size check of the next message, and joined_
        // keeps the bytes the payload views.
        joined_ = std::exchange(partial_, {});
        e.kind = partialText_ ? Event::Kind::text : Event::Kind::binary;
        e.payload = joined_;
        return e;
      default:  // text or binary
        if (!h.fin) {
          inMessage_ = true;
          partialText_ = h.opcode == text;
          partial_.assign(body);
          continue;
        }
        e.kind = h.opcode == text ? Event::Kind::text : Event::Kind::binary;
        e.payload = body;
        return e;
    }
  }
}

}  // namespace velnor::net::ws
