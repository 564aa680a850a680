/*
 * Decides whether a server's answer can be believed and extracts its midpoint and radius. Trust
 * passes down a chain: the caller's root key signs the delegation, the key inside the delegation
 * signs the response, and the response holds the Merkle root that must cover the caller's nonce.
 * Each nested message is parsed only after the signature over its raw bytes has been verified,
 * except the certificate, which is merely the wrapper of the delegation and its signature.
 */
#include "vy_federated_authority/roughtime/roughtime_verify.h"

#include "base/byte_writer.h"
#include "base/cursor.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "base/secure.h"

namespace vy {

namespace {

using Err = std::unexpected<std::string>;

Err fail(std::string_view text) { return Err(std::string(text)); }

// Returns a pointer into the map, or null for an absent tag; it is valid only while that RtMessage
// lives, which is why the parsed messages below stay in named locals.
const Bytes* find(const RtMessage& m, uint32_t tag) {
  auto it = m.find(tag);
  return it == m.end() ? nullptr : &it->second;
}

// The callers have checked the value's length.
uint64_t read_u64(const Bytes& v) {
  ByteCursor c(v);
  uint64_t out = 0;
  return c.read_u64_le(&out) ? out : 0;
}

// Callers check for 4 bytes first; on a shorter value the result would be 0, indistinguishable
// from a real zero.
uint32_t read_u32(const Bytes& v) {
  ByteCursor c(v);
  uint32_t out = 0;
  return c.read_u32_le(&out) ? out : 0;
}

// The extra byte reserved is for the zero that separates context and body.
Bytes signed_input(std::string_view context, ByteView body) {
  Bytes out;
  out.reserve(context.size() + 1 + body.size());
  ByteWriter(&out).label(context).bytes(body);
  return out;
}

}  // namespace

// The differing first bytes, 0x00 here and 0x01 for inner nodes, keep a leaf's hash input from
// doubling as that of a node.
ByteArray<64> roughtime_leaf_hash(ByteView nonce) {
  const uint8_t prefix = 0x00;
  return sha512_parts({ByteView(&prefix, 1), nonce});
}

ByteArray<64> roughtime_node_hash(ByteView left, ByteView right) {
  const uint8_t prefix = 0x01;
  return sha512_parts({ByteView(&prefix, 1), left, right});
}

Bytes roughtime_delegation_signed_input(ByteView dele) { return signed_input(kRoughtimeDelegationContext, dele); }
Bytes roughtime_response_signed_input(ByteView srep) { return signed_input(kRoughtimeResponseContext, srep); }

std::expected<RoughtimeVerified, std::string> verify_roughtime_response(ByteView response,
                                                                        const ByteArray<kRoughtimeNonceLen>& nonce,
                                                                        const ByteArray<32>& root_pubkey) {
  auto top = parse_rt_message(response);
  if (!top) return Err(std::move(top.error()));

  const Bytes* srep = find(*top, kRtTagSREP);
  if (!srep) return fail("missing SREP");
  const Bytes* srep_sig = find(*top, kRtTagSIG);
  if (!srep_sig) return fail("missing SIG");
  const Bytes* cert_bytes = find(*top, kRtTagCERT);
  if (!cert_bytes) return fail("missing CERT");
  const Bytes* indx = find(*top, kRtTagINDX);
  if (!indx) return fail("missing INDX");
  const Bytes* path = find(*top, kRtTagPATH);
  if (!path) return fail("missing PATH");

  auto cert = parse_rt_message(*cert_bytes);
  if (!cert) return Err(std::move(cert.error()));
  const Bytes* dele_bytes = find(*cert, kRtTagDELE);
  if (!dele_bytes) return fail("missing CERT.DELE");
  const Bytes* cert_sig = find(*cert, kRtTagSIG);
  if (!cert_sig) return fail("missing CERT.SIG");

  auto root_key = Ed25519PublicKey::from_bytes(root_pubkey);
  if (!root_key) return fail("invalid Roughtime root Ed25519 pubkey");
  if (cert_sig->size() != 64) return fail("invalid CERT Ed25519 signature length");
  // The signature covers the DELE bytes exactly as received, so they are passed on raw, not
  // re-encoded from a parsed map.
  if (!root_key->verify(roughtime_delegation_signed_input(*dele_bytes), *cert_sig))
    return fail("ROUGHTIME_CERT_SIG_INVALID");

  auto dele = parse_rt_message(*dele_bytes);
  if (!dele) return Err(std::move(dele.error()));
  const Bytes* pubk = find(*dele, kRtTagPUBK);
  if (!pubk) return fail("missing DELE.PUBK");
  if (pubk->size() != 32) return fail("invalid DELE.PUBK length");
  const Bytes* mint = find(*dele, kRtTagMINT);
  if (!mint) return fail("missing DELE.MINT");
  if (mint->size() != 8) return fail("invalid DELE.MINT length");
  const Bytes* maxt = find(*dele, kRtTagMAXT);
  if (!maxt) return fail("missing DELE.MAXT");
  if (maxt->size() != 8) return fail("invalid DELE.MAXT length");

  auto online_key = Ed25519PublicKey::from_bytes(*pubk);
  if (!online_key) return fail("invalid delegated Ed25519 pubkey");
  if (srep_sig->size() != 64) return fail("invalid SREP Ed25519 signature length");
  // This uses the delegated key, so it has to come after the root key's check; otherwise an answer
  // could vouch for itself with a key of its own.
  if (!online_key->verify(roughtime_response_signed_input(*srep), *srep_sig)) return fail("ROUGHTIME_SREP_SIG_INVALID");

  auto signed_resp = parse_rt_message(*srep);
  if (!signed_resp) return Err(std::move(signed_resp.error()));
  const Bytes* midp = find(*signed_resp, kRtTagMIDP);
  if (!midp) return fail("missing SREP.MIDP");
  if (midp->size() != 8) return fail("invalid SREP.MIDP length");
  const Bytes* radi = find(*signed_resp, kRtTagRADI);
  if (!radi) return fail("missing SREP.RADI");
  if (radi->size() != 4) return fail("invalid SREP.RADI length");
  const Bytes* root = find(*signed_resp, kRtTagROOT);
  if (!root) return fail("missing SREP.ROOT");
  if (root->size() != 64) return fail("invalid SREP.ROOT length");

  // Full u64 comparison: real servers certify MAXT = 2^64-1.
  const uint64_t midp_us = read_u64(*midp);
  // Both ends of the window are inclusive.
  if (midp_us < read_u64(*mint) || midp_us > read_u64(*maxt)) return fail("ROUGHTIME_MIDP_OUTSIDE_DELEGATION_WINDOW");

  if (indx->size() != 4) return fail("invalid INDX length");
  if (path->size() % 64 != 0) return fail("invalid PATH length (not multiple of 64)");

  ByteArray<64> h = roughtime_leaf_hash(nonce);
  uint32_t index = read_u32(*indx);
  ByteCursor path_cur(*path);
  ByteView sibling;
  // The lowest bit of index tells whether our hash is the right or left child at each level. With
  // index 2 and two siblings, the first step hashes (h, sibling), index becomes 1, the second
  // hashes (sibling, h), and index ends at 0.
  while (path_cur.read(64, &sibling)) {
    h = (index & 1) ? roughtime_node_hash(sibling, h) : roughtime_node_hash(h, sibling);
    index >>= 1;
  }
  // Index bits left over mean a position outside a tree of this depth: index 4 with two siblings
  // ends at 1 and is refused. With an empty path only index 0 passes, and the root must equal the
  // leaf hash.
  if (index != 0) return fail("ROUGHTIME_INDX_OUT_OF_RANGE");
  if (!ct_equal(h, *root)) return fail("ROUGHTIME_MERKLE_PROOF_INVALID");

  return RoughtimeVerified{midp_us, read_u32(*radi)};
}

}  // namespace vy
