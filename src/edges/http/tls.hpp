// Internal: the OpenSSL client context the process's TLS connections share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tarnwick::edges::http::detail {

// A new client context: TLS 1.2 or later, peer verification on, trusting OpenSSL's default
// verify paths (SSL_CERT_FILE and SSL_CERT_DIR apply, read when the context is made) plus the
// web-PKI roots compiled into the module. The caller owns the context.
core::Result<SSL_CTX*> new_client_context();

// The process's client context for the trust settings in force now, as `new_client_context`
// makes it, shared by every client and connection. Reading the CA bundle costs tens of
// milliseconds and most of a megabyte, so it is made on first use and made again only when the
// settings it was made from changed: SSL_CERT_FILE or SSL_CERT_DIR (or, unset, OpenSSL's
// built-in defaults) name another file or directory, or the CA file's modification time, change
// time, size, inode or existence differ. Checking costs one stat of that file; the directory
// is not checked, since OpenSSL looks certificates up there as verifications need them rather
// than reading it whole. The context is never changed once handed out; an older one lives on
// with the connections that use it. A failure is not remembered: the next call tries again.
core::Result<std::shared_ptr<boost::asio::ssl::context>> shared_client_context();

// How many contexts `shared_client_context` has made in this process (tests observe reuse with it).
std::uint64_t shared_contexts_made() noexcept;

// Sets SNI (host names only) and the name or address the certificate must match.
core::Result<void> prepare_connection(SSL* ssl, const std::string& host, bool host_is_ip);

// The text of a failed handshake: the verification failure when there was one, else the
// library's own error text.
std::string handshake_failure_text(SSL* ssl, const std::string& library_text);

}  // namespace tarnwick::edges::http::detail
