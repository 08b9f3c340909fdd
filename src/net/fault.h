// Why an outbound dial failed, carried in its Error as a typed value (errorAs<dialFault>): what a
// person can do about it depends on the kind, while the error's text keeps the network's own
// wording. No Boost here, so code that only asks the kind stays light.
#pragma once

namespace velnor::net {

enum class dialFault {
  notFound,     // the name lookup found no such host
  noNetwork,    // no network to reach it through (no route, the name server unreachable)
  connect,      // the host was there but the connection failed (refused, reset, ...)
  timeout,      // no answer within the dial's limit
  tls,          // the TLS handshake failed for another reason than the certificate
  certificate,  // the peer's certificate can't be trusted (chain, name, dates)
};

// The whole exchange ran out of its time limit (net/http_client.h), dialled or not: carried in its
// Error (errorAs<exchangeTimedOut>). Not a dialFault, since the peer may have taken the connection.
struct exchangeTimedOut {};

}  // namespace velnor::net
