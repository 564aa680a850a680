/*
 * Converts leaves, batch headers, anchors and Merkle proofs to and from JSON, with each digest as
 * an array of 32 byte values. Readers hand a field table to a shared object reader and store each
 * value by its index in that table; writers emit the same keys in the same order. The parse
 * functions wrap a reader so that a whole text gives either a value or an error message. Only the
 * form of the data is checked here, while the rules that relate fields to each other belong to the
 * commitment code.
 */
#include "vy_zk_witness/commitments/commitment_json.h"

#include <array>

#include "base/str.h"

namespace vy {
namespace {

constexpr std::string_view kLeafKinds[] = {"mint", "held"};
// The position of each name equals its HookKind number, and hook_kind_name indexes by it. The leaf
// kinds above start at 1 instead, so they cannot be indexed that way.
constexpr std::string_view kHookKinds[] = {"none", "execve", "connect", "open_write", "unlink", "rename"};

// The position of a name in these tables is the case number in the matching reader's switch.
// Reordering a table without its switch would store values in the wrong fields.
constexpr std::string_view kLeafFields[] = {"kind",           "hook_kind",           "scope_footprint",
                                            "prestate",       "prepared_effect",     "capability_commitment",
                                            "poststate_reconcile", "accounting_digest"};
constexpr std::string_view kHeaderFields[] = {"format_version", "epoch_seal",      "batch_index", "leaf_start",
                                              "mint_start",     "previous_batch",  "turn_commitment",
                                              "leaf_count",     "mint_count",      "merkle_root"};
constexpr std::string_view kAnchorFields[] = {"epoch_seal", "terminal_head", "batch_count", "leaf_count",
                                              "mint_count"};
constexpr std::string_view kProofFields[] = {"leaf_index", "siblings"};

// Builds a mask with one low bit set for each name: 8 leaf fields give 0xFF and 10 header fields
// give 0x3FF. N must stay below 64 for the shift to be valid.
template <size_t N>
constexpr uint64_t all_fields(const std::string_view (&)[N]) {
  return (uint64_t{1} << N) - 1;
}

// "[0,1,...,255]" pieces: each byte's decimal text, so a digest is written
// with one append per byte and no number formatting.
struct DecimalTable {
  // Holds one to three digits per value with zero bytes after them; len says how many are text, so
  // 7 has length 1 and 255 has length 3.
  std::array<std::array<char, 4>, 256> text{};
  std::array<uint8_t, 256> len{};
  DecimalTable() {
    for (int v = 0; v < 256; ++v) {
      std::string s = std::to_string(v);
      len[v] = static_cast<uint8_t>(s.size());
      for (size_t i = 0; i < s.size(); ++i) text[v][i] = s[i];
    }
  }
};
const DecimalTable& decimals() {
  // Built on the first call and then shared read-only. Initialization of a local static is
  // thread-safe in C++.
  static const DecimalTable t;
  return t;
}

// The longest digest text is 32 numbers of three digits, 31 commas and two brackets: 96 + 31 + 2 =
// 129, with no room for a terminating zero.
constexpr size_t kMaxDigestText = 32 * 4 + 1;

// Writes "[a,b,...]" for the digest into buf; returns its length.
size_t format_digest(const Digest32& d, char* buf) {
  const DecimalTable& t = decimals();
  size_t n = 0;
  buf[n++] = '[';
  for (size_t i = 0; i < 32; ++i) {
    if (i) buf[n++] = ',';
    for (size_t k = 0; k < t.len[d[i]]; ++k) buf[n++] = t.text[d[i]][k];
  }
  buf[n++] = ']';
  return n;
}

void append_digest(std::string& out, const Digest32& d) {
  char buf[kMaxDigestText];
  out.append(buf, format_digest(d, buf));
}

// Looks the string up in names and stores the number at the same position in values; the shared N
// makes the compiler reject tables of different lengths. An unknown name fails with a message
// built from the table and leaves *out unchanged.
template <typename E, size_t N>
bool read_enum(json::Reader& r, const std::string_view (&names)[N], const uint8_t (&values)[N], E* out) {
  std::string_view v;
  // Backing storage for the reader to use alongside the view. It is declared out here so that it
  // outlives every use of v, including the error message.
  std::string scratch;
  if (!r.read_string_view(&v, &scratch)) return false;
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == v) {
      *out = static_cast<E>(values[i]);
      return true;
    }
  }
  return r.fail(json::unknown_variant_message(v, names));
}

