// Internal: the OpenSSL client context every TLS connection of a client shares.
#pragma once

#include <string>

#include "core/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tarnwick::edges::http::detail {

// A new client context: TLS 1.2 or later, peer verification on, trusting OpenSSL's default
// verify paths (SSL_CERT_FILE and SSL_CERT_DIR apply, read when the context is made) plus the
// web-PKI roots compiled into the module. The caller owns the context.
core::Result<SSL_CTX*> new_client_context();

// Sets SNI (host names only) and the name or address the certificate must match.
core::Result<void> prepare_connection(SSL* ssl, const std::string& host, bool host_is_ip);

// The text of a failed handshake: the verification failure when there was one, else the
// library's own error text.
std::string handshake_failure_text(SSL* ssl, const std::string& library_text);

}  // namespace tarnwick::edges::http::detail
