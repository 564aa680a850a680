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

namespace vy {

// Unicode White_Space code points.
bool is_unicode_white_space(uint32_t cp);

// `s` without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 count as text, never as space.
std::string_view trim_white_space(std::string_view s);

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string ascii_lowercase(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// A command-line number: decimal digits only (no sign, no white space), at
// most UINT64_MAX. Sets *out only on success.
bool parse_u64(std::string_view s, uint64_t* out);

}  // namespace vy
