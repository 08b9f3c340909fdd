// Two helpers for the stream layer under the stand-in's WebSocket stream (the server's end).
//
// WsFrameWatch reads the frame heads (RFC 6455 section 5.2) in the bytes that pass up to the
// WebSocket stream and knows from them whether a whole message is already buffered above, so the
// reader can tell that another message follows at once. Frames begin at start(): the HTTP requests
// read before it are not frames.
//
// WriteGather gathers small writes: a write it is told to hold is copied into its buffer and
// completes at once; the next write not held sends what was gathered and itself in one go.
//
// WsFrameLayer is the stream layer made of the two: it watches what is read and gathers what is
// written, for a WebSocket stream on top of it (websocket::stream<WsFrameLayer<Transport>>).
// hold(true) holds the next write only, and never a control frame: a pong or a close frame the
// stream writes from inside a read goes out at once, with what was gathered before it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velnor::test {

class WsFrameWatch {
 public:
  // From here on every byte seen belongs to frames.
  void start() { inFrames_ = true; }
  // Bytes that were just read, on their way up.
  void see(const unsigned char* p, std::size_t n);

  template <class Buffers>
  void seeBuffers(const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      const std::size_t k = std::min(n, b.size());
      see(static_cast<const unsigned char*>(b.data()), k);
      n -= k;
    }
  }

  // Whether the next message has come whole already, so reading it won't wait. It says so only
  // when the bytes seen end where a message ends (every frame seen complete, the last data frame
  // a final one); a frame cut short makes it say no, which is always safe.
  bool wholeMessageWaiting() const { return started_ > taken_ && headGot_ == 0 && payloadLeft_ == 0 && lastFin_; }
  // A message was read above.
  void take();

 private:
  bool inFrames_ = false;
  bool lastFin_ = false;
  unsigned char head_[14] = {};
  std::size_t headGot_ = 0, headLen_ = 2;
  std::uint64_t payloadLeft_ = 0;
  std::uint64_t started_ = 0, taken_ = 0;  // data messages begun in the bytes seen; read above
};

class WriteGather {
 public:
  // `held`: more writes follow at once.
  template <class Next, class Buffers, class Token>
  auto write(Next& next, const Buffers& buffers, bool held, Token&& token) {
    namespace asio = boost::asio;
    using boost::system::error_code;
    const std::size_t size = asio::buffer_size(buffers);
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, &next, buffers, size, held, step = 0](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          switch (step) {
            case 0:
              if (held && out_.size() + size <= kLimit) {
                step = 1;
                const auto at = out_.size();
                out_.resize(at + size);
                asio::buffer_copy(asio::buffer(out_.data() + at, size), buffers);
                asio::post(next.get_executor(), std::move(self));
              } else if (out_.empty()) {
                step = 2;
                next.async_write_some(buffers, std::move(self));
              } else {
                step = 3;
                std::swap(flushing_, out_);
                out_.clear();
                asio::async_write(next,
                                  boost::beast::buffers_cat(asio::const_buffer(flushing_.data(), flushing_.size()), buffers),
                                  std::move(self));
              }
              return;
            case 1:
              return self.complete(error_code(), size);
            case 2:
              return self.complete(ec, n);
            default:
              return self.complete(ec, ec ? 0 : size);
          }
        },
        token, next);
  }

 private:
  static constexpr std::size_t kLimit = 64 * 1024;  // gathered bytes that go out together at most

  std::vector<char> out_, flushing_;  // gathered writes; the ones being written
};

template <class Next>
class WsFrameLayer {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WsFrameLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Once the handshake's request has been read.
  void startFrames() { watch_.start(); }
  // Before a write: whether more follow it at once (see above).
  void hold(bool on) { hold_ = on; }
  bool wholeMessageWaiting() const { return watch_.wholeMessageWaiting(); }
  void take() { watch_.take(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    using boost::system::error_code;
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          if (!ec) watch_.seeBuffers(buffers, n);
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const bool held = std::exchange(hold_, false) && !controlFrame(buffers);
    return gather_.write(next_, buffers, held, std::forward<Token>(token));
  }

 private:
  // Whether the write begins with the head of a control frame (opcodes 8 to 15). The stream
  // begins every frame with a write; a later write of a long frame's payload, whatever its first
  // byte, was never held (the frame's first write took the hold).
  template <class Buffers>
  static bool controlFrame(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) return (*static_cast<const unsigned char*>(b.data()) & 0x08u) != 0;
    }
    return false;
  }

  Next next_;
  WsFrameWatch watch_;
  WriteGather gather_;
  bool hold_ = false;  // for the next write
};

// The WebSocket stream's close goes to the transport below.
template <class Next>
void teardown(boost::beast::role_type role, WsFrameLayer<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WsFrameLayer<Next>& s, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

}  // namespace velnor::test
