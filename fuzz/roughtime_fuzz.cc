// Fuzzes the Roughtime codec and response verification.
//
// First input byte selects the mode; the rest is a response datagram.
//  - even: the datagram is verified as received (and the codec round trip
//    is checked on whatever parses);
//  - odd: the harness re-signs the delegation and the signed response with
//    its own keys before verifying, so mutations reach the checks behind the
//    signatures (window, index, path, root).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/ossl.h"
#include "vy_federated_authority/roughtime/roughtime_message.h"
#include "vy_federated_authority/roughtime/roughtime_verify.h"

namespace {

using namespace vy;

struct Key {
  ossl::EvpPkey pkey;
  ByteArray<32> pub{};
};

Key make_key(uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  Key k;
  k.pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  size_t len = k.pub.size();
  if (!k.pkey || EVP_PKEY_get_raw_public_key(k.pkey.get(), k.pub.data(), &len) != 1) std::abort();
  return k;
}

// Same seeds as the corpus generator: root 0x01.., online 0x02...
const Key& root_key() {
  static const Key k = make_key(1);
  return k;
}
const Key& online_key() {
  static const Key k = make_key(2);
  return k;
}

Bytes sign(const Key& key, ByteView msg) {
  ossl::EvpMdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.pkey.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
    std::abort();
  return sig;
}

const ByteArray<64>& fuzz_nonce() {
  static const ByteArray<64> n = [] {
    ByteArray<64> a;
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 3);
    return a;
  }();
  return n;
}

std::optional<Bytes> encode(const RtMessage& m) {
  auto out = encode_rt_message(std::vector<RtEntry>(m.begin(), m.end()));
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<Bytes> resign(ByteView input) {
  auto top = parse_rt_message(input);
  if (!top) return std::nullopt;
  if (auto cert_it = top->find(kRtTagCERT); cert_it != top->end()) {
    auto cert = parse_rt_message(cert_it->second);
    if (cert) {
      if (auto dele_it = cert->find(kRtTagDELE); dele_it != cert->end()) {
        auto dele = parse_rt_message(dele_it->second);
        if (dele) {
          if (auto pubk = dele->find(kRtTagPUBK); pubk != dele->end() && pubk->second.size() == 32)
            pubk->second.assign(online_key().pub.begin(), online_key().pub.end());
          auto dele_bytes = encode(*dele);
          if (!dele_bytes) return std::nullopt;
          dele_it->second = *dele_bytes;
        }
        (*cert)[kRtTagSIG] = sign(root_key(), roughtime_delegation_signed_input(dele_it->second));
      }
      auto cert_bytes = encode(*cert);
      if (!cert_bytes) return std::nullopt;
      cert_it->second = *cert_bytes;
    }
  }
  if (auto srep = top->find(kRtTagSREP); srep != top->end())
    (*top)[kRtTagSIG] = sign(online_key(), roughtime_response_signed_input(srep->second));
  return encode(*top);
}

void check_round_trip(ByteView input) {
  auto parsed = parse_rt_message(input);
  if (!parsed) return;
  auto again = encode(*parsed);
  if (!again) std::abort();  // everything that parses must encode
  auto reparsed = parse_rt_message(*again);
  if (!reparsed || *reparsed != *parsed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    check_round_trip(input);
    (void)verify_roughtime_response(input, fuzz_nonce(), root_key().pub);
  } else if (auto resigned = resign(input)) {
    auto v = verify_roughtime_response(*resigned, fuzz_nonce(), root_key().pub);
    if (v) {
      // Accepted answers must keep their midpoint inside the delegation
      // window; re-read it independently.
      auto top = parse_rt_message(*resigned);
      auto cert = parse_rt_message(top->at(kRtTagCERT));
      auto dele = parse_rt_message(cert->at(kRtTagDELE));
      auto u64 = [](const Bytes& b) {
        ByteCursor c(b);
        uint64_t x = 0;
        if (!c.read_u64_le(&x)) std::abort();
        return x;
      };
      if (v->midp_us < u64(dele->at(kRtTagMINT)) || v->midp_us > u64(dele->at(kRtTagMAXT))) std::abort();
    }
  }
  return 0;
}
