#include "edges/http/tls.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tarnwick::edges::http {
// Generated at build time from the system's CA bundle.
extern const char kWebRootsPem[];
extern const unsigned long kWebRootsPemSize;
}  // namespace tarnwick::edges::http

namespace tarnwick::edges::http::detail {
namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The compiled-in roots, parsed once and kept for the life of the process.
const std::vector<X509*>& web_roots() {
  static std::vector<X509*>* roots = [] {
    auto* out = new std::vector<X509*>();
    BIO* bio = BIO_new_mem_buf(kWebRootsPem, static_cast<int>(kWebRootsPemSize));
    if (bio != nullptr) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out->push_back(cert);
      BIO_free(bio);
    }
    ERR_clear_error();  // the end of the bundle reads as an error
    return out;
  }();
  return *roots;
}

}  // namespace

core::Result<SSL_CTX*> new_client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        fmt::format("could not create a TLS context: {}", openssl_error_text())));
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // A missing default file or directory is no error: the compiled-in roots remain.
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  for (X509* cert : web_roots()) X509_STORE_add_cert(store, cert);  // duplicates are ignored
  ERR_clear_error();
  return ctx;
}

core::Result<void> prepare_connection(SSL* ssl, const std::string& host, bool host_is_ip) {
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return core::fail(core::Error::make(core::ErrorKind::InvalidArg,
                                          fmt::format("cannot verify a certificate for address {}", host)));
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return core::fail(core::Error::make(core::ErrorKind::InvalidArg,
                                        fmt::format("cannot use {} as a TLS server name: {}", host, openssl_error_text())));
  }
  return {};
}

std::string handshake_failure_text(SSL* ssl, const std::string& library_text) {
  long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(result));
  }
  return library_text;
}

}  // namespace tarnwick::edges::http::detail
