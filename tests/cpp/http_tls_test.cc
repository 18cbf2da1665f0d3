// TLS against a loopback server whose certificate comes from a CA made by the test: the
// system store alone refuses it; SSL_CERT_FILE or SSL_CERT_DIR naming the CA make it trusted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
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

// With `issuer` null the certificate names itself as issuer, and `signer` must then be its own key
// for the signature to verify. Otherwise `signer` must be the key behind `issuer`. The caller owns
// the returned certificate and keeps its own references to the keys.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
  X509* cert = X509_new();
  // The encoded value is one less than the version, so 2 means X.509 v3, which the extensions
  // below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  // The context tells the extension code which certificates to look at. "hash" is computed from
  // the subject's public key, so the key must be set by now, and "keyid" is copied from the
  // issuer's subject key identifier, so the CA has to carry that extension before it issues
  // anything.
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so the extension is still ours to free.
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
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

// The CA files on disk and a TLS server (one request per connection) using its certificate.
class TlsServer {
 public:
  // The listener starts last, since a connection thread may use ctx_ as soon as a client arrives.
  // The directory is named after the process id, so two of these objects alive at once in one
  // process would share it, and the first to go would delete it.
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
    // OpenSSL finds a CA in a directory by file name: eight hex digits of the subject name's hash,
    // a dot, and a counter for names with equal hashes. A hash of 0x1a2b3c gives "001a2b3c.0".
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca));
    write_pem((dir_ / "hashed" / hashed).string(), ca);
    write_pem((dir_ / "server.pem").string(), cert);
    // This server takes its key and certificate from memory; the copies on disk are for
    // Http2Server. The null cipher writes the key unencrypted, so no passphrase is needed to load
    // it.
    FILE* kf = std::fopen((dir_ / "server.key").c_str(), "w");
    PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(kf);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and key, so the local ones can go.
    X509_free(ca);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    server_ = std::make_unique<sorvane::testing::TestServer>([this](sorvane::testing::Connection& c) { serve(c); });
  }
  ~TlsServer() {
    // Joins the connection threads, which use ctx_, before that context is freed.
    server_.reset();
    SSL_CTX_free(ctx_);
    fs::remove_all(dir_);
  }

  std::string ca_file() const { return ca_file_; }
  std::string ca_dir() const { return (dir_ / "hashed").string(); }
  fs::path dir() const { return dir_; }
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

  // Runs on the connection's own thread. It reads up to the end of the request's head, sends one
  // fixed reply and returns; a failed handshake skips straight to the cleanup. SSL_free leaves the
  // descriptor open, because SSL_set_fd does not hand it over: Connection closes it.
  void serve(sorvane::testing::Connection& c) {
    // A client that gives up mid-handshake must not leave this thread (and the server's
    // destructor, which joins it) waiting forever.
    timeval limit{10, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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
  // The variable is gone before any request is made, so the tests that trust the CA expect the
  // client to have taken its value while being built.
  if (name) ::unsetenv(name);
  return client;
}

// Client and URL are coroutine parameters, not captures, so they live in the coroutine's own
// frame. A failure to send and a failure while reading the body both come back as the error.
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
  // Each reply says "Connection: close", so no connection is reused and three requests make
  // exactly three handshakes.
  EXPECT_EQ(server.handshakes(), 3);
}

TEST(HttpTls, SslCertDirAddsTrustedRoots) {
  TlsServer server;
  auto result = get(client_with("SSL_CERT_DIR", server.ca_dir()), server.url("localhost"));
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->status, 200);
}

