#include "net/tls.h"

#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/text.h"

namespace velnor::net {

Result<Endpoint> parseEndpoint(std::string_view url, std::string_view plain, std::string_view secure) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return errorf("can't parse the address {}: {}", quote(url), parsed.error().message());
  const auto& u = *parsed;
  Endpoint ep;
  const std::string scheme = lowerASCII(u.scheme());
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

Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return errorf("can't load the trusted certificates: {}", ec.message());
  ctx->set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return errorf("can't set up TLS: {}", ec.message());
  if (auto err = addSystemRoots(*ctx)) return err;
  return ctx;
}

Error expectPeer(SSL* ssl, const Endpoint& ep) {
  if (ep.ipLiteral) {
    // Names are for SNI only; an address is checked against the certificate's IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) != 1) {
      return errorf("can't check the certificate for {}", ep.host);
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, ep.host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1) {
    return errorf("can't check the certificate for {}", ep.host);
  }
  return {};
}

std::string tlsFailure(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("certificate verify failed ({})", X509_verify_cert_error_string(verify));
  }
  return ec.message();
}

}  // namespace velnor::net
