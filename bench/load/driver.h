// The load tool's end of the server's WebSocket connection: it listens on loopback, takes the one
// connection the server dials, and plays the web application on one thread of its own. It reads
// the socket in large chunks and hands every whole message in them to the handler where it lies;
// what the handler sends meanwhile goes out together once the chunk is done. So the tool spends a
// few system calls on a batch of requests, not on each one, and can drive well past what it
// measures.
//
// Contract:
// - The first text message (the server's hello) is kept for waitHello() and answered with the
//   welcome naming `clinic`; the handler gets every text message after it.
// - Pings are answered; a close is answered and ends the connection. Messages may come in any
//   number of frames.
// - The handler, the functions given to post() and send() run on the driver's thread only; send()
//   is called only there.
// - A connection that doesn't speak WebSocket, a frame the server may not send (unmasked, a
//   reserved bit set) or a message past kMaxMessage ends the connection, with the reason in ended().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velnor::load {

class Driver {
 public:
  static constexpr std::size_t kMaxMessage = 128u << 20;

  explicit Driver(std::string clinic);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  int port() const { return port_; }

  // The server's hello; empty when none came within `limit` or the connection ended first.
  std::optional<std::string> waitHello(std::chrono::milliseconds limit);
  // Replaces the handler of the messages after the hello (null: none); from any thread, it takes
  // effect on the driver's thread before anything posted after it runs.
  void onMessage(std::function<void(std::string_view)> handler);
  // Runs `fn` on the driver's thread.
  void post(std::function<void()> fn);
  // Queues one text message, `text` followed by `more`; on the driver's thread only.
  void send(std::string_view text, std::string_view more = {});
  // Why the connection ended; empty while it lasts.
  std::string ended() const;

 private:
  void run();
  bool accept();
  bool handshake();
  void talk();
  // Handles the whole frames at the front of in_; false once the connection is to end.
  bool frames();
  // Makes room in in_ for a read of at least `room` bytes, or of the rest of the frame at the front.
  void roomToRead(std::size_t room);
  bool message(std::string_view data);
  void frame(unsigned char opcode, std::string_view payload);
  bool flush();
  void end(std::string why);
  void drainWake();   // takes the wake-up bytes out of the pipe
  bool runPosted();   // runs what was posted; false once the driver is stopping

  std::string clinic_;
  int listen_ = -1;
  int sock_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: post() writes a byte, the thread's poll() sees it
  int port_ = 0;

  mutable std::mutex mu_;  // guards what other threads touch: below, up to the thread's own state
  std::condition_variable cv_;
  std::vector<std::function<void()>> posted_;
  std::optional<std::string> hello_;
  std::string ended_;
  bool stopping_ = false;

  // The thread's own.
  std::function<void(std::string_view)> handler_;
  std::vector<char> in_;     // bytes read: those from inStart_ to inEnd_ not handled yet
  std::size_t inStart_ = 0, inEnd_ = 0;
  std::size_t need_ = 0;     // bytes from inStart_ the frame at the front needs to be whole
  std::string out_;          // frames to write, from outStart_
  std::size_t outStart_ = 0;
  std::string fragments_;    // a message that came in several frames, so far
  bool inMessage_ = false;
  bool first_ = true;
  bool closing_ = false;     // our close frame is queued: the connection ends once it is out
  std::thread thread_;
};

}  // namespace velnor::load
