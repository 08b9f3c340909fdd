// What an outbound client (the WebSocket dial, the HTTP client) reads from its address and checks
// before it connects: the parts of a ws/wss or http/https address, whether an address may be
// dialled at all, and header text that can go on the wire as it is. Knows nothing of sockets or TLS.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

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

// "host:port", with brackets around an IPv6 literal.
std::string hostPort(const Endpoint& ep);

// Whether `wsURL` may be dialled for the web application at `server`: wss on the server's own host
// (letter case ignored, ports and paths not compared), or ws when both hosts are loopback; never
// with user information in it.
bool safeConnect(std::string_view server, std::string_view wsURL);
// "localhost" in any letter case, or a loopback IP literal (127.0.0.0/8, ::1). No name is looked up.
bool isLoopback(std::string_view host);

// Header text goes on the wire as it is; a line break in it would start a header of its own.
Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace velnor::net
