#include "relay/websocket_conn.h"

namespace velnor::relay {

namespace wsconn {

std::shared_ptr<WsConn::Impl> makePlain(asio::io_context& ctx) { return std::make_shared<Conn<false>>(ctx, nullptr); }

}  // namespace wsconn

namespace {

using wsconn::cutReason;
using wsconn::kCloseLimit;
using wsconn::sendableCloseCode;

}  // namespace

Result<std::shared_ptr<WsConn>> WsConn::dial(net::IoRuntime& io, const std::string& url, const Headers& headers,
                                             std::chrono::nanoseconds limit, std::size_t readLimit,
                                             StopSignal& stop) {
  if (Error e = net::checkHeaders(headers)) return e;
  auto ep = net::parseEndpoint(url, "ws", "wss");
  if (!ep) return ep.error();
  std::shared_ptr<Impl> impl;
  if (ep->tls) {
    auto tls = net::clientTlsContext();
    if (!tls) return tls.error();
    impl = wsconn::makeTls(io.context(), std::move(*tls));
  } else {
    impl = wsconn::makePlain(io.context());
  }

  auto out = std::make_shared<net::Outcome<Error>>();
  impl->startDial(std::move(*ep), headers, readLimit, out);
  const auto sub = stop.subscribe([impl] { impl->abortDial("the dial was cancelled"); });
  auto [err, timedOut] = out->waitOr(limit, errorf("the dial timed out after {}", formatDuration(limit)));
  stop.unsubscribe(sub);
  // Name lookups can't be called back: don't wait for the abandoned dial to notice.
  if (timedOut) impl->abortDial(err.text());
  if (err) return err;
  return std::shared_ptr<WsConn>(new WsConn(std::move(impl)));
}

WsConn::~WsConn() { impl_->end("the connection was closed"); }

void WsConn::start(WsDriven how) { impl_->start(std::move(how)); }

Error WsConn::post(std::string text) { return impl_->post(std::move(text)); }

void WsConn::resumeReading() { impl_->resumeReading(); }

WsQueueStats WsConn::queueStats() const { return impl_->queueStats(); }

Result<std::string> WsConn::read() {
  auto out = std::make_shared<net::Outcome<Result<std::string>>>();
  impl_->startRead(out);
  return out->wait();
}

Error WsConn::send(std::string text, std::chrono::nanoseconds limit) {
  auto out = std::make_shared<net::Outcome<Error>>();
  impl_->startSend(std::move(text), limit, out);
  return out->wait();  // the writer holds the message to its limit once it is under way
}

Error WsConn::ping(std::chrono::nanoseconds wait) {
  std::lock_guard lk(pingMu_);
  auto out = std::make_shared<net::Outcome<Error>>();
  impl_->startPing(out);
  auto [err, timedOut] = out->waitOr(wait, errorf("no pong within {}", formatDuration(wait)));
  if (timedOut) impl_->dropPing(out);
  return err;
}

Error WsConn::close(int code, std::string_view reason) {
  if (!sendableCloseCode(code)) return errorf("{} isn't a close code that can be sent", code);
  auto out = std::make_shared<net::Outcome<Error>>();
  impl_->startClose(code, cutReason(reason), out);
  auto [err, timedOut] =
      out->waitOr(kCloseLimit, errorf("the close handshake took longer than {}", formatDuration(kCloseLimit)));
  if (timedOut) impl_->end(err.text());
  return err;
}

void WsConn::closeNow() { impl_->end("the connection was closed"); }

}  // namespace velnor::relay
