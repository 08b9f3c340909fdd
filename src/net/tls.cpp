/*
 * Builds a client context that demands a verified peer, ties one connection to the name or address
 * it dials, and words a failed handshake. expectPeer must run before the handshake, which is when
 * OpenSSL applies what it set; tlsFailure then reads the verdict left on the same SSL object.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/text.h"
#include "net/errtext.h"

namespace velnor::net {

Result<std::shared_ptr<boost::asio::ssl::context>> clientTlsContext() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return errorf("can't load the trusted certificates: {}", errorText(ec));
  ctx->set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return errorf("can't set up TLS: {}", errorText(ec));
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
  // A wildcard must fill its whole label: "*.a.b" can match, "w*.a.b" can't.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, ep.host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1) {
    return errorf("can't check the certificate for {}", ep.host);
  }
  return {};
}

std::string tlsFailure(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  // The result is also X509_V_OK when the trouble was elsewhere, such as a reset connection; then
  // only `ec` explains it.
  if (verify != X509_V_OK) {
    return fmt::format("certificate verify failed ({})", X509_verify_cert_error_string(verify));
  }
  return errorText(ec);
}

}  // namespace velnor::net
