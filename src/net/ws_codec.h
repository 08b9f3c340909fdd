// The bytes of WebSocket frames (RFC 6455 section 5) for an end that frames its own messages: frame
// heads read and written, payloads masked, the handshake's accept key.
//
// Contract:
// - readHead() reads the head at the start of `p`: `more` when the n bytes don't hold all of it yet,
//   `bad` when it can't be a frame (a reserved bit set, an unknown opcode, a control frame that is
//   fragmented or longer than 125 bytes, a 64-bit length with its top bit set or longer than it
//   had to be encoded), `ok` with the head's fields otherwise. It checks the form only; what the
//   frame may be at that point of a conversation (masked or not, a continuation) is the caller's.
// - writeHead() writes a final frame's head into `out` (room for kMaxHead bytes) and returns its
//   size; with a key the frame is masked under it (a client's frames), without one it isn't.
// - mask() masks or unmasks `n` bytes in place under `key`, as the bytes at offset `from` of the
//   payload (the same call does both).
// - closePayload() is a close frame's payload: the status, big-endian, then the reason.
// - acceptKey() is the Sec-WebSocket-Accept that answers a Sec-WebSocket-Key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::net::ws {

enum Opcode : unsigned char {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

inline constexpr std::size_t kMaxHead = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

struct Head {
  bool fin = false;
  unsigned char opcode = 0;
  bool masked = false;
  unsigned char key[4] = {};
  std::uint64_t length = 0;  // of the payload
  std::size_t size = 0;      // of the head
  bool control() const { return opcode >= 0x8; }
};

enum class HeadRead { ok, more, bad };
HeadRead readHead(const unsigned char* p, std::size_t n, Head& head);

std::size_t writeHead(unsigned char* out, unsigned char opcode, std::uint64_t length, const unsigned char* key = nullptr);

void mask(char* data, std::size_t n, const unsigned char* key, std::uint64_t from = 0);

std::string closePayload(int code, std::string_view reason = {});

std::string acceptKey(std::string_view key);

}  // namespace velnor::net::ws
