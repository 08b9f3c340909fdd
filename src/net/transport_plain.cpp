// The plain TCP transport (see transport.h).
#include "net/transport.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/dial.h"

namespace velnor::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Carries a connection's bytes over bare TCP, on a socket it dials itself or one already accepted.
// dial() uses resolver_ and stream_; reads and writes then go straight to the stream, with their
// handlers bound to executor(). shutdown() ends only the sending side, while close() drops the
// socket and a pending lookup at once.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(Executor ex) : Transport(ex), stream_(ex), resolver_(ex) {}
  // The base takes the executor before the move empties `s`; resolver_ then asks the base for it,
  // not `s`.
  explicit PlainTransport(asio::ip::tcp::socket s)
      : Transport(s.get_executor()), stream_(std::move(s)), resolver_(executor()) {}

  void dial(const Endpoint& ep, std::function<Error()> aborted, std::function<void(Error)> done) override {
    spawnDial(resolver_, stream_, ep, std::move(aborted), std::move(done));
  }

  void handshake(IoHandler done) override {
    // Bare TCP has nothing to negotiate. Success is still posted, so `done` never runs inside the
    // caller's own call.
    asio::post(executor(), [done = std::move(done)]() mutable { done(error_code()); });
  }

  void readSome(const ReadBuffers& buffers, IoHandler done) override {
    stream_.async_read_some(buffers, asio::bind_executor(executor(), std::move(done)));
  }

  void writeSome(const WriteBuffers& buffers, IoHandler done) override {
    stream_.async_write_some(buffers, asio::bind_executor(executor(), std::move(done)));
  }

  void teardown(beast::role_type role, IoHandler done) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_,
                   asio::bind_executor(executor(), [done = std::move(done)](error_code ec) mutable { done(ec); }));
  }

  void shutdown(IoHandler done) override {
    error_code ec;
    // Bytes already written still go out ahead of the end of stream, and the peer can still be
    // read.
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    asio::post(executor(), [done = std::move(done), ec]() mutable { done(ec); });
  }

  void close() override {
    // A dial may still be looking up the name, which closing the stream alone wouldn't cut short.
    resolver_.cancel();
    stream_.close();
  }

 private:
  beast::tcp_stream stream_;
  asio::ip::tcp::resolver resolver_;
};

}  // namespace

std::unique_ptr<Transport> plainTransport(Transport::Executor ex) { return std::make_unique<PlainTransport>(std::move(ex)); }

std::unique_ptr<Transport> plainTransport(asio::ip::tcp::socket accepted) {
  return std::make_unique<PlainTransport>(std::move(accepted));
}

}  // namespace velnor::net
