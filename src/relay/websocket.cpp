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

// One dial under way, on a strand of its own: the dial's end, its time limit or the stop, whichever
// comes first, completes it, and the others then find nothing to do. A name lookup can't be called
// back, so a dial given up on may run on for a while; its late result is dropped.
struct WsConn::Dialing : std::enable_shared_from_this<Dialing> {
  Dialing(asio::io_context& ctx, std::shared_ptr<Impl> conn, StopSignal& stopSignal, Dialed whenDone)
      : strand(asio::make_strand(ctx)), timer(strand), impl(std::move(conn)), stop(stopSignal),
        done(std::move(whenDone)) {}

  void begin(net::Endpoint ep, Headers headers, std::size_t readLimit, std::chrono::nanoseconds limit) {
    // On the strand, so that nothing can complete the dial before all three are armed.
    asio::post(strand, [self = shared_from_this(), ep = std::move(ep), headers = std::move(headers), readLimit,
                        limit]() mutable {
      self->timer.expires_after(limit);
      self->timer.async_wait([self, limit](error_code ec) {
        if (!ec) self->finish(errorf("the dial timed out after {}", formatDuration(limit)));
      });
      self->sub = self->stop.subscribe([self] {
        asio::post(self->strand, [self] { self->finish(Error("the dial was cancelled")); });
      });
      self->impl->startDial(std::move(ep), std::move(headers), readLimit, [self](Error err) {
        asio::post(self->strand, [self, err = std::move(err)]() mutable { self->finish(std::move(err)); });
      });
    });
  }

  void finish(Error err) {
    if (!done) return;
    timer.cancel();
    stop.unsubscribe(sub);  // a stop firing elsewhere only posts, so this waits briefly at most
    auto d = std::move(done);
    done = nullptr;
    if (err) {
      impl->end(err.text());  // a dial given up on winds down on its own
      impl.reset();
      return d(std::move(err));
    }
    d(std::shared_ptr<WsConn>(new WsConn(std::move(impl))));
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::shared_ptr<Impl> impl;
  StopSignal& stop;
  StopSignal::Id sub = 0;
  Dialed done;  // none once completed
};

void WsConn::dialAsync(net::IoRuntime& io, const std::string& url, const Headers& headers,
                       std::chrono::nanoseconds limit, std::size_t readLimit, StopSignal& stop, Dialed done) {
  auto failed = [&](Error err) {
    asio::post(io.context(), [done = std::move(done), err = std::move(err)]() mutable { done(std::move(err)); });
  };
  if (Error e = net::checkHeaders(headers)) return failed(std::move(e));
  auto ep = net::parseEndpoint(url, "ws", "wss");
  if (!ep) return failed(ep.error());
  std::shared_ptr<Impl> impl;
  if (ep->tls) {
    auto tls = net::clientTlsContext();
    if (!tls) return failed(tls.error());
    impl = wsconn::makeTls(io.context(), std::move(*tls));
  } else {
    impl = wsconn::makePlain(io.context());
  }
  auto d = std::make_shared<Dialing>(io.context(), std::move(impl), stop, std::move(done));
  d->begin(std::move(*ep), headers, readLimit, limit);
}

Result<std::shared_ptr<WsConn>> WsConn::dial(net::IoRuntime& io, const std::string& url, const Headers& headers,
                                             std::chrono::nanoseconds limit, std::size_t readLimit,
                                             StopSignal& stop) {
  auto out = std::make_shared<net::Outcome<Result<std::shared_ptr<WsConn>>>>();
  dialAsync(io, url, headers, limit, readLimit, stop,
            [out](Result<std::shared_ptr<WsConn>> r) { out->set(std::move(r)); });
  return out->wait();  // the dial's own limit ends it
}

WsConn::~WsConn() { impl_->end("the connection was closed"); }

void WsConn::start(WsDriven how) { impl_->start(std::move(how)); }

Error WsConn::post(std::string text, Budget::Hold room) { return impl_->post(std::move(text), std::move(room)); }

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
