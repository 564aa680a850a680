// Error values as text, and the one refusal object every line protocol
// answers with.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>

namespace vy {

// An error carrying its text, for functions whose errors are texts.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
// An error carrying a typed error's display text.
template <typename E>
  requires requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
  }
std::unexpected<std::string> fail(const E& e) {
  return std::unexpected(e.to_string());
}

// {"error":text,"ok":false}
std::string error_response(std::string_view text);

}  // namespace vy
