// The WebSocket transport (RFC 6455) to the web application: one client connection over TCP (ws)
// or TLS (wss), with a blocking, thread-safe face over asynchronous work that runs on the
// IoRuntime's threads, one strand per connection. Nothing here includes Beast or Asio.
//
// Contract:
// - dial() looks the host up, connects, verifies TLS (system roots, host name or address, SNI) and
//   makes the client handshake with the caller's extra headers, offering no compression and no
//   subprotocol. `limit` bounds all of that together; `stop` cuts it short. No redirect is
//   followed: any HTTP answer but 101 fails the dial with a wsHandshakeStatus in its Error.
// - read() gives the next whole text message; binary messages are read and dropped. It waits as
//   long as the connection lives (the caller's pings bound a silent peer; closeNow() ends it). A
//   received close frame is answered and ends the connection: read then fails with a wsClosed in
//   its Error. A message over the read limit closes the connection with status 1009 and fails
//   without a wsClosed. One read at a time; pongs and close frames are seen only while one waits.
// - send() may be called from any thread at once: each message is written whole as one text
//   frame, in the order the calls reached the connection, and send returns once it is written.
//   Running out of `limit` ends the connection, since a half-written message can't be taken back.
// - ping() sends a ping and waits up to `wait` for its pong; calls never overlap (a second one
//   waits for the first). A late pong never answers a later ping. Pings and close frames go out
//   between whole messages.
// - close() makes the close handshake with `code` and `reason` (at most 5 s + 5 s); closeNow()
//   drops the connection at once without a close frame and wakes every blocked call. After the
//   connection has ended, every call fails at once. Dropping the last reference closes at once.
// - Network errors keep their own wording; the last ": " part of a dial error names the cause.
// The IoRuntime must outlive the connections made on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace velnor::net {
class IoRuntime;
}

namespace velnor::relay {

// In dial's Error when the handshake got an HTTP answer other than 101.
struct wsHandshakeStatus {
  int status;
};

// In read's Error when the peer's close frame ended the connection. A frame without a status
// carries 1005, the code RFC 6455 reserves for that.
struct wsClosed {
  int code;
  std::string reason;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class WsConn {
 public:
  class Impl;  // the connection on its strand (websocket.cpp)

  static Result<std::shared_ptr<WsConn>> dial(net::IoRuntime& io, const std::string& url,
                                              const Headers& headers, std::chrono::nanoseconds limit,
                                              std::size_t readLimit, StopSignal& stop);

  ~WsConn();  // closeNow()
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  Result<std::string> read();
  // Takes the message by value so that a caller done with it can move it in without a copy.
  Error send(std::string text, std::chrono::nanoseconds limit);
  Error ping(std::chrono::nanoseconds wait);
  Error close(int code, std::string_view reason);
  void closeNow();

 private:
  explicit WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  std::mutex pingMu_;  // keeps pings from overlapping
};

}  // namespace velnor::relay
