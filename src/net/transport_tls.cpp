// The TLS transport (see transport.h): OpenSSL through Beast's TLS stream over TCP.
#include "net/transport.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/dial.h"
#include "net/tls.h"

namespace velnor::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Carries a connection's bytes through TLS over TCP, as a client that dials or as the server on an
// accepted socket. Reads and writes go through the TLS stream, with their handlers bound to
// executor(). An orderly end is shutdown(), TLS first and then TCP; close() skips both and drops
// the socket.
class TlsTransport final : public Transport {
 public:
  // stream_ is built from *tls_, so tls_ must stay declared ahead of it: members are built in that
  // order and destroyed in reverse.
  TlsTransport(Executor ex, std::shared_ptr<asio::ssl::context> tls)
      : Transport(ex), tls_(std::move(tls)), stream_(ex, *tls_), resolver_(ex) {}
  // tls_ stays null here, as the context belongs to the caller.
  TlsTransport(asio::ip::tcp::socket s, asio::ssl::context& tls)
      : Transport(s.get_executor()), stream_(std::move(s), tls), resolver_(executor()) {}

  void dial(const Endpoint& ep, std::function<Error()> aborted, std::function<void(Error)> done) override {
    spawnDial(resolver_, stream_, ep, std::move(aborted), std::move(done));
  }

  void handshake(IoHandler done) override {
    // Takes the server's role, so it fits only an accepted socket.
    stream_.async_handshake(asio::ssl::stream_base::server,
                            asio::bind_executor(executor(), [done = std::move(done)](error_code ec) mutable { done(ec); }));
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

  // No write may be in flight: the close_notify is a TLS record of its own. The handler keeps a
  // bare `this`, so the transport must live until it has run.
  void shutdown(IoHandler done) override {
    // The peer's close_notify, if it sent one, has been read: SSL_shutdown then only sends ours.
    stream_.async_shutdown(asio::bind_executor(executor(), [this, done = std::move(done)](error_code) mutable {
      // The TLS result is dropped: TCP's sending side is shut down even if that step failed, and
      // `done` learns only how this one went.
      error_code ec;
      beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      done(ec);
    }));
  }

  void close() override {
    resolver_.cancel();
    // Closes the TCP socket under the TLS layer, so no close_notify is sent and nothing waits for
    // the peer.
    beast::get_lowest_layer(stream_).close();
  }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // a client's own; the stream refers to it
  beast::ssl_stream<beast::tcp_stream> stream_;
  asio::ip::tcp::resolver resolver_;
};

}  // namespace

Result<std::unique_ptr<Transport>> tlsTransport(Transport::Executor ex) {
  auto tls = clientTlsContext();
  // Without a context there is nothing to build a stream on, so the error goes back before any
  // transport exists.
  if (!tls) return tls.error();
  return std::unique_ptr<Transport>(std::make_unique<TlsTransport>(std::move(ex), std::move(*tls)));
}

std::unique_ptr<Transport> tlsTransport(asio::ip::tcp::socket accepted, asio::ssl::context& tls) {
  return std::make_unique<TlsTransport>(std::move(accepted), tls);
}

}  // namespace velnor::net
