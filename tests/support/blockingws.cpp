/*
 * Lets a test's thread wait for what an event-driven connection reports through callbacks. dial
 * and ping each share an Outcome with their callback and block on it, while read blocks on an
 * Inbox that the connection's callbacks fill from the first read onwards.
 */
#include "support/blockingws.h"

#include "base/text.h"
#include "net/blocking.h"

namespace velnor::test {

Result<std::shared_ptr<BlockingWs>> BlockingWs::dial(net::IoRuntime& io, const std::string& url,
                                                     const net::ws::Headers& headers, std::chrono::nanoseconds limit,
                                                     std::size_t readLimit, StopSignal& stop,
                                                     const net::ws::Connection::WrapTransport& wrap) {
  using Dialed = Result<std::shared_ptr<net::ws::Connection>>;
  auto out = std::make_shared<net::Outcome<Dialed>>();
  net::ws::Connection::dialAsync(io, url, headers, limit, readLimit, stop, [out](Dialed r) { out->set(std::move(r)); },
                           wrap);
  Dialed r = out->wait();  // the dial's own limit ends it
  if (!r) return r.error();
  return std::make_shared<BlockingWs>(std::move(*r));
}

Result<std::string> BlockingWs::read() {
  std::shared_ptr<Inbox> in;
  {
    // Held across the check and the start, so that two first reads at once cannot both start the
    // connection.
    std::lock_guard started(startMu_);
    if (!inbox_) {
      inbox_ = std::make_shared<Inbox>();
      net::ws::Driven how;
      how.onMessage = [in = inbox_](std::string_view message) {
        {
          std::lock_guard lk(in->mu);
          in->messages.emplace_back(message);
        }
        in->cv.notify_all();
      };
      how.onEnd = [in = inbox_](const Error& why) {
        {
          std::lock_guard lk(in->mu);
          in->end = why;
        }
        in->cv.notify_all();
      };
      ws_->start(std::move(how));
    }
    in = inbox_;
  }
  std::unique_lock lk(in->mu);
  in->cv.wait(lk, [&] { return !in->messages.empty() || in->end; });
  // Queued messages go out before the end is reported, and the end stays set, so each later read
  // returns the same error at once.
  if (in->messages.empty()) return *in->end;
  std::string m = std::move(in->messages.front());
  in->messages.pop_front();
  return m;
}

Error BlockingWs::ping(std::chrono::nanoseconds wait) {
  std::lock_guard lk(pingMu_);
  // The callback owns a share of the Outcome, so a pong that comes after the wait ran out still
  // has somewhere to write.
  auto out = std::make_shared<net::Outcome<Error>>();
  ws_->ping([out](Error e) { out->set(std::move(e)); });
  return out->waitOr(wait, errorf("no pong within {}", formatDuration(wait))).first;
}

}  // namespace velnor::test
