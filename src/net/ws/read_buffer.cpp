/*
 * Slides the unread bytes to the front, shrinks or grows the buffer around them and returns the
 * free tail; pointers from unread() go stale.
 */
#include "net/ws/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace velnor::net::ws {

std::span<char> ReadBuffer::room(std::size_t need) {
  if (at_ > 0) {
    std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
  }
  if (buf_.size() > kKept && end_ < kReadRoom / 2) {
    std::vector<char> smaller(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    smaller.resize(kReadRoom);
    buf_.swap(smaller);
  }
  // With at_ at 0, need compares directly with the size: 100 KiB unread and no need asks for 356
  // KiB.
  const std::size_t want = std::max(need, end_ + kReadRoom);
  if (buf_.size() < want) buf_.resize(want);
  return {buf_.data() + end_, buf_.size() - end_};
}

}  // namespace velnor::net::ws
