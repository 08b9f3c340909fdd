// What the outbound clients (the WebSocket dial and the HTTP client) share: reading a ws/wss or
// http/https address into the parts a connection needs, and the TLS client set-up. Certificates
// are verified against the system's trusted roots (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR are honoured when the context is made; on Windows also the system's ROOT store),
// with the host name (or IP address) checked and SNI sent for names. Only network code includes
// this header.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct ssl_st SSL;

namespace velnor::net {

struct Endpoint {
  bool tls = false;
  std::string host;        // as it is looked up: no brackets around an IPv6 literal
  std::string port;        // given, or the scheme's default
  std::string hostHeader;  // the Host header: the host as written, with the port when one was given
  std::string target;      // path and query, "/" when empty
  bool ipLiteral = false;
};

// Parses `url`, whose scheme must be `plain` or `secure` (e.g. "ws"/"wss"), in any letter case.
Result<Endpoint> parseEndpoint(std::string_view url, std::string_view plain, std::string_view secure);

// A fresh client context that verifies peers against the system's trusted roots.
Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext();

// The platform's side of clientTlsContext: adds the system's trusted roots beyond OpenSSL's
// default paths (on Windows, the "ROOT" store, and a verify callback that asks Windows about a
// chain OpenSSL can't complete), and sets peer verification.
Error addSystemRoots(boost::asio::ssl::context& ctx);

// Sets SNI and the name (or address) the peer's certificate must carry, on one connection.
Error expectPeer(SSL* ssl, const Endpoint& ep);

// The text of a failed TLS handshake; names the verification problem when there was one.
std::string tlsFailure(const boost::system::error_code& ec, SSL* ssl);

}  // namespace velnor::net
