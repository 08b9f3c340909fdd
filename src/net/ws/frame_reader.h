// The reading half of a WebSocket end (RFC 6455 section 5), without I/O: bytes in, events out.
// It owns what a conversation's frames carry from one to the next (a fragmented message's parts,
// joined) and the read limit; the caller owns the bytes and the socket.
//
// Contract:
// - read() looks at the unread bytes [data, data + n) and gives the next event: `more` when they
//   don't hold a whole frame yet (`need` says how many bytes, from `data`, the next step takes at
//   least), or a text, binary, ping, pong or close (the peer's status, 1005 for none, and reason),
//   or a fault (the close code to fail the connection with: 1002 for a frame the peer may not
//   send, 1007 for a close reason that isn't UTF-8, 1009 for a message over the limit, and why).
//   `used` bytes of the input were taken: the caller drops them before the next call.
// - Text and binary events are whole messages; a fragmented one is joined here, with control
//   frames between its parts given as they come. A message's payload lies in the input (or, when
//   joined, in the reader) and is valid until the next call.
// - The peer's frames must be masked when `masked` (a server reading a client), unmasked
//   otherwise; a masked payload is unmasked in place, once its frame is whole.
// - A fault is final: every later call gives it again and takes nothing.
// - Text frames are passed on byte for byte; their UTF-8 is not the reader's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::net::ws {

struct Event {
  enum class Kind { more, text, binary, ping, pong, close, fault };
  Kind kind = Kind::more;
  std::size_t used = 0;
  std::size_t need = 0;      // more: the bytes the input must hold for the next step
  int code = 0;              // close: the peer's status; fault: ours to close with
  std::string_view payload;  // a message's or a ping's or pong's; close: the reason; fault: why
};

class FrameReader {
 public:
  explicit FrameReader(std::uint64_t limit, bool masked = false) : limit_(limit), masked_(masked) {}

  Event read(char* data, std::size_t n);
  // Gives back the memory of the last joined message, once it has been handled.
  void release();
  bool faulted() const { return faultCode_ != 0; }

 private:
  Event fail(int code, std::string why);

  std::uint64_t limit_;
  bool masked_;
  bool inMessage_ = false;  // a fragmented message has begun
  bool partialText_ = false;
  std::string partial_;  // its parts so far
  std::string joined_;   // the last fragmented message, whole
  int faultCode_ = 0;
  std::string why_;
};

}  // namespace velnor::net::ws
