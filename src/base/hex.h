// Hexadecimal text. Writers emit lower case; readers accept either case.
//
// One decoder and one encoder. Callers with texts of their own wrap
// `hex_decode_into` in their own error type; the decoders below carry the
// two sets of texts that several callers share.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vy {

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

inline constexpr std::string_view kOddHexLength = "odd hex length";
inline constexpr std::string_view kInvalidHex = "invalid hex";

std::string encode_hex(ByteView bytes);
void append_hex(std::string& out, ByteView bytes);
// Writes 2*bytes.size() lower-case digits at `out`.
void hex_encode_into(ByteView bytes, char* out);

// Decodes exactly out.size() bytes from 2*out.size() digits. Returns false on
// a non-hex character; the caller has already checked the length. Digits are
// looked up by table and judged once at the end, so the loop has no
// data-dependent branch (every journal record carries two MACs in hex).
bool hex_decode_into(std::string_view text, std::span<uint8_t> out);

// Two decoders of hex text that differ in what they check first and how
// they name a wrong width; each caller picks the one whose texts it answers
// with, so base names no caller.
//
// Any even number of digits. Errors: "odd hex length", "invalid hex".
std::expected<Bytes, std::string> decode_hex_vec(std::string_view text);
// "expected N bytes (2N hex chars)".
std::string hex_width_error(size_t n);

// Exactly N bytes; parity, then the digits, then the width. Errors:
// "odd hex length", "invalid hex", then `hex_width_error`'s text.
template <size_t N>
std::expected<ByteArray<N>, std::string> decode_hex_fixed(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string(kOddHexLength));
  ByteArray<N> out;
  if (text.size() != 2 * N) {
    // The digits are still checked first so a bad digit reads as such.
    Bytes scratch(text.size() / 2);
    if (!hex_decode_into(text, scratch)) return std::unexpected(std::string(kInvalidHex));
    return std::unexpected(hex_width_error(N));
  }
  if (!hex_decode_into(text, out)) return std::unexpected(std::string(kInvalidHex));
  return out;
}

// "expected {2N}-char hex ({N} bytes)".
std::string hex_field_length_error(size_t n);

// Exactly N bytes; the width first. Errors: `hex_field_length_error`'s text,
// then "invalid hex".
template <size_t N>
std::expected<ByteArray<N>, std::string> decode_hex_field(std::string_view text) {
  if (text.size() != 2 * N) return std::unexpected(hex_field_length_error(N));
  ByteArray<N> out;
  if (!hex_decode_into(text, out)) return std::unexpected(std::string(kInvalidHex));
  return out;
}

// Which family of texts a fixed-width decoding fails with.
enum class HexTexts { kWidth, kField };

template <size_t N>
std::expected<ByteArray<N>, std::string> decode_hex_as(std::string_view text, HexTexts texts) {
  return texts == HexTexts::kWidth ? decode_hex_fixed<N>(text) : decode_hex_field<N>(text);
}

}  // namespace vy
