// JSON forms of the commitment types. Members are written in declaration
// order; 32-byte values are arrays of 32 integers (0..255). Readers require
// every member and refuse unknown ones. The readers decode straight from a
// `json::Reader`, so they can sit inside larger documents (requests, bundles)
// and report errors with the document's position.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "vy_zk_witness/commitments/commitment.h"

namespace vy {

std::string_view leaf_kind_name(LeafKind k);
std::string_view hook_kind_name(HookKind k);

bool read_digest32(json::Reader& r, Digest32* out);
bool read_commitment_leaf(json::Reader& r, CommitmentLeaf* out);
bool read_batch_header(json::Reader& r, BatchHeader* out);
bool read_trusted_anchor(json::Reader& r, TrustedAnchor* out);
bool read_merkle_proof(json::Reader& r, MerkleProof* out);

void write_digest32(json::Writer& w, const Digest32& d);
void write_commitment_leaf(json::Writer& w, const CommitmentLeaf& leaf);
void write_batch_header(json::Writer& w, const BatchHeader& h);
void write_trusted_anchor(json::Writer& w, const TrustedAnchor& a);
void write_merkle_proof(json::Writer& w, const MerkleProof& p);

// The anchor's signed form: compact, keys in declaration order, digests as
// arrays of decimal integers, no white space anywhere.
std::string trusted_anchor_json(const TrustedAnchor& a);

// A whole text holding one value; errors are the reader's rendered text.
std::expected<TrustedAnchor, std::string> parse_trusted_anchor(std::string_view text);
std::expected<CommitmentLeaf, std::string> parse_commitment_leaf(std::string_view text);
std::expected<BatchHeader, std::string> parse_batch_header(std::string_view text);
std::expected<MerkleProof, std::string> parse_merkle_proof(std::string_view text);

}  // namespace vy
