// The steps every outbound client takes before it speaks its own protocol: look the host up,
// connect, and for TLS verify the peer (host name or address, SNI) and make the handshake. The
// HTTP client and the WebSocket dial both run them on their strand; the caller's time limit and
// abort cover them. Also the check that header text can go on the wire as it is. Only network
// code includes this header.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/fault.h"
#include "net/tls.h"

namespace velnor::net {

// "host:port", with brackets around an IPv6 literal.
std::string hostPort(const Endpoint& ep);

// Header text goes on the wire as it is; a line break in it would start a header of its own.
Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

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
    co_return Error::of(lookupFault(lookupErr), fmt::format("lookup {}: {}", ep.host, lookupErr.message()));
  }

  auto [connectErr, peer] = co_await beast::get_lowest_layer(stream).async_connect(found, tuple);
  if (Error e = aborted()) co_return e;
  if (connectErr) {
    co_return Error::of(connectFault(connectErr), fmt::format("connect {}: {}", hostPort(ep), connectErr.message()));
  }
  // Requests and answers are small messages that wait for each other: don't hold them back to
  // fill a segment.
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);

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

}  // namespace velnor::net
