// The blocking face the transport's tests speak to a WebSocket connection with, over the
// connection's own event-driven one (dialAsync, start, post, ping, onMessage and onEnd).
//
// - dial() waits for dialAsync's result (with `wrap` in front of the transport, see dialAsync).
// - read() starts the connection at its first call (so a test that starts the connection itself
//   never reads) and gives the next text message that came, or why the connection ended.
// - send() queues the message as post() does; ping() waits up to `wait` for the pong (calls never
//   overlap); close(), goAway() and closeNow() are the connection's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"
#include "net/ws/connection.h"

namespace velnor::test {

class BlockingWs {
 public:
  static Result<std::shared_ptr<BlockingWs>> dial(net::IoRuntime& io, const std::string& url,
                                                  const net::ws::Headers& headers, std::chrono::nanoseconds limit,
                                                  std::size_t readLimit, StopSignal& stop,
                                                  const net::ws::Connection::WrapTransport& wrap = {});

  explicit BlockingWs(std::shared_ptr<net::ws::Connection> ws) : ws_(std::move(ws)) {}

  Result<std::string> read();
  Error send(std::string text) { return ws_->post(std::move(text)); }
  Error ping(std::chrono::nanoseconds wait);
  Error close(int code, std::string_view reason) { return ws_->close(code, reason); }
  void closeNow() { ws_->closeNow(); }
  void goAway(std::chrono::nanoseconds limit) { ws_->goAway(limit); }

  // The event-driven face, for a test that starts the connection itself.
  void start(net::ws::Driven how) { ws_->start(std::move(how)); }
  Error post(std::string text) { return ws_->post(std::move(text)); }
  void resumeReading() { ws_->resumeReading(); }
  net::ws::QueueStats queueStats() const { return ws_->queueStats(); }

 private:
  // What the started connection delivered; shared with its callbacks, which may outlive this.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> messages;
    std::optional<Error> end;
  };

  std::shared_ptr<net::ws::Connection> ws_;
  std::shared_ptr<Inbox> inbox_;  // once read() started the connection
  std::mutex startMu_, pingMu_;
};

}  // namespace velnor::test
