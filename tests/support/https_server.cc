/*
 * Issues itself a test CA and a server certificate, then answers TLS connections on a loopback
 * port from a table of canned routes. `start` prepares the keys, the TLS context and the listening
 * socket before it launches the accept thread, which runs `serve` on a new thread for each
 * connection. Tests and connection threads share the routes and the request log under `mu`.
 * Destruction ends the accept thread first and then joins the connection threads.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "base/ossl.h"
#include "base/str.h"

namespace vy::testing {
namespace {

using SslCtx = std::unique_ptr<SSL_CTX, ossl::Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, ossl::Deleter<SSL, SSL_free>>;
using X509Ext = std::unique_ptr<X509_EXTENSION, ossl::Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

constexpr size_t kMaxRequestHead = 64 * 1024;

std::string openssl_error(std::string_view what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return str_cat(what, ": ", buf);
}

ossl::EvpPkey new_p256_key() { return ossl::EvpPkey(EVP_EC_gen("P-256")); }

// False when OpenSSL rejects the value text or cannot attach the extension. X509_add_ext stores a
// copy, so `ext` is still ours to free.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `cn`, valid from an hour ago for a day, signed by
// `issuer_key` (itself when `issuer` is null).
ossl::X509Ptr make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  ossl::X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so the subject has to be filled in before
  // this line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  bool ok = ca ? add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
               : add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                     add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers the fields and extensions set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::string to_pem(X509* cert) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` frees it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

struct HttpsTestServer::Impl {
  SslCtx ctx;
  std::string ca_pem;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::map<std::string, HttpsRoute> routes;
  std::vector<std::string> requests;
  std::vector<std::thread> connections;

  // The accept thread is joined before `connections` is taken, so no connection can be added
  // afterwards. The joins run without `mu` because `serve` may need it to finish. The descriptor
  // is closed last, so its number cannot be reused while the accept thread still polls it. This
  // also runs when `start` fails midway, with no thread and perhaps no socket.
  ~Impl() {
    stopping = true;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu);
      conns.swap(connections);
    }
    for (auto& t : conns) t.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      // The 50 ms limit makes the loop look at `stopping` again even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Five seconds per read or write keep a silent client from blocking the destructor's join
      // for good.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mu);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits until the client closes (or sends more) or the server stops.
  void hold(int fd) {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 0) return;
    }
  }

  void serve(int fd) {
    Ssl ssl(SSL_new(ctx.get()));
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      size_t sp1 = head.find(' ');
      // For "GET /a?b=c HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4. With fewer than two spaces the connection closes without an answer or a log entry.
      size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
      if (sp2 != std::string::npos) {
        std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        HttpsRoute route{404, {}, "no such route\n", false};
        {
          // The route is copied so that neither a hang nor a slow write holds `mu`, and a later
          // `set_route` does not affect this answer. Hanging requests are logged too.
          std::lock_guard lock(mu);
          requests.push_back(target);
          if (auto it = routes.find(target); it != routes.end()) route = it->second;
        }
        if (route.hang) {
          hold(fd);
        } else {
          std::string out = str_cat("HTTP/1.1 ", route.status, " ", reason(route.status), "\r\n");
          for (const auto& [k, v] : route.headers) str_append(out, k, ": ", v, "\r\n");
          str_append(out, "Content-Length: ", route.body.size(), "\r\nConnection: close\r\n\r\n", route.body);
          SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
          SSL_shutdown(ssl.get());
        }
      }
    }
    // SSL_set_fd leaves the descriptor ours, so it is closed separately, once the SSL object using
    // it is gone.
    ssl.reset();
    ::close(fd);
    // This thread's random generators are OpenSSL's to free; without this
    // they outlive the thread.
    OPENSSL_thread_stop();
  }
};

HttpsTestServer::HttpsTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsTestServer::~HttpsTestServer() = default;

std::expected<std::unique_ptr<HttpsTestServer>, std::string> HttpsTestServer::start() {
  auto impl = std::make_unique<Impl>();
  ossl::EvpPkey ca_key = new_p256_key();
  ossl::EvpPkey server_key = new_p256_key();
  if (!ca_key || !server_key) return std::unexpected(openssl_error("key generation"));
  ossl::X509Ptr ca = make_cert("vy test CA", ca_key.get(), nullptr, ca_key.get(), 1, true);
  if (!ca) return std::unexpected(openssl_error("CA certificate"));
  ossl::X509Ptr leaf = make_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 2, false);
  if (!leaf) return std::unexpected(openssl_error("server certificate"));
  impl->ca_pem = to_pem(ca.get());

  impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!impl->ctx || SSL_CTX_set_min_proto_version(impl->ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(impl->ctx.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl->ctx.get(), server_key.get()) != 1)
    return std::unexpected(openssl_error("TLS context"));

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return std::unexpected(str_cat("socket: ", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0 here, so the kernel picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so a client may connect as soon as `start`
  // returns.
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 16) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(str_cat("listen: ", std::strerror(errno)));
  impl->port = ntohs(addr.sin_port);
  // Moving the unique_ptr leaves the Impl where it is, so the thread's raw pointer stays good.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<HttpsTestServer>(new HttpsTestServer(std::move(impl)));
}

std::string HttpsTestServer::base_url() const { return str_cat("https://127.0.0.1:", impl_->port); }
const std::string& HttpsTestServer::ca_pem() const { return impl_->ca_pem; }

void HttpsTestServer::set_route(const std::string& target, HttpsRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[target] = std::move(route);
}

std::vector<std::string> HttpsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace vy::testing
