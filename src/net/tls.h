// The TLS client set-up the outbound clients (the WebSocket dial and the HTTP client) share.
// Certificates are verified against the system's trusted roots (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR are honoured when the context is made; on Windows also the
// system's ROOT store), with the host name (or IP address) checked and SNI sent for names. Only
// network code includes this header.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

#include "base/error.h"
#include "net/endpoint.h"

typedef struct ssl_st SSL;

namespace velnor::net {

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
