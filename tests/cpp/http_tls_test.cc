// TLS against a loopback server whose certificate comes from a CA made by the test: the
// system store alone refuses it; SSL_CERT_FILE or SSL_CERT_DIR naming the CA make it trusted.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "http/exchange.h"
#include "http/upstream.h"
#include "http_test_server.h"
#include "runtime/async.h"

namespace sorvane::http {
namespace {

namespace fs = std::filesystem;

X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "DNS:localhost");  // not 127.0.0.1: that name must fail
    add(NID_ext_key_usage, "serverAuth");
    add(NID_authority_key_identifier, "keyid");
  }
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

// The CA files on disk and a TLS server (one request per connection) using its certificate.
class TlsServer {
 public:
  TlsServer() {
    dir_ = fs::temp_directory_path() / ("sorvane-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "hashed");
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, ca_key, nullptr, "sorvane test CA", true);
    X509* cert = make_cert(key, ca_key, ca, "localhost", false);
    ca_file_ = (dir_ / "ca.pem").string();
    write_pem(ca_file_, ca);
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca));
    write_pem((dir_ / "hashed" / hashed).string(), ca);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(ca);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    server_ = std::make_unique<sorvane::testing::TestServer>([this](sorvane::testing::Connection& c) { serve(c); });
  }
  ~TlsServer() {
    server_.reset();
    SSL_CTX_free(ctx_);
    fs::remove_all(dir_);
  }

  std::string ca_file() const { return ca_file_; }
  std::string ca_dir() const { return (dir_ / "hashed").string(); }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(server_->port()) + "/v1/chat/completions";
  }
  int handshakes() const { return handshakes_; }

 private:
  static void write_pem(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }

  void serve(sorvane::testing::Connection& c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c.fd());
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::string in;
      char buf[4096];
      int n;
      while (in.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) in.append(buf, n);
      std::string out = sorvane::testing::plain_response(200, "{\"ok\":true}", "Connection: close\r\n");
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  fs::path dir_;
  std::string ca_file_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> handshakes_{0};
  std::unique_ptr<sorvane::testing::TestServer> server_;
};

// Builds a client while `name` is set to `value` (or while both variables are unset).
HttpClient client_with(const char* name, const std::string& value) {
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  if (name) ::setenv(name, value.c_str(), 1);
  HttpClient client;
  if (name) ::unsetenv(name);
  return client;
}

Result<UpstreamResponse, HttpError> get(const HttpClient& client, std::string url) {
  return runtime::block_on([](HttpClient client, std::string url) -> asio::awaitable<Result<UpstreamResponse, HttpError>> {
    Request r;
    r.url = std::move(url);
    r.set_header("Content-Type", "application/json");
    r.body = "{}";
    auto sent = co_await send(client, std::move(r));
    if (!sent.ok()) co_return err(std::move(sent).error());
    co_return co_await read_whole_response(std::move(sent).value());
  }(client, std::move(url)));
}

TEST(HttpTls, TheSystemStoreAloneRefusesTheTestCa) {
  TlsServer server;
  auto result = get(client_with(nullptr, ""), server.url("localhost"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "error sending request for url (" + server.url("localhost") + ")");
}

TEST(HttpTls, SslCertFileAddsTrustedRoots) {
  TlsServer server;
  HttpClient client = client_with("SSL_CERT_FILE", server.ca_file());
  for (int i = 0; i < 3; ++i) {  // a new connection each time: the roots hold for every handshake
    auto result = get(client, server.url("localhost"));
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->body, "{\"ok\":true}");
  }
  EXPECT_EQ(server.handshakes(), 3);
}

TEST(HttpTls, SslCertDirAddsTrustedRoots) {
  TlsServer server;
  auto result = get(client_with("SSL_CERT_DIR", server.ca_dir()), server.url("localhost"));
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->status, 200);
}

TEST(HttpTls, TheHostNameIsAlwaysVerified) {
  TlsServer server;
  auto result = get(client_with("SSL_CERT_FILE", server.ca_file()), server.url("127.0.0.1"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "error sending request for url (" + server.url("127.0.0.1") + ")");
}

}  // namespace
}  // namespace sorvane::http