template <typename T, typename F>
std::expected<T, std::string> parse_whole(std::string_view text, F&& read) {
  json::Reader r(text);
  T out;
  // finish() has to succeed as well as the read, so a good value at the front of the text is not
  // enough by itself. On failure the partly filled object is dropped and the reader's message
  // returned.
  if (!read(r, &out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

}  // namespace

// Anything other than Held is written as "mint", so the function has a name for every input.
std::string_view leaf_kind_name(LeafKind k) { return k == LeafKind::Held ? kLeafKinds[1] : kLeafKinds[0]; }

std::string_view hook_kind_name(HookKind k) {
  // A number past the end of the table falls back to "none" rather than indexing out of range.
  auto i = static_cast<size_t>(k);
  return i < std::size(kHookKinds) ? kHookKinds[i] : kHookKinds[0];
}

// Tries the bulk read first and falls back to reading element by element, which yields the
// detailed error messages. The fallback begins at the opening bracket, so it relies on a failed
// bulk attempt not having consumed it. On failure *out may already hold some of the bytes.
bool read_digest32(json::Reader& r, Digest32* out) {
  if (r.try_read_byte_array(out->data(), out->size())) return true;
  if (!r.begin_array("an array of length 32")) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (!r.next_element()) {
      // next_element() returns false both at the end of the array and on a syntax error, and ok()
      // tells them apart so that an earlier message is not replaced. An array of 31 numbers
      // reports "invalid length 31".
      return r.ok() ? r.fail(str_cat("invalid length ", i, ", expected an array of length 32")) : false;
    }
    // Tested before read_u64 so that a string or a nested array is reported as a wrong type for a
    // u8.
    if (r.peek() != json::Type::Number) return r.type_error("u8");
    uint64_t v = 0;
    if (!r.read_u64(&v)) return false;
    // Has to come before the narrowing cast, which would turn 256 into 0.
    if (v > 255) return r.fail(str_cat("invalid value: integer `", v, "`, expected u8"));
    (*out)[i] = static_cast<uint8_t>(v);
  }
  // A 33rd element is an error; extra values are not dropped silently.
  if (r.next_element()) return r.fail("trailing characters");
  return r.ok();
}

bool read_commitment_leaf(json::Reader& r, CommitmentLeaf* out) {
  // The numbers stored for each name, in table order: "mint" becomes 1 and "held" becomes 2. They
  // must agree with the enum values, since read_enum casts them directly.
  static constexpr uint8_t kLeafValues[] = {1, 2};
  static constexpr uint8_t kHookValues[] = {0, 1, 2, 3, 4, 5};
  // A leaf that breaks the pairing rules, such as a held one with hook "execve", can still be read
  // here; check_leaf is what rejects it.
  return json::read_object(
      r, kLeafFields, all_fields(kLeafFields), true,
      [&](size_t i) {
        switch (i) {
          case 0: return read_enum(r, kLeafKinds, kLeafValues, &out->kind);
          case 1: return read_enum(r, kHookKinds, kHookValues, &out->hook_kind);
          case 2: return read_digest32(r, &out->scope_footprint);
          case 3: return read_digest32(r, &out->prestate);
          case 4: return read_digest32(r, &out->prepared_effect);
          case 5: return read_digest32(r, &out->capability_commitment);
          case 6: return read_digest32(r, &out->poststate_reconcile);
          default: return read_digest32(r, &out->accounting_digest);
        }
      },
      "struct CommitmentLeaf");
}

// format_version is stored as read, whatever its value, and is compared with the supported version
// only when the batch is checked.
bool read_batch_header(json::Reader& r, BatchHeader* out) {
  return json::read_object(
      r, kHeaderFields, all_fields(kHeaderFields), true,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_u64(&out->format_version);
          case 1: return read_digest32(r, &out->epoch_seal);
          case 2: return r.read_u64(&out->batch_index);
          case 3: return r.read_u64(&out->leaf_start);
          case 4: return r.read_u64(&out->mint_start);
          case 5: return read_digest32(r, &out->previous_batch);
          case 6: return read_digest32(r, &out->turn_commitment);
          case 7: return r.read_u64(&out->leaf_count);
          case 8: return r.read_u64(&out->mint_count);
          default: return read_digest32(r, &out->merkle_root);
        }
      },
      "struct BatchHeader");
}

bool read_trusted_anchor(json::Reader& r, TrustedAnchor* out) {
  return json::read_object(
      r, kAnchorFields, all_fields(kAnchorFields), true,
      [&](size_t i) {
        switch (i) {
          case 0: return read_digest32(r, &out->epoch_seal);
          case 1: return read_digest32(r, &out->terminal_head);
          case 2: return r.read_u64(&out->batch_count);
          case 3: return r.read_u64(&out->leaf_count);
          default: return r.read_u64(&out->mint_count);
        }
      },
      "struct TrustedAnchor");
}

