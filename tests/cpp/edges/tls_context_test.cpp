// The TLS client context the process shares: made once for the trust settings in force, made
// again when SSL_CERT_FILE, SSL_CERT_DIR or the CA file itself change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "edges/http/tls.hpp"

namespace {

namespace http = tarnwick::edges::http;
namespace fs = std::filesystem;
using Context = std::shared_ptr<boost::asio::ssl::context>;

// A self-signed CA certificate whose common name is `name`, as PEM padded with blank lines to
// one size, so that rewriting a bundle never changes its size.
std::string ca_pem(const std::string& name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  out.resize(2048, '\n');
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The test CAs among the roots a context trusts.
std::set<std::string> test_roots(const Context& ctx) {
  std::set<std::string> out;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->native_handle()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) <= 0) continue;
    if (std::string(cn).starts_with("tarnwick trust test ")) out.insert(std::string(cn).substr(20));
  }
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets a file's modification time `seconds` past its current one, as a later rewrite would.
void age_forward(const fs::path& path, long seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A scratch folder and the two variables, put back as they were afterwards.
class SharedTlsContext : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    dir_ = fs::temp_directory_path() / ("tarnwick-trust-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  Context context() {
    auto r = http::detail::shared_client_context();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  fs::path dir_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SharedTlsContext, SameSettingsShareOneContextMadeOnce) {
  auto bundle = dir_ / "one.pem";
  write_file(bundle, ca_pem("tarnwick trust test one"));
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  auto before = http::detail::shared_contexts_made();
  // Connections starting together on many threads wait for one context.
  std::vector<Context> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot, this] { slot = context(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto& c : seen) EXPECT_EQ(c.get(), seen[0].get());
  EXPECT_EQ(http::detail::shared_contexts_made(), before + 1);
  EXPECT_EQ(test_roots(seen[0]), std::set<std::string>{"one"});
  EXPECT_EQ(context().get(), seen[0].get());
  EXPECT_EQ(http::detail::shared_contexts_made(), before + 1);
}

// Each step changes one setting: a new context trusting what the settings now name, the one
// before left as it was, and the new one kept while nothing changes.
TEST_F(SharedTlsContext, EachChangedSettingMakesANewContext) {
  auto bundle = dir_ / "bundle.pem";
  auto other = dir_ / "other.pem";
  auto certs = dir_ / "certs";
  fs::create_directories(certs);
  write_file(bundle, ca_pem("tarnwick trust test one"));
  write_file(other, ca_pem("tarnwick trust test two"));
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");

  struct Step {
    const char* what;
    std::function<void()> change;
    std::set<std::string> trusted;
  };
  const std::vector<Step> steps = {
      {"another file named", [&] { ::setenv("SSL_CERT_FILE", other.c_str(), 1); }, {"two"}},
      {"back to the first", [&] { ::setenv("SSL_CERT_FILE", bundle.c_str(), 1); }, {"one"}},
      {"rewritten in place, later",
       [&] {
         write_file(bundle, ca_pem("tarnwick trust test three"));
         age_forward(bundle, 5);
       },
       {"three"}},
      {"replaced by a rename, same time",
       [&] {
         struct stat st {};
         ::stat(bundle.c_str(), &st);
         auto next = dir_ / "next.pem";
         write_file(next, ca_pem("tarnwick trust test four"));
         timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, next.c_str(), times, 0);
         fs::rename(next, bundle);
       },
       {"four"}},
      {"a directory named", [&] { ::setenv("SSL_CERT_DIR", certs.c_str(), 1); }, {"four"}},
      {"the file removed", [&] { fs::remove(bundle); }, {}},
      {"the file back", [&] { write_file(bundle, ca_pem("tarnwick trust test five")); }, {"five"}},
      {"the variable unset", [&] { ::unsetenv("SSL_CERT_FILE"); }, {}},
  };
  auto current = context();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(test_roots(current), std::set<std::string>{"one"});
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto before = test_roots(current);
    step.change();
    auto next = context();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next.get(), current.get());
    EXPECT_EQ(test_roots(next), step.trusted);
    EXPECT_EQ(test_roots(current), before);
    EXPECT_EQ(context().get(), next.get());
    current = next;
  }
}

}  // namespace
