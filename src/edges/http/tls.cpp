#include "edges/http/tls.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/made_once.hpp"

namespace tarnwick::edges::http {
// Generated at build time from the system's CA bundle.
extern const char kWebRootsPem[];
extern const unsigned long kWebRootsPemSize;
}  // namespace tarnwick::edges::http

namespace tarnwick::edges::http::detail {
namespace asio = boost::asio;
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
core::MadeOnce<std::vector<X509*>> g_web_roots;

const std::vector<X509*>& web_roots() {
  return *g_web_roots.get([] {
    auto* out = new std::vector<X509*>();
    BIO* bio = BIO_new_mem_buf(kWebRootsPem, static_cast<int>(kWebRootsPemSize));
    if (bio != nullptr) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out->push_back(cert);
      BIO_free(bio);
    }
    ERR_clear_error();  // the end of the bundle reads as an error
    return out;
  });
}

// What a context's trust was read from. OpenSSL reads the variables with secure_getenv and
// falls back to its built-in paths; so does this.
struct TrustSettings {
  std::string file;
  std::string dir;
  bool file_present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static TrustSettings now() {
    TrustSettings t;
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    const char* dir = secure_getenv(X509_get_default_cert_dir_env());
    t.file = file != nullptr ? file : X509_get_default_cert_file();
    t.dir = dir != nullptr ? dir : X509_get_default_cert_dir();
    struct stat st {};
    if (::stat(t.file.c_str(), &st) == 0) {
      t.file_present = true;
      t.dev = st.st_dev;
      t.ino = st.st_ino;
      t.size = st.st_size;
      t.mtime = st.st_mtim;
      t.ctime = st.st_ctim;
    }
    return t;
  }

  bool same_as(const TrustSettings& o) const {
    return file == o.file && dir == o.dir && file_present == o.file_present && dev == o.dev && ino == o.ino &&
           size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct SharedContext {
  // Held while a context is made, so that connections starting together make one.
  std::mutex mutex;
  std::optional<TrustSettings> settings;  // under `mutex`
  std::shared_ptr<asio::ssl::context> context;  // under `mutex`
};

// Replaced, never freed, in a child of fork(): a thread that held the mutex is gone there.
std::atomic<SharedContext*> g_shared{nullptr};
std::atomic<std::uint64_t> g_made{0};
std::once_flag g_shared_once;

void reset_shared_in_child() { g_shared.store(new SharedContext()); }

SharedContext& shared() {
  std::call_once(g_shared_once, [] {
    g_shared.store(new SharedContext());
    pthread_atfork(nullptr, nullptr, reset_shared_in_child);
  });
  return *g_shared.load();
}

}  // namespace

core::Result<std::shared_ptr<asio::ssl::context>> shared_client_context() {
  auto settings = TrustSettings::now();
  auto& cell = shared();
  std::lock_guard lock(cell.mutex);
  if (cell.context && cell.settings->same_as(settings)) return cell.context;
  auto made = new_client_context();
  if (!made) return core::fail(made.error());
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(*made);
  } catch (const std::exception& e) {
    SSL_CTX_free(*made);
    return core::fail(core::Error::make(core::ErrorKind::Unexpected, e.what()));
  }
  cell.settings = std::move(settings);
  cell.context = context;
  g_made.fetch_add(1, std::memory_order_relaxed);
  return context;
}

std::uint64_t shared_contexts_made() noexcept { return g_made.load(std::memory_order_relaxed); }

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