bool read_merkle_proof(json::Reader& r, MerkleProof* out) {
  return json::read_object(
      r, kProofFields, all_fields(kProofFields), true,
      [&](size_t i) {
        if (i == 0) return r.read_u64(&out->leaf_index);
        // Requires exactly six siblings, ordered from the slot row upward. Five give "invalid
        // length 5" and a seventh gives "trailing characters". The leaf index is not limited to
        // the tree's size here.
        if (!r.begin_array("an array of length 6")) return false;
        for (size_t k = 0; k < kTreeDepth; ++k) {
          if (!r.next_element()) {
            return r.ok() ? r.fail(str_cat("invalid length ", k, ", expected an array of length 6")) : false;
          }
          if (!read_digest32(r, &out->siblings[k])) return false;
        }
        if (r.next_element()) return r.fail("trailing characters");
        return r.ok();
      },
      "struct MerkleProof");
}

void write_digest32(json::Writer& w, const Digest32& d) {
  char buf[kMaxDigestText];
  // The text is already valid JSON, so it goes out raw and not as a quoted string.
  w.raw(std::string_view(buf, format_digest(d, buf)));
}

void write_commitment_leaf(json::Writer& w, const CommitmentLeaf& leaf) {
  w.begin_object();
  w.key("kind").string(leaf_kind_name(leaf.kind));
  w.key("hook_kind").string(hook_kind_name(leaf.hook_kind));
  w.key("scope_footprint");
  write_digest32(w, leaf.scope_footprint);
  w.key("prestate");
  write_digest32(w, leaf.prestate);
  w.key("prepared_effect");
  write_digest32(w, leaf.prepared_effect);
  w.key("capability_commitment");
  write_digest32(w, leaf.capability_commitment);
  w.key("poststate_reconcile");
  write_digest32(w, leaf.poststate_reconcile);
  w.key("accounting_digest");
  write_digest32(w, leaf.accounting_digest);
  w.end_object();
}

void write_batch_header(json::Writer& w, const BatchHeader& h) {
  w.begin_object();
  w.key("format_version").u64(h.format_version);
  w.key("epoch_seal");
  write_digest32(w, h.epoch_seal);
  w.key("batch_index").u64(h.batch_index);
  w.key("leaf_start").u64(h.leaf_start);
  w.key("mint_start").u64(h.mint_start);
  w.key("previous_batch");
  write_digest32(w, h.previous_batch);
  w.key("turn_commitment");
  write_digest32(w, h.turn_commitment);
  w.key("leaf_count").u64(h.leaf_count);
  w.key("mint_count").u64(h.mint_count);
  w.key("merkle_root");
  write_digest32(w, h.merkle_root);
  w.end_object();
}

void write_trusted_anchor(json::Writer& w, const TrustedAnchor& a) {
  w.begin_object();
  w.key("epoch_seal");
  write_digest32(w, a.epoch_seal);
  w.key("terminal_head");
  write_digest32(w, a.terminal_head);
  w.key("batch_count").u64(a.batch_count);
  w.key("leaf_count").u64(a.leaf_count);
  w.key("mint_count").u64(a.mint_count);
  w.end_object();
}

void write_merkle_proof(json::Writer& w, const MerkleProof& p) {
  w.begin_object();
  w.key("leaf_index").u64(p.leaf_index);
  w.key("siblings").begin_array();
  // No comma is written between siblings here; separating the elements is left to the writer.
  for (const Digest32& s : p.siblings) write_digest32(w, s);
  w.end_array();
  w.end_object();
}

// The text has no spaces and a fixed key order. With counts 2, 10 and 9 it ends in
// "batch_count":2,"leaf_count":10,"mint_count":9 and a closing brace. Both digests use the same
// formatter as the writer functions.
std::string trusted_anchor_json(const TrustedAnchor& a) {
  // Written by hand rather than through the writer: this text is signed, so
  // its bytes are fixed here in one place.
  std::string out;
  // A size hint of 388 bytes to avoid repeated growth, not a limit; the string can still grow past
  // it.
  out.reserve(2 * (32 * 4 + 2) + 128);
  out += "{\"epoch_seal\":";
  append_digest(out, a.epoch_seal);
  out += ",\"terminal_head\":";
  append_digest(out, a.terminal_head);
  str_append(out, ",\"batch_count\":", a.batch_count, ",\"leaf_count\":", a.leaf_count,
             ",\"mint_count\":", a.mint_count, "}");
  return out;
}

// The parse functions differ only in the type and reader they pass on, so all four treat errors
// and the end of the text alike.
std::expected<TrustedAnchor, std::string> parse_trusted_anchor(std::string_view text) {
  return parse_whole<TrustedAnchor>(text, read_trusted_anchor);
}
std::expected<CommitmentLeaf, std::string> parse_commitment_leaf(std::string_view text) {
  return parse_whole<CommitmentLeaf>(text, read_commitment_leaf);
}
std::expected<BatchHeader, std::string> parse_batch_header(std::string_view text) {
  return parse_whole<BatchHeader>(text, read_batch_header);
}
std::expected<MerkleProof, std::string> parse_merkle_proof(std::string_view text) {
  return parse_whole<MerkleProof>(text, read_merkle_proof);
}

}  // namespace vy
