// The witness protocol's texts. The first byte picks the reader, the rest is
// the text:
//   0: a client's wire frame (hello or encrypted frame), which must survive
//      its own encoding; an encrypted frame is then opened under a fixed key;
//   1: an inner request (tip query or advance), which must survive its own
//      encoding;
//   2: a witness answer, as the coordinator's client reads it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "vy_federated_authority/quorum/witness_protocol.h"

namespace {

using namespace vy;
using namespace vy::quorum;

const Secret<32>& fixed_key() {
  static const Secret<32> key = [] {
    ByteArray<32> k;
    k.fill(0x5a);
    return Secret<32>(k);
  }();
  return key;
}

void wire_frame(std::string_view text) {
  auto frame = decode_wire_frame(text);
  if (!frame) return;
  const std::string encoded = encode_wire_frame(*frame);
  auto again = decode_wire_frame(encoded);
  if (!again || encode_wire_frame(*again) != encoded) std::abort();
  if (const auto* sealed = std::get_if<EncryptedFrame>(&*frame))
    (void)decrypt_aead_frame(fixed_key(), kDirClientToWitness, sealed->seq, *sealed);
}

void inner_request(std::string_view text) {
  auto request = decode_inner_request(text);
  if (!request) return;
  const std::string encoded = encode_inner_request(*request);
  auto again = decode_inner_request(encoded);
  if (!again || encode_inner_request(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: wire_frame(text); break;
    case 1: inner_request(text); break;
    default: (void)parse_witness_answer(text); break;
  }
  return 0;
}
