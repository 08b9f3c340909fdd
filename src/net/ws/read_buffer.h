// The bytes a connection has read and not yet taken, in one buffer that each read fills at its
// end, without I/O: the frame reader looks at unread() where it lies, and take() drops what it used.
//
// Contract:
// - room(need) is where the next read goes: at least `need` bytes counted from the first unread
//   one fit, and kReadRoom besides, so a batch of requests comes in one read, not one per message.
//   It first moves the unread bytes to the front, and once they fit the usual room again it gives
//   back the memory a large message made it take (down to kReadRoom, from over kKept).
// - filled(n) adds the n bytes a read put at the start of the room to the unread ones.
// - clear() drops every unread byte (a connection that no longer reads what comes).
// Used on one thread (the connection's strand).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace velnor::net::ws {

class ReadBuffer {
 public:
  static constexpr std::size_t kReadRoom = 256 * 1024;
  static constexpr std::size_t kKept = 4 * kReadRoom;

  char* unread() { return buf_.data() + at_; }
  std::size_t unreadSize() const { return end_ - at_; }
  void take(std::size_t n) { at_ += n; }
  std::span<char> room(std::size_t need = 0);
  void filled(std::size_t n) { end_ += n; }
  void clear() { at_ = end_ = 0; }
  std::size_t capacity() const { return buf_.size(); }

 private:
  std::vector<char> buf_;
  std::size_t at_ = 0, end_ = 0;  // the unread bytes are buf_[at_, end_)
};

}  // namespace velnor::net::ws
