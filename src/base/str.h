// String building without iostreams (GCC 12 has no <format>).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace vy {

namespace detail {
inline void cat_one(std::string& out, std::string_view s) { out.append(s); }
inline void cat_one(std::string& out, const char* s) { out.append(s); }
inline void cat_one(std::string& out, const std::string& s) { out.append(s); }
inline void cat_one(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void cat_one(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace detail

template <typename... Args>
std::string str_cat(const Args&... args) {
  std::string out;
  (detail::cat_one(out, args), ...);
  return out;
}

template <typename... Args>
void str_append(std::string& out, const Args&... args) {
  (detail::cat_one(out, args), ...);
}

}  // namespace vy
