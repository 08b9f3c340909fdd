// The WebSocket client connection (RFC 6455) to the web application over TCP (ws) or TLS (wss):
// the thin driver that runs the frame reader, the protocol and the outgoing queue of this folder
// over the transport seam, on its strand of the IoRuntime. Nothing here includes Beast or Asio.
//
// Contract:
// - dialAsync() looks the host up, connects, verifies TLS (system roots, host name or address,
//   SNI) and makes the client handshake with the caller's extra headers, offering no compression
//   and no subprotocol, all on the network threads; `done` then runs once there with the
//   connection or why not. `limit` bounds all of that together; `stop` cuts it short and must
//   outlive the dial. The set-up before the first step (the address, the TLS context with the
//   system's trusted roots) runs on the calling thread, which should be one that may block. No
//   redirect is followed: any HTTP answer but 101 fails the dial with a HandshakeStatus in its
//   Error; a 101 that doesn't take the handshake up as asked (its Upgrade, Connection and
//   Sec-WebSocket-Accept headers; no extension or subprotocol) fails it without one.
// - start() hands the connection to itself: a reader keeps one read pending and gives each whole
//   text message to `onMessage` on the strand (binary messages are read and dropped); a writer
//   writes what post() queued, back to back, each message within `writeLimit`; a timer pings
//   every `pingEvery` and drops the connection when no pong comes within `pingWait`; another
//   calls `onTick` every `tickEvery`. Text frames reach `onMessage` byte for byte: their UTF-8 is
//   the reader's business, not a reason to close. While the queued answers and control frames
//   (pongs to a peer's pings among them) pass `queueBound` bytes the reader stops reading and
//   starts again once the writer has brought them below it;
//   it also stops while `holdReading` says so (the session's own backlog) until resumeReading().
//   When the connection ends for any reason, `onEnd` runs once on the strand with why: a received
//   close frame gives a Closed in that Error; a failed or late write ends it like a failed read.
//   A throw in the connection's work on the network thread (its coroutines and timers, and the
//   callbacks they run: onMessage, onReaderWaits, holdReading, onTick, onPingLost) ends the
//   connection with "the connection failed: " and the exception's text, which onEnd is given
//   (the connector logs it); one from onEnd, when the connection has ended already, goes on to
//   the IoRuntime's thread, which logs it and keeps running. Neither ends the process.
// - post() moves a message into the FIFO write queue and returns at once; any thread, before
//   start() too. Messages go out whole, one text frame each, in the order they reached the queue.
// - ping() sends one ping now and tells `done` of its pong, for a connection that doesn't ping by
//   itself; a late pong never answers a later ping.
// - close() queues the close frame behind the messages already queued and waits for the
//   handshake: what is queued and the frame have 5 s to go out, then the peer 5 s to answer and
//   hang up. Until the peer's close frame comes its pings are answered; what else it sends is
//   dropped. Then what it still sends is read and dropped until its end of stream, and over TLS our
//   close_notify goes out before TCP's end, so that the peer never sees the connection reset.
//   Pings and close frames go out between whole messages.
// - closeNow() drops the connection at once without a close frame and wakes a waiting close().
//   After the connection has ended, every call fails at once. Dropping the last reference closes.
// - A message over the read limit closes the connection with status 1009 (no Closed). A frame
//   the peer may not send (masked, with a reserved bit or an unknown opcode, a control frame
//   fragmented or over 125 bytes, a continuation outside a message, a message begun inside
//   another, a close frame of one byte or with a code that can't be sent) closes it with 1002, a
//   close reason that isn't UTF-8 with 1007. Either way nothing more is taken (post() fails), the
//   answers queued before go out first, then the close frame, as close() does it.
// - The frames we send are masked, each under a fresh key from the secure random source.
// - Network errors keep their own wording; the last ": " part of a dial error names the cause.
// The IoRuntime must outlive the connections made on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/error.h"
#include "base/limits.h"
#include "base/stop.h"
#include "net/ws/protocol.h"

namespace velnor::net {
class IoRuntime;
class Transport;
}

namespace velnor::net::ws {

// In dial's Error when the handshake got an HTTP answer other than 101.
struct HandshakeStatus {
  int status;
};

// (A Closed, net/ws/protocol.h, is in the end's Error when the peer's close frame ended it.)

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a started connection runs; every callback runs on the connection's strand and must be short.
struct Driven {
  // `message` lies in the connection's read buffer and is valid only during the call.
  std::function<void(std::string_view message)> onMessage;
  // Before the reader waits, for bytes or because it is held: the messages handed on since the
  // last call are all there is for now, so work they start may begin. Every wait is told, so
  // nothing handed on waits for a message that hasn't come.
  std::function<void()> onReaderWaits;
  std::function<void(const Error& why)> onEnd;
  std::function<void()> onPingLost;  // before a connection without a pong is dropped
  std::function<void()> onTick;
  std::chrono::nanoseconds tickEvery{0};  // 0: no ticks
  std::chrono::nanoseconds writeLimit = std::chrono::seconds(300);
  std::chrono::nanoseconds pingEvery{0};  // 0: no pings
  std::chrono::nanoseconds pingWait{0};
  std::size_t queueBound = limits::kWriteQueueBound;
  // Asked on the strand before each read: while it answers true no more is read, until
  // resumeReading() is called after it has turned false.
  std::function<bool()> holdReading;
};

// What the write queue has held, for tests and the load tool.
struct QueueStats {
  std::size_t queuedBytes = 0;  // answers and control frames waiting or being written now
  std::size_t peakBytes = 0;    // the most they have been
  std::uint64_t pauses = 0;     // times the reader stopped for them
  bool readerPaused = false;
};

class Connection {
 public:
  class Impl;  // the connection on its strand (connection.cpp)

  using Dialed = std::function<void(Result<std::shared_ptr<Connection>>)>;
  // Puts a transport of its own in front of the one the address asks for (a test's, to hold its
  // writes back); it runs on the same executor.
  using WrapTransport = std::function<std::unique_ptr<net::Transport>(std::unique_ptr<net::Transport>)>;
  static void dialAsync(net::IoRuntime& io, const std::string& url, const Headers& headers,
                        std::chrono::nanoseconds limit, std::size_t readLimit, StopSignal& stop, Dialed done,
                        const WrapTransport& wrap = {});

  ~Connection();  // closeNow()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start(Driven how);
  // Takes the message by value so that a caller done with it can move it in without a copy. The
  // booking that comes with it is given back once it has been written or dropped.
  Error post(std::string text, Budget::Hold room = {});
  // Has a reader held back by holdReading look again; any thread.
  void resumeReading();
  QueueStats queueStats() const;

  // `done` runs once on the strand: no error when the pong came, the end's when the connection
  // ended first, an error of its own when a later ping took this one's place. Any thread.
  void ping(std::function<void(Error)> done);
  Error close(int code, std::string_view reason);
  // For a program that stops: our close frame with 1001 ("going away") behind what is queued,
  // the handshake as close() makes it, and the end within `limit` however it goes; returns at once.
  void goAway(std::chrono::nanoseconds limit);
  void closeNow();

 private:
  struct Dialing;  // one dial under way (connection.cpp)
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnor::net::ws
