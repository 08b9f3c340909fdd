// The read buffer without a socket: what a read may fill, what stays unread across reads, and the
// memory a large message took given back.
#include "net/ws/read_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace velnor::net::ws {
namespace {

// Puts `bytes` where a read would.
void readInto(ReadBuffer& b, std::string_view bytes, std::size_t need = 0) {
  const std::span<char> room = b.room(need);
  // ASSERT_GE returns from this helper alone, which must therefore be void; it keeps the copy
  // below from running past the room.
  ASSERT_GE(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  b.filled(bytes.size());
}

// Copied by explicit length into a string of its own, so the result stays valid when a later read
// moves or replaces the buffer's memory.
std::string unread(ReadBuffer& b) { return std::string(b.unread(), b.unreadSize()); }

TEST(ReadBuffer, UnreadBytesStayInOrderAcrossReads) {
  ReadBuffer b;
  readInto(b, "abcdef");
  b.take(4);
  EXPECT_EQ(unread(b), "ef");
  readInto(b, "gh");
  EXPECT_EQ(unread(b), "efgh");
  b.take(4);
  EXPECT_EQ(b.unreadSize(), 0u);
}

TEST(ReadBuffer, ARoomHoldsWhatTheNextStepNeedsAndTheUsualRoomBesides) {
  // No need at all, one below the usual room, one equal to it, and one above it that isn't a
  // multiple.
  const std::size_t needs[] = {0, 10, ReadBuffer::kReadRoom, 3 * ReadBuffer::kReadRoom + 7};
  for (const std::size_t need : needs) {
    SCOPED_TRACE(need);
    ReadBuffer b;
    readInto(b, "xxhead");
    b.take(2);
    const std::span<char> room = b.room(need);
    EXPECT_GE(room.size(), ReadBuffer::kReadRoom);
    // The need counts bytes already unread: with "head" held and a need of 10, 6 more would do.
    EXPECT_GE(b.unreadSize() + room.size(), need) << "the frame the reader waits for fits";
    EXPECT_EQ(unread(b), "head");
  }
}

TEST(ReadBuffer, TheMemoryOfALargeMessageIsGivenBackOnceItHasGone) {
  ReadBuffer b;
  const std::string big(5 * ReadBuffer::kReadRoom, 'm');
  readInto(b, big, big.size());
  EXPECT_GT(b.capacity(), ReadBuffer::kKept);
  // Three bytes stay unread, so giving the memory back must also carry them over.
  b.take(big.size() - 3);
  // An empty read adds nothing but still calls room(), so the checks see the buffer after the next
  // read's preparation.
  readInto(b, "");
  EXPECT_LE(b.capacity(), 2 * ReadBuffer::kReadRoom);
  EXPECT_EQ(unread(b), "mmm");
}

TEST(ReadBuffer, ALargeMessageStillUnreadKeepsItsMemory) {
  ReadBuffer b;
  const std::string big(5 * ReadBuffer::kReadRoom, 'm');
  readInto(b, big, big.size());
  // Four of the five read rooms are still unread here, and room() must keep them all.
  b.take(ReadBuffer::kReadRoom);
  (void)b.room();
  EXPECT_EQ(b.unreadSize(), big.size() - ReadBuffer::kReadRoom);
  EXPECT_EQ(unread(b), big.substr(ReadBuffer::kReadRoom));
}

TEST(ReadBuffer, ClearDropsEveryUnreadByte) {
  ReadBuffer b;
  readInto(b, "left over");
  b.clear();
  EXPECT_EQ(b.unreadSize(), 0u);
  EXPECT_GE(b.room().size(), ReadBuffer::kReadRoom);
}

}  // namespace
}  // namespace velnor::net::ws
