/*
 * Checks the JSON form of anchors, leaves, batch headers and Merkle proofs in both directions.
 * Valid values are written, compared with the expected text in full or by its opening members, and
 * parsed back to an equal value. The failure tests start from text the writers produced and damage
 * one spot, so a rejection can be put down to that spot. Parsing is looser than writing in layout
 * only: member order and white space are free, while unknown, missing or repeated members are
 * errors.
 */
#include "vy_zk_witness/commitments/commitment_json.h"

#include <gtest/gtest.h>

#include "base/str.h"
#include "support/commitment_fixtures.h"
#include "vy_zk_witness/commitments/chain_writer.h"

namespace vy {
namespace {

using testing::fixture_epoch_seal;
using testing::fixture_turn;
using testing::held_leaf;
using testing::mint_leaf;
using testing::mint_leaves;

// Builds the expected text independently of the writer under test: 32 decimal numbers with commas
// and no spaces, such as [0,1,2 and so on.
std::string digest_text(const Digest32& d) {
  std::string s = "[";
  for (size_t i = 0; i < 32; ++i) str_append(s, i ? "," : "", d[i]);
  return s + "]";
}

// The cast keeps the sum modulo 256. With start 230, index 26 gives 256, stored as 0, and index 31
// gives 5.
Digest32 counting(uint8_t start) {
  Digest32 d;
  for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(start + i);
  return d;
}

TEST(CommitmentJson, AnchorSignedFormIsExact) {
  TrustedAnchor a;
  a.epoch_seal = counting(0);
  a.terminal_head = counting(230);  // wraps past 255 to 0
  a.batch_count = 3;
  // The largest 64-bit value. A double cannot hold it exactly, so a writer or parser that went
  // through floating point would fail here.
  a.leaf_count = 18446744073709551615u;
  a.mint_count = 0;
  const std::string want =
      "{\"epoch_seal\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],"
      "\"terminal_head\":[230,231,232,233,234,235,236,237,238,239,240,241,242,243,244,245,246,247,248,249,250,251,"
      "252,253,254,255,0,1,2,3,4,5],\"batch_count\":3,\"leaf_count\":18446744073709551615,\"mint_count\":0}";
  // The full literal fixes member order and the absence of spaces, which a round trip alone would
  // not notice.
  EXPECT_EQ(trusted_anchor_json(a), want);
  // The generic writer produces the same text.
  json::Writer w;
  write_trusted_anchor(w, a);
  EXPECT_EQ(w.str(), want);
  auto back = parse_trusted_anchor(want);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);
}

TEST(CommitmentJson, LeafHeaderProofRoundTrip) {
  CommitmentLeaf leaf = mint_leaf(4);
  // Replaces the fixture's hook so that the two-word name open_write is covered in the written
  // text.
  leaf.hook_kind = HookKind::OpenWrite;
  json::Writer w;
  write_commitment_leaf(w, leaf);
  const std::string text = w.str();
  // rfind with position 0 can match only at the very start, so this tests a prefix. It pins the
  // order of the leading members without spelling out the whole leaf.
  EXPECT_EQ(text.rfind("{\"kind\":\"mint\",\"hook_kind\":\"open_write\",\"scope_footprint\":" +
                           digest_text(leaf.scope_footprint) + ",\"prestate\":",
                       0),
            0u);
  EXPECT_EQ(*parse_commitment_leaf(text), leaf);

  const std::pair<HookKind, const char*> hooks[] = {{HookKind::None, "none"},       {HookKind::Execve, "execve"},
                                                    {HookKind::Connect, "connect"}, {HookKind::OpenWrite, "open_write"},
                                                    {HookKind::Unlink, "unlink"},   {HookKind::Rename, "rename"}};
  for (auto [k, name] : hooks) EXPECT_EQ(hook_kind_name(k), name);
  EXPECT_EQ(leaf_kind_name(LeafKind::Held), "held");
  CommitmentLeaf held = held_leaf(2);
  json::Writer wh;
  write_commitment_leaf(wh, held);
  EXPECT_EQ(wh.str().rfind("{\"kind\":\"held\",\"hook_kind\":\"none\",", 0), 0u);
  EXPECT_EQ(*parse_commitment_leaf(wh.str()), held);

  // The first batch after genesis, which is why its batch index, leaf start and mint start are all
  // expected to be 0 below.
  ChainWriter cw(fixture_epoch_seal());
  auto b = cw.append(fixture_turn(1), mint_leaves(0, 2));
  ASSERT_TRUE(b.has_value());
  json::Writer hw;
  write_batch_header(hw, b->header);
  EXPECT_EQ(hw.str().rfind("{\"format_version\":1,\"epoch_seal\":" + digest_text(b->header.epoch_seal) +
                               ",\"batch_index\":0,\"leaf_start\":0,\"mint_start\":0,\"previous_batch\":",
                           0),
            0u);
  EXPECT_EQ(*parse_batch_header(hw.str()), b->header);

  json::Writer pw;
  // The second leaf's proof is used so that leaf_index is 1 and not a default zero.
  write_merkle_proof(pw, b->proofs[1]);
  EXPECT_EQ(pw.str().rfind("{\"leaf_index\":1,\"siblings\":[[", 0), 0u);
  EXPECT_EQ(*parse_merkle_proof(pw.str()), b->proofs[1]);
}

TEST(CommitmentJson, MembersInAnyOrderAndWhiteSpace) {
  // The members are given in the reverse of the written order. substr(1) drops the digest's
  // opening bracket so that one followed by a space can take its place.
  TrustedAnchor a = genesis_anchor(fixture_epoch_seal());
  std::string text = " { \"mint_count\" : 0 , \"leaf_count\":0,\"batch_count\":0,\n\"terminal_head\": " +
                     digest_text(a.terminal_head) + ", \"epoch_seal\":[ " + digest_text(a.epoch_seal).substr(1) + " }";
  auto back = parse_trusted_anchor(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);
}

TEST(CommitmentJson, RejectsMalformed) {
  const TrustedAnchor a = genesis_anchor(fixture_epoch_seal());
  const std::string good = trusted_anchor_json(a);
  const std::string seal = digest_text(a.epoch_seal);
  // Changes the first occurrence only. The check that from was found matters: without it a case
  // whose pattern no longer matches would parse unchanged text and mislead about the cause.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Cutting at the last comma leaves 31 numbers. The next line removes the closing bracket and
  // adds a number, which makes 33.
  std::string short_digest = seal.substr(0, seal.rfind(',')) + "]";
  std::string long_digest = seal.substr(0, seal.size() - 1) + ",1]";
  // Keeps everything from the first comma on, so just the first of the 32 bytes is swapped for one
  // that does not fit.
  std::string big_byte = "[256" + seal.substr(seal.find(','));
  std::string neg_byte = "[-1" + seal.substr(seal.find(','));
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The messages are part of the contract. Note that 256 is reported against u8 while -1 is
  // reported against u64, even though both stand inside a digest.
  const Case cases[] = {
      {"unknown member", replace("{", "{\"extra\":1,"), "unknown field `extra`"},
      {"missing member", replace(",\"mint_count\":0", ""), "missing field `mint_count`"},
      {"duplicate member", replace(",\"mint_count\":0", ",\"mint_count\":0,\"mint_count\":0"),
       "duplicate field `mint_count`"},
      {"31 integers", replace(seal, short_digest), "invalid length 31, expected an array of length 32"},
      {"33 integers", replace(seal, long_digest), "trailing characters"},
      {"integer 256", replace(seal, big_byte), "invalid value: integer `256`, expected u8"},
      {"negative", replace(seal, neg_byte), "expected u64"},
      {"hex string", replace(seal, "\"" + std::string(64, 'a') + "\""), "expected an array of length 32"},
      {"fraction", replace(seal, "[1.5" + seal.substr(seal.find(','))), "floating point"},
      {"counter as string", replace("\"mint_count\":0", "\"mint_count\":\"0\""), "expected u64"},
      {"trailing text", good + "x", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = parse_trusted_anchor(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Looks for the message as a part of the error, so the parser may add further text such as a
    // position around it.
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.name << ": " << r.error();
  }
  // A number type error inside a digest names u8.
  auto s = parse_trusted_anchor(replace(seal, "[\"a\"" + seal.substr(seal.find(','))));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find("invalid type: string \"a\", expected u8"), std::string::npos) << s.error();
}

TEST(CommitmentJson, RejectsBadLeavesAndProofs) {
  json::Writer w;
  write_commitment_leaf(w, mint_leaf(1));
  const std::string leaf = w.str();
  auto bad_kind = leaf;
  // The 6 counts the quotation marks. Searching with them finds the value "mint" and not a longer
  // word that begins the same way.
  bad_kind.replace(bad_kind.find("\"mint\""), 6, "\"minted\"");
  auto r = parse_commitment_leaf(bad_kind);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("unknown variant `minted`, expected one of `mint`, `held`"), std::string::npos) << r.error();
  auto bad_hook = leaf;
  // Names are case sensitive, so the uppercase spelling of a known hook is refused. The 8 is the
  // quoted length.
  bad_hook.replace(bad_hook.find("\"execve\""), 8, "\"EXECVE\"");
  EXPECT_FALSE(parse_commitment_leaf(bad_hook).has_value());
  // Drops the closing brace and appends one more member, so the text stays well formed JSON and
  // only the unknown name can be at fault.
  EXPECT_FALSE(parse_commitment_leaf(leaf.substr(0, leaf.size() - 1) + ",\"note\":1}").has_value());

  // The siblings stay at their zero defaults, so all six have the same text and any one of them
  // can be found and edited.
  MerkleProof p;
  p.leaf_index = 2;
  json::Writer pw;
  write_merkle_proof(pw, p);
  std::string proof = pw.str();
  const std::string zero = digest_text({});
  // Five and seven siblings.
  std::string five = proof;
  // Removes one digest with the comma after it, so the array still parses and holds five.
  // Inserting a digest and comma further down gives seven.
  five.erase(five.find(zero), zero.size() + 1);
  auto r5 = parse_merkle_proof(five);
  ASSERT_FALSE(r5.has_value());
  EXPECT_NE(r5.error().find("invalid length 5, expected an array of length 6"), std::string::npos) << r5.error();
  std::string seven = proof;
  seven.insert(seven.find(zero), zero + ",");
  EXPECT_FALSE(parse_merkle_proof(seven).has_value());
}

}  // namespace
}  // namespace vy
