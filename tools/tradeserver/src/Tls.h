#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace tradeserver {

// A TLS server context with the certificate and key of the PEM files, or,
// without files, a self-signed certificate for "localhost" made now (an
// EC P-256 key). Null with `error` set on failure.
SSL_CTX *makeServerContext(const std::string &certFile, const std::string &keyFile, std::string &error);

} // namespace tradeserver
