/*
 * Follows WebSocket frames through bytes that arrive in pieces of any size, so a head or payload
 * cut off by one call is resumed by the next from headGot_ and payloadLeft_.
 */
#include "support/ws_frames.h"

#include <algorithm>
#include <cassert>

namespace velnor::test {

void WsFrameWatch::see(const unsigned char* p, std::size_t n) {
  if (!inFrames_) return;
  while (n > 0) {
    if (payloadLeft_ > 0) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, payloadLeft_));
      p += k;
      n -= k;
      payloadLeft_ -= k;
      continue;
    }
    if (headGot_ == 0) {
      const unsigned op = *p & 0x0Fu;
      if (op < 8) lastFin_ = (*p & 0x80u) != 0;  // control frames don't end messages
      // Continuations (opcode 0) belong to a message already counted.
      if (op == 1 || op == 2) ++started_;
    }
    head_[headGot_++] = *p++;
    --n;
    if (headGot_ == 2) {
      const unsigned len7 = head_[1] & 0x7Fu;
      // A masked frame with len7 126 has 2 + 2 + 4 = 8 head bytes; the longest head, 2 + 8 + 4,
      // just fills head_.
      headLen_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80u) ? 4 : 0);
    }
    if (headGot_ >= 2 && headGot_ == headLen_) {
      const unsigned len7 = head_[1] & 0x7Fu;
      std::uint64_t len = len7;
      if (len7 == 126) len = (std::uint64_t{head_[2]} << 8) | head_[3];
      if (len7 == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | head_[i];
      }
      payloadLeft_ = len;
      headGot_ = 0;
    }
  }
}

void WsFrameWatch::take() {
  assert(started_ > taken_);
  if (started_ > taken_) ++taken_;
}

}  // namespace velnor::test
