/*
 * Takes an address apart with Boost.URL and runs the checks that must pass before a socket is
 * opened. In a request the headers are checked first, then the address is parsed, and the
 * resulting Endpoint is what gets dialled. An address that can't be parsed is an error from the
 * parser and a plain false from the yes-or-no checks. Nothing here keeps state between calls.
 */
#include "net/endpoint.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"

namespace velnor::net {

namespace {

// The host name of a URL without port and without the brackets of an IPv6 literal.
std::string urlHost(const boost::urls::url_view& u) {
  // Goes through the parsed address so that two spellings compare equal: [0:0:0:0:0:0:0:1] and
  // [::1] both give "::1".
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return std::string(u.host_address());
}

}  // namespace

bool isLoopback(std::string_view host) {
  if (equalFoldASCII(host, "localhost")) return true;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    // is_loopback() knows only ::1. In a mapped address bytes 12 to 15 hold the IPv4 address, so
    // byte 12 is its first number.
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;  // ::ffff:127.x.y.z
  }
  return false;
}

bool safeConnect(std::string_view server, std::string_view wsURL) {
  auto s = boost::urls::parse_uri(server);
  auto w = boost::urls::parse_uri(wsURL);
  if (!s || !w) return false;
  const std::string sh = urlHost(*s), wh = urlHost(*w);
  // Two empty hosts would otherwise compare equal below.
  if (sh.empty() || wh.empty() || w->has_userinfo()) return false;
  const std::string scheme = lowerASCII(w->scheme());
  if (scheme == "wss") return equalFoldASCII(sh, wh);
  if (scheme == "ws") return isLoopback(sh) && isLoopback(wh);
  return false;
}

Result<Endpoint> parseEndpoint(std::string_view url, std::string_view plain, std::string_view secure) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return errorf("can't parse the address {}: {}", quote(url), parsed.error().message());
  const auto& u = *parsed;
  Endpoint ep;
  const std::string scheme = lowerASCII(u.scheme());
  // Only the address's scheme was lowered, so callers must pass `plain` and `secure` in lower
  // case.
  if (scheme == secure) {
    ep.tls = true;
  } else if (scheme != plain) {
    return errorf("the address {} doesn't start with {}:// or {}://", quote(url), plain, secure);
  }
  if (u.has_userinfo()) return errorf("the address {} carries user information", quote(url));
  ep.host = u.host_address();
  if (ep.host.empty()) return errorf("the address {} has no host", quote(url));
  const auto type = u.host_type();
  ep.ipLiteral = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  ep.port = u.port();
  const bool givenPort = !ep.port.empty();
  if (!givenPort) ep.port = ep.tls ? "443" : "80";
  ep.hostHeader = std::string(u.encoded_host());
  if (givenPort) ep.hostHeader += ":" + ep.port;
  // Appended piece by piece: GCC 12's optimiser takes a one-character literal before a string
  // for an overlapping copy and warns (-Wrestrict).
  ep.target = std::string(u.encoded_path());
  if (ep.target.empty()) ep.target.push_back('/');
  if (u.has_query()) {
    const std::string_view query = u.encoded_query();
    ep.target.push_back('?');
    ep.target.append(query);
  }
  return ep;
}

std::string hostPort(const Endpoint& ep) {
  return ep.host.find(':') != std::string::npos ? "[" + ep.host + "]:" + ep.port : ep.host + ":" + ep.port;
}

Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    // The length 3 is spelled out because a view of the bare literal would end before its NUL. A
    // colon is refused only in names, which it would end early.
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return errorf("the header {} can't be sent as it is", quote(name));
    }
  }
  return {};
}

}  // namespace velnor::net
