// HTTPS downloads for the collateral refresh, through libcurl in-process:
// https only (redirects too), TLS 1.2 or newer, redirects followed, any HTTP
// error status a failure, one time-out for the whole request. The final
// response's headers are kept in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vy::daemon {

struct HttpsResponse {
  std::string body;
  // The final response's header block (status line and header lines, each
  // ending in CR LF), as received.
  std::string headers;
};

struct HttpsGetOptions {
  uint64_t timeout_secs = 15;
  // A PEM bundle trusted instead of the system's CAs.
  std::optional<std::string> ca_file;
};

// Bounds on what a response may bring: collateral documents are tens of
// kilobytes, so a response beyond these is refused rather than buffered.
inline constexpr size_t kHttpsMaxBody = 16u << 20;
inline constexpr size_t kHttpsMaxHeaders = 1u << 20;

// Error: "PCS_HTTPS_GET_FAILED ({url}): {libcurl's error text}".
std::expected<HttpsResponse, std::string> https_get(const std::string& url, const HttpsGetOptions& options);

// The value of header `name` (compared ignoring ASCII case) in a header
// block: the last occurrence wins. Lines end at LF with an optional CR; name
// and value are trimmed.
std::optional<std::string> extract_header_value(std::string_view headers, std::string_view name);

// Percent-decodes a header value after trimming it; "+" stays "+". Errors:
// "TRUNCATED_PERCENT_ENCODING", "INVALID_PERCENT_HEX".
std::expected<std::string, std::string> percent_decode_header(std::string_view value);

}  // namespace vy::daemon
