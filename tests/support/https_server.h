// A small HTTPS server of our own for tests, on 127.0.0.1 only: TLS with a
// certificate for 127.0.0.1 issued by a test CA made at start (give
// `ca_pem()` to the client to trust), canned answers per request target, one
// thread per connection, HTTP/1.1 with "Connection: close".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vy::testing {

struct HttpsRoute {
  int status = 200;
  // Sent in this order after the status line.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the request, then never answer (until the client gives up).
  bool hang = false;
};

class HttpsTestServer {
 public:
  static std::expected<std::unique_ptr<HttpsTestServer>, std::string> start();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:{port}".
  std::string base_url() const;
  const std::string& ca_pem() const;
  // `target` is the request target as sent, path and query ("/a?b=c").
  // Targets without a route answer 404.
  void set_route(const std::string& target, HttpsRoute route);
  // Targets requested so far, in arrival order.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  explicit HttpsTestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vy::testing
