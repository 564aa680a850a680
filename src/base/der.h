// A small strict DER reader for the few structures we decode ourselves
// (BasicConstraints, ECDSA signatures, Intel's SGX certificate extension).
// ECDSA signatures are read by p256::read_der_signature, on top of this.
// Everything goes through ByteCursor; no read passes the end of its input.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/cursor.h"

namespace vy::der {

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kEnumerated = 0x0a;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;

struct Tlv {
  uint8_t tag = 0;
  ByteView content;
};

// One element with a low-number tag and a definite, minimally encoded
// length of at most four length bytes.
bool read_tlv(ByteCursor& c, Tlv* out);
// The same, requiring `tag`.
bool read_expect(ByteCursor& c, uint8_t tag, ByteView* content);

// A non-negative INTEGER not above `max`.
bool read_uint(ByteCursor& c, uint64_t max, uint64_t* out);
// Content of a non-negative INTEGER not above `max`.
bool uint_from_content(ByteView content, uint64_t max, uint64_t* out);

struct BasicConstraints {
  bool ca = false;
  std::optional<uint64_t> path_len;  // saturates at UINT64_MAX
};
// Decodes the extension value (the OCTET STRING content).
bool decode_basic_constraints(ByteView value, BasicConstraints* out);

// Encoded OID content for comparison, from a dotted text (tests and constants).
Bytes encode_oid(std::string_view dotted);

}  // namespace vy::der
