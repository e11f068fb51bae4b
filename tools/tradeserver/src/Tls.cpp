/*
 * Builds the OpenSSL server context for the RTMPS listener. The certificate and key come either
 * from PEM files or from a self-signed pair made in memory. On failure, the OpenSSL error queue is
 * turned into one line of text.
 */
#include "Tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tradeserver {

namespace {

// Drains the whole thread-local OpenSSL error queue, joining the entries with "; ", so later calls
// do not see stale errors.
std::string sslErrors() {
  std::string text;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    text += (text.empty() ? "" : "; ") + std::string(buf);
  }
  return text.empty() ? "unknown TLS error" : text;
}

bool selfSigned(SSL_CTX *ctx) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    // The value 2 is the zero-based form of X.509 version 3. The certificate is valid from an hour
    // ago, to allow for clock skew, until a week from now.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0 &&
         SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  }
  // The context holds its own references to the certificate and key, so the local ones are
  // released on both success and failure.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

} // namespace

SSL_CTX *makeServerContext(const std::string &certFile, const std::string &keyFile, std::string &error) {
  OPENSSL_init_ssl(0, nullptr);
  ERR_clear_error();
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = sslErrors();
    return nullptr;
  }
  // Partial writes let SSL_write report part of a large buffer as sent. A moving write buffer lets
  // a retry pass a different pointer, which matters because the outgoing vector may reallocate
  // between attempts.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bool ok;
  // Naming either file selects file mode, so a certificate without a key (or a key without a
  // certificate) fails here and does not fall back to a self-signed pair.
  if (!certFile.empty() || !keyFile.empty())
    ok = SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
  else
    ok = selfSigned(ctx);
  if (!ok) {
    error = "TLS certificate: " + sslErrors();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

} // namespace tradeserver
