// A minimal DER writer: whole TLVs built from their parts, for certificates,
// CRLs and hand-made inputs of DER readers. Lengths are always minimal;
// nothing here checks that the content makes sense.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vy::derw {

Bytes tlv(uint8_t tag, ByteView content);
Bytes seq(std::initializer_list<Bytes> items);
Bytes seq_of(const std::vector<Bytes>& items);
Bytes set(std::initializer_list<Bytes> items);
Bytes oid(std::string_view dotted);
Bytes integer(uint64_t v);
Bytes integer_bytes(ByteView magnitude);  // adds a leading zero when needed
Bytes octet_string(ByteView b);
Bytes bit_string(ByteView b);  // no unused bits
Bytes boolean(bool v);
Bytes utf8(std::string_view s);
Bytes printable(std::string_view s);
Bytes time(int64_t unix_secs);  // UTCTime up to 2049, else GeneralizedTime
Bytes explicit_tag(unsigned n, ByteView content);

}  // namespace vy::derw
