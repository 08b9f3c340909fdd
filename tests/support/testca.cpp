/*
 * Makes a CA key and certificate, then two server certificates signed with it, and writes the
 * certificates and the two server keys as PEM files. The OpenSSL objects live only during the
 * constructor; afterwards the files in folder_ and the CA's DER bytes in caDer_ remain, the latter
 * for rootStoreRegFile. testCa keeps one shared instance for the process and points SSL_CERT_FILE
 * at its CA file before handing it out.
 */
#include "support/testca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace velnor::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Prints the oldest error in OpenSSL's queue, the one nearest the cause, and aborts, so callers
// need no error path after it.
[[noreturn]] void fail(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::fprintf(stderr, "test CA: %s: %s\n", what, buf);
  std::abort();
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail("can't make a key");
  return k;
}

void addExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) fail("can't make an extension");
  // X509_add_ext stores a copy (at the end, for -1), so this one is still ours to free.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by the issuer (or by itself when there is none).
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, const char* altNames,
              long serial) {
  Cert x(X509_new());
  // The field counts from zero: 2 means version 3, the version that may carry extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velnor tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  // The name is copied here, so a self-signed certificate needs its subject filled in first.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  const bool ca = issuer == nullptr;
  addExt(x.get(), &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(x.get(), &ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // Hashes the public key set above; the leaves' authority key identifier is then copied from the
  // CA's, so the CA needs this one too.
  addExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!ca) {
    addExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    addExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
    addExt(x.get(), &ctx, NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers all the fields and extensions set before.
  if (X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) fail("can't sign a certificate");
  return x;
}

void writeCerts(const std::filesystem::path& p, std::initializer_list<X509*> certs) {
  BIO* bio = BIO_new_file(p.string().c_str(), "w");
  if (!bio) fail("can't write a certificate file");
  for (X509* c : certs) PEM_write_bio_X509(bio, c);
  BIO_free(bio);
}

void writeKey(const std::filesystem::path& p, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(p.string().c_str(), "w");
  if (!bio) fail("can't write a key file");
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(bio);
}

}  // namespace

TestCa::TestCa() {
  std::random_device rd;
  folder_ = std::filesystem::temp_directory_path() / ("velnor-testca-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(folder_);

  Key caKey = newKey();
  Cert ca = makeCert(caKey.get(), "Velnor test CA", nullptr, nullptr, nullptr, 1);
  Key leafKey = newKey();
  Cert leaf = makeCert(leafKey.get(), "localhost", ca.get(), caKey.get(), "DNS:localhost,IP:127.0.0.1,IP:::1", 2);
  Key otherKey = newKey();
  Cert other = makeCert(otherKey.get(), "wrong.example", ca.get(), caKey.get(), "DNS:wrong.example", 3);

  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free once copied.
  const int derLen = i2d_X509(ca.get(), &der);
  if (derLen <= 0) fail("can't encode the CA");
  caDer_.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derLen));
  OPENSSL_free(der);
  writeCerts(caFile(), {ca.get()});
  writeCerts(leafCert(), {leaf.get(), ca.get()});
  writeKey(this->leafKey(), leafKey.get());
  writeCerts(wrongCert(), {other.get(), ca.get()});
  writeKey(wrongKey(), otherKey.get());
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

const TestCa& testCa() {
  struct Trusted {
    TestCa ca;
    // The member ca is built before this body runs, so its files exist when the variable is set.
    Trusted() { ca.trustInThisProcess(); }
  };
  static const Trusted trusted;  // made once even when tests of several threads ask at once
  return trusted.ca;
}

void TestCa::trustInThisProcess() const {
#ifdef _WIN32
  _putenv_s("SSL_CERT_FILE", caFile().string().c_str());
#else
  setenv("SSL_CERT_FILE", caFile().string().c_str(), 1);
#endif
}

std::string TestCa::rootStoreRegFile(bool remove) const {
  unsigned char sha1[20];
  unsigned int n = 0;
  EVP_Digest(caDer_.data(), caDer_.size(), sha1, &n, EVP_sha1(), nullptr);
  std::string key = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\";
  char hex[4];
  for (unsigned char b : sha1) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    key += hex;
  }
  std::string out = "REGEDIT4\r\n\r\n";
  // A minus sign before the key's name makes the import delete the key with its values.
  if (remove) return out + "[-" + key + "]\r\n";
  out += "[" + key + "]\r\n\"Blob\"=hex:";
  // One property: the certificate itself (id 32, one reserved word of 1, its length), then the DER.
  std::string blob;
  const auto word = [&](std::uint32_t v) {
    // Lowest byte first: 32 becomes 20 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  word(32);
  word(1);
  word(static_cast<std::uint32_t>(caDer_.size()));
  blob += caDer_;
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(blob[i]));
    out += hex;
    // A comma goes between bytes but not after the last; after every 24th (i = 23, 47 and so on) a
    // backslash carries the value over to the next line.
    if (i + 1 < blob.size()) out += (i % 24 == 23) ? ",\\\r\n  " : ",";
  }
  return out + "\r\n";
}

}  // namespace velnor::test