// The CA is trusted here, so what remains to fail is the name: the certificate lists only
// "localhost", while the URL reaches the same listener by address.
TEST(HttpTls, TheHostNameIsAlwaysVerified) {
  TlsServer server;
  auto result = get(client_with("SSL_CERT_FILE", server.ca_file()), server.url("127.0.0.1"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "error sending request for url (" + server.url("127.0.0.1") + ")");
}

// HTTP/2 needs a server that speaks it: nghttpd (Debian package nghttp2-server), when it
// is installed. It serves files whatever the method, over TLS with ALPN "h2" only, so a
// successful exchange is an HTTP/2 exchange.
class Http2Server {
 public:
  // `tls` must outlive this object: nghttpd loads its key and certificate files, and the served
  // files lie in its directory, which its destructor removes.
  explicit Http2Server(const TlsServer& tls) : root_(tls.dir() / "root") {
    fs::create_directories(root_);
    std::ofstream(root_ / "small") << "{\"ok\":true}";
    big_.resize(8u << 20);
    // The second term shifts the pattern by one letter every 4096 bytes, so it repeats after 26 *
    // 4096 = 106496 bytes instead of 26. Byte 1 is 'h' (7), and byte 4096 is 'v' (28673 % 26 =
    // 21).
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    std::ofstream(root_ / "big", std::ios::binary) << big_;
    port_ = sorvane::testing::unused_loopback_port();
    std::string port = std::to_string(port_), key = (tls.dir() / "server.key").string(),
                cert = (tls.dir() / "server.pem").string(), root = root_.string();
    // argv only points into the strings above, so they must live until posix_spawn returns.
    const char* argv[] = {"nghttpd", "-d", root.c_str(), port.c_str(), key.c_str(), cert.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number rather than setting errno. A pid_ of -1 makes the wait
    // below, running() and the destructor treat the server as absent.
    if (posix_spawn(&pid_, kBinary, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to about two seconds (200 tries, 10 ms apart) for the port to open.
    for (int i = 0; pid_ > 0 && i < 200 && !accepting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Http2Server() {
    // The guard matters: kill() with -1 would signal every process this user may signal. Waiting
    // afterwards reaps the child, so it has stopped before its files are deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  static constexpr const char* kBinary = "/usr/sbin/nghttpd";
  static bool available() { return ::access(kBinary, X_OK) == 0; }
  bool running() const { return pid_ > 0 && accepting(); }
  std::string url(const std::string& file) const { return "https://localhost:" + std::to_string(port_) + "/" + file; }
  const std::string& big() const { return big_; }

 private:
  bool accepting() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  fs::path root_;
  std::string big_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Errors come back as text starting with "error: ", which cannot equal the expected body of
// lowercase letters, so the caller needs a single comparison.
asio::awaitable<std::string> read_slowly(HttpClient client, std::string url) {
  Request r;
  r.url = std::move(url);
  r.set_header("Content-Type", "application/json");
  auto sent = co_await send(client, std::move(r));
  if (!sent.ok()) co_return "error: " + sent.error().description;
  std::string all;
  for (int n = 1;; ++n) {
    BodyPiece p = co_await next_piece(*sent, std::chrono::seconds(10));
    if (p.kind == BodyPiece::Kind::End) break;
    if (p.kind != BodyPiece::Kind::Data) co_return "error: the body did not end";
    all += p.data;
    if (n % 16 == 0) co_await runtime::sleep_for(std::chrono::milliseconds(5));  // a reader that lags
  }
  co_return all;
}

TEST(HttpTls, Http2WithMultiplexingAndPausedStreams) {
  if (!Http2Server::available()) GTEST_SKIP() << "nghttpd is not installed";
  // Declared before `server` so that it is destroyed after it. Only its CA, key and certificate
  // files are used here.
  TlsServer tls;
  Http2Server server(tls);
  ASSERT_TRUE(server.running());
  HttpClient client = client_with("SSL_CERT_FILE", tls.ca_file());

  auto small = get(client, server.url("small"));
  ASSERT_TRUE(small.ok()) << small.error().description;
  EXPECT_EQ(small->body, "{\"ok\":true}");

  // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(runtime::block_on(read_slowly(client, server.url("big"))) == server.big());

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // All threads share one client. Numbers 0, 4, 8 and 12 fetch the big file and the other
      // twelve the small one, so short replies run alongside long ones.
      auto r = get(client, server.url(i % 4 == 0 ? "big" : "small"));
      if (r.ok() && r->status == 200) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 16);
}

}  // namespace
}  // namespace sorvane::http
