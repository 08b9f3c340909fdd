// Trusted roots on Windows: the system's "ROOT" store, copied into OpenSSL's store when a context
// is made. Windows fills that store lazily (a root may arrive only when a chain first needs it),
// so a chain OpenSSL can't complete is also put to the system's own chain engine before it is
// refused. OpenSSL's default paths stay in use, so SSL_CERT_FILE still adds roots.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "net/tls.h"

namespace velnor::net {

namespace {

void copyRootStore(X509_STORE* store) {
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(sys, nullptr); c;
       c = CertEnumCertificatesInStore(sys, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  CertCloseStore(sys, 0);
}

bool addDer(HCERTSTORE store, X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n <= 0) return false;
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                                   CERT_STORE_ADD_ALWAYS, nullptr);
  OPENSSL_free(der);
  return ok != FALSE;
}

// Whether Windows' chain engine trusts the peer's chain for server authentication.
bool systemTrusts(X509_STORE_CTX* sctx) {
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!leaf) return false;
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!extra) return false;
  bool trusted = false;
  unsigned char* der = nullptr;
  const int n = i2d_X509(leaf, &der);
  PCCERT_CONTEXT leafCtx =
      n > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(n)) : nullptr;
  OPENSSL_free(der);
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) addDer(extra, sk_X509_value(sent, i));
  }
  if (leafCtx) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, leafCtx, nullptr, extra, &para, 0, nullptr, &chain)) {
      const DWORD ignored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
      trusted = (chain->TrustStatus.dwErrorStatus & ~ignored) == CERT_TRUST_NO_ERROR;
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(leafCtx);
  }
  CertCloseStore(extra, 0);
  return trusted;
}

// Called by OpenSSL for each certificate of the chain; only a missing issuer is put to Windows,
// every other failure (an expired certificate, a wrong name) stands.
int verifyWithSystem(int preverified, X509_STORE_CTX* sctx) {
  if (preverified) return 1;
  switch (X509_STORE_CTX_get_error(sctx)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      if (systemTrusts(sctx)) {
        X509_STORE_CTX_set_error(sctx, X509_V_OK);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

Error addSystemRoots(boost::asio::ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  copyRootStore(SSL_CTX_get_cert_store(native));
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, verifyWithSystem);
  return {};
}

}  // namespace velnor::net
