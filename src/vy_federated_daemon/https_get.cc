/*
 * Fetches one https URL into memory with libcurl and picks values out of the response headers.
 * https_get() sets up a fresh handle per call; while the transfer runs, libcurl feeds on_header
 * and on_body, which fill a Transfer on the caller's stack and stop it when a bound is passed. The
 * two text helpers work on the result: extract_header_value() finds a header, and
 * percent_decode_header() undoes its %XX encoding.
 */
#include "vy_federated_daemon/https_get.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <mutex>

#include "base/hex.h"
#include "base/str.h"

namespace vy::daemon {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// What the callbacks collect; a response over its bounds stops the transfer
// (a callback returning less than it was given makes libcurl abort).
struct Transfer {
  HttpsResponse response;
  // Points to a string literal, so nothing owns it; null means no bound was hit.
  const char* overflow = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Tested before appending, so the body never grows past the bound; exactly kHttpsMaxBody bytes
  // still pass.
  if (t->response.body.size() + len > kHttpsMaxBody) {
    t->overflow = "response body too large";
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Each response of a redirect chain (and any interim 1xx response) starts
  // with its status line; only the last one's headers are kept.
  if (line.starts_with("HTTP/")) t->response.headers.clear();
  // libcurl delivers one complete header line per call. The count restarts at a status line, so
  // the bound holds for each response, not for a whole redirect chain.
  if (t->response.headers.size() + len > kHttpsMaxHeaders) {
    t->overflow = "response headers too large";
    return 0;
  }
  t->response.headers.append(line);
  return len;
}

}  // namespace

std::expected<HttpsResponse, std::string> https_get(const std::string& url, const HttpsGetOptions& options) {
  static std::once_flag init_once;
  static CURLcode init_code = CURLE_OK;
  // Global set-up runs once per process even with concurrent callers. Its result is kept, so after
  // a failure later calls report the same code.
  std::call_once(init_once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto fail = [&](std::string_view text) {
    return std::unexpected(str_cat("PCS_HTTPS_GET_FAILED (", url, "): ", text));
  };
  if (init_code != CURLE_OK) return fail(str_cat("curl: (", static_cast<int>(init_code), ") ",
                                                 curl_easy_strerror(init_code)));
  CurlEasy curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");

  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // libcurl refuses time-outs beyond INT_MAX milliseconds; larger values are
  // capped there (about 24 days), which changes nothing in practice.
  long timeout = options.timeout_secs > INT_MAX / 1000 ? INT_MAX / 1000 : static_cast<long>(options.timeout_secs);
  CURL* c = curl.get();
  CURLcode set = CURLE_OK;
  // The first failing option sticks and the rest are skipped, so one test after the list covers
  // them all. curl_easy_setopt is variadic: v must already have the exact type the option expects,
  // hence the L suffixes and casts.
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, o, v);
  };
  opt(CURLOPT_ERRORBUFFER, error_buffer);
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https as well; one leading to plain http fails the transfer.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, 50L);  // the curl program's limit
  // A status of 400 or above becomes an error, so callers do not receive an error page as a body.
  opt(CURLOPT_FAILONERROR, 1L);
  opt(CURLOPT_TIMEOUT, timeout);
  opt(CURLOPT_NOSIGNAL, 1L);
  // Refuses early when the server announces a larger size; on_body catches bodies whose size was
  // not announced.
  opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpsMaxBody));
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  if (options.ca_file) {
    opt(CURLOPT_CAINFO, options.ca_file->c_str());
    // Only the given bundle: no system CA directory either.
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (set != CURLE_OK) return fail(str_cat("curl: (", static_cast<int>(set), ") ", curl_easy_strerror(set)));

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The callbacks' reason goes first, since libcurl sees just a short write: an oversized body
    // reads "curl: (23) response body too large".
    std::string_view detail = transfer.overflow ? std::string_view(transfer.overflow)
                              : error_buffer[0] ? std::string_view(error_buffer)
                                                : std::string_view(curl_easy_strerror(rc));
    return fail(str_cat("curl: (", static_cast<int>(rc), ") ", trim_white_space(detail)));
  }
  return std::move(transfer.response);
}

// Names match without regard to case, and the last match wins because the loop runs on. An absent
// header gives nullopt, an empty one an empty string.
std::optional<std::string> extract_header_value(std::string_view headers, std::string_view name) {
  std::optional<std::string> found;
  while (!headers.empty()) {
    size_t lf = headers.find('\n');
    std::string_view line = headers.substr(0, lf);
    headers = lf == std::string_view::npos ? std::string_view() : headers.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first colon, so later colons stay in the value; a status line without one is
    // skipped.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ignore_ascii_case(trim_white_space(line.substr(0, colon)), name))
      found = std::string(trim_white_space(line.substr(colon + 1)));
  }
  return found;
}

std::expected<std::string, std::string> percent_decode_header(std::string_view value) {
  // Trimmed before decoding, so an encoded space (%20) at either end survives.
  value = trim_white_space(value);
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // A percent sign needs two characters after it: in "ab%4" only 2 remain from i = 2, so it is
    // refused, while "%41" has 3 and gives "A".
    if (value.size() - i < 3) return std::unexpected(std::string("TRUNCATED_PERCENT_ENCODING"));
    uint8_t byte = 0;
    if (!hex_decode_into(value.substr(i + 1, 2), std::span<uint8_t>(&byte, 1)))
      return std::unexpected(std::string("INVALID_PERCENT_HEX"));
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace vy::daemon
