// The steps every outbound client takes before it speaks its own protocol: look the host up,
// connect, and for TLS verify the peer (host name or address, SNI) and make the handshake. The
// transports run them on their strand (Transport::dial); the caller's time limit and abort cover
// them. Only the transports include this header: it brings in the TLS stream.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/endpoint.h"
#include "net/errtext.h"
#include "net/fault.h"
#include "net/keepalive.h"
#include "net/tls.h"

namespace velnor::net {

// The kind of a failed name lookup or connect.
dialFault lookupFault(const boost::system::error_code& ec);
dialFault connectFault(const boost::system::error_code& ec);

// Runs the steps on `stream` (a beast::tcp_stream, or a beast::ssl_stream over one). `aborted()`
// gives an Error once the caller has given up; each step looks at it when it returns. A failed
// step's Error carries its dialFault.
template <class Stream, class Aborted>
boost::asio::awaitable<Error> dialSteps(boost::asio::ip::tcp::resolver& resolver, Stream& stream,
                                        const Endpoint& ep, Aborted aborted) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  auto [lookupErr, found] = co_await resolver.async_resolve(ep.host, ep.port, tuple);
  if (Error e = aborted()) co_return e;
  if (lookupErr) {
    co_return Error::of(lookupFault(lookupErr), fmt::format("lookup {}: {}", ep.host, errorText(lookupErr)));
  }

  auto [connectErr, peer] = co_await beast::get_lowest_layer(stream).async_connect(found, tuple);
  if (Error e = aborted()) co_return e;
  if (connectErr) {
    co_return Error::of(connectFault(connectErr), fmt::format("connect {}: {}", hostPort(ep), errorText(connectErr)));
  }
  // Requests and answers are small messages that wait for each other: don't hold them back to
  // fill a segment.
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  // A peer that vanishes without a word is found by TCP even while nothing moves on the line
  // (the relay's reader may be held by a long statement); a socket that refuses goes on without.
  (void)setKeepAlive(beast::get_lowest_layer(stream).socket(), kKeepAlive);

  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    SSL* ssl = stream.native_handle();
    if (Error e = expectPeer(ssl, ep)) co_return e;
    auto [tlsErr] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple);
    if (Error e = aborted()) co_return e;
    if (tlsErr) {
      const dialFault kind = SSL_get_verify_result(ssl) != X509_V_OK ? dialFault::certificate : dialFault::tls;
      co_return Error::of(kind, fmt::format("tls handshake with {}: {}", ep.host, tlsFailure(tlsErr, ssl)));
    }
  }
  co_return Error();
}

// Runs the steps on `stream`'s executor; `done` runs there once with their outcome. Both the
// resolver and the stream must outlive the steps.
template <class Stream>
void spawnDial(boost::asio::ip::tcp::resolver& resolver, Stream& stream, Endpoint ep,
               std::function<Error()> aborted, std::function<void(Error)> done) {
  namespace asio = boost::asio;
  auto steps = [](asio::ip::tcp::resolver& r, Stream& s, Endpoint at,
                  std::function<Error()> stop) -> asio::awaitable<Error> {
    co_return co_await dialSteps(r, s, at, std::move(stop));
  };
  const auto ex = stream.get_executor();
  asio::co_spawn(ex, steps(resolver, stream, std::move(ep), std::move(aborted)),
                 asio::bind_executor(ex, [done = std::move(done)](std::exception_ptr failed, Error err) {
                   if (failed) err = Error("the dial failed unexpectedly");
                   done(std::move(err));
                 }));
}

}  // namespace velnor::net
