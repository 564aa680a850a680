// Roughtime messages in the earliest published wire format: a tag/value map
// with a u32 count, N-1 value offsets, N tags and the value area, all
// little-endian. Pure codec: no I/O, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace vy {

// Tags as the little-endian number their four bytes form; ordering is by
// this number, not byte-wise.
constexpr uint32_t rt_tag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

inline constexpr uint32_t kRtTagNONC = rt_tag('N', 'O', 'N', 'C');
inline constexpr uint32_t kRtTagPAD = rt_tag('P', 'A', 'D', '\xff');
inline constexpr uint32_t kRtTagSIG = rt_tag('S', 'I', 'G', '\0');
inline constexpr uint32_t kRtTagSREP = rt_tag('S', 'R', 'E', 'P');
inline constexpr uint32_t kRtTagCERT = rt_tag('C', 'E', 'R', 'T');
inline constexpr uint32_t kRtTagINDX = rt_tag('I', 'N', 'D', 'X');
inline constexpr uint32_t kRtTagPATH = rt_tag('P', 'A', 'T', 'H');
inline constexpr uint32_t kRtTagDELE = rt_tag('D', 'E', 'L', 'E');
inline constexpr uint32_t kRtTagPUBK = rt_tag('P', 'U', 'B', 'K');
inline constexpr uint32_t kRtTagMINT = rt_tag('M', 'I', 'N', 'T');
inline constexpr uint32_t kRtTagMAXT = rt_tag('M', 'A', 'X', 'T');
inline constexpr uint32_t kRtTagMIDP = rt_tag('M', 'I', 'D', 'P');
inline constexpr uint32_t kRtTagRADI = rt_tag('R', 'A', 'D', 'I');
inline constexpr uint32_t kRtTagROOT = rt_tag('R', 'O', 'O', 'T');

inline constexpr size_t kRoughtimeNonceLen = 64;
inline constexpr size_t kRoughtimeRequestLen = 1024;
inline constexpr uint32_t kRoughtimeMaxTags = 64;

// A decoded message: tag number -> owned copy of the value.
using RtMessage = std::map<uint32_t, Bytes>;
using RtEntry = std::pair<uint32_t, Bytes>;

// Entries in any order. Errors: "empty Roughtime message",
// "duplicate Roughtime tag", "Roughtime value length must be a multiple of 4".
std::expected<Bytes, std::string> encode_rt_message(std::vector<RtEntry> entries);

// Errors, in check order: "invalid Roughtime message length",
// "invalid Roughtime tag count: N", "truncated Roughtime header",
// "non-monotonic or unaligned Roughtime offset",
// "out-of-bounds Roughtime value slice", "unsorted Roughtime tags".
std::expected<RtMessage, std::string> parse_rt_message(ByteView bytes);

// The 1024-byte request: NONC with the nonce, PAD with 944 zero bytes.
Bytes build_roughtime_request(const ByteArray<kRoughtimeNonceLen>& nonce);

}  // namespace vy
