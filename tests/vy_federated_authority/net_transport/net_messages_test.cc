// Decoding worker requests and the transport's views of ledger objects.
#include <gtest/gtest.h>

#include "support/filled.h"
#include "vy_federated_authority/net_transport/net_request.h"
#include "vy_federated_authority/net_transport/net_views.h"

namespace vy::transport {
namespace {

using testing::filled;

TEST(NetRequestCodec, DecodesEachVariantWithFieldsInAnyOrder) {
  // `op` comes second here, so the decoder can't rely on it to know the variant before it meets
  // the other members. The unknown `extra`, an array, is passed over without an error.
  auto hello = decode_net_request(R"({"node_id":7,"op":"net_hello","extra":[1,2]})");
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->op, NetOp::NetHello);
  EXPECT_EQ(hello->node_id, 7u);

  auto frame = decode_net_request(R"({"op":"signed_frame","seq":3,"sig_hex":"ab","body_json":"{\"op\":\"snapshot\"}"})");
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->body_json, R"({"op":"snapshot"})");  // unescaped, as signed
  EXPECT_EQ(frame->seq, 3u);
}

TEST(NetRequestCodec, RefusesWhatIsNotARequest) {
  struct Case {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      // A privileged request is not a line-level request.
      {R"({"op":"snapshot"})", "unknown variant `snapshot`, expected one of `tunnel_hello`"},
      {R"({"node_id":1})", "missing field `op`"},
      {R"({"op":"net_hello"})", "missing field `node_id`"},
      {R"({"op":"net_hello","node_id":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"op":"net_hello","node_id":1,"op":"net_hello"})", "duplicate field `op`"},
      {R"({"op":"net_hello","node_id":1} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = decode_net_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.text << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

TEST(PrivilegedRequestCodec, RecordsAreStrictBodiesAreNot) {
  // The unknown `note` sits in the request body and is accepted; the same kind of member inside
  // `lease` is refused below.
  auto mint = decode_privileged_request(R"({"op":"mint_lease","node_id":1,"amount":5,"now_ns":9,"note":"x"})");
  ASSERT_TRUE(mint) << mint.error();
  EXPECT_EQ(mint->amount, 5u);

  // The closing brace is left off so that each use can end the record its own way: `}}` closes
  // lease and request, while `,"x":1}}` adds a member first. The one-byte hex texts still decode,
  // because width is checked only when the record is turned into a lease.
  std::string lease = R"({"epoch_seal_hex":"00","lease_id":1,"node_id":1,"lease_cap":2,"expiry_ns":3,"authority_hmac_hex":"00")";
  auto ok = decode_privileged_request(R"({"op":"verify_lease","now_ns":1,"lease":)" + lease + "}}");
  ASSERT_TRUE(ok) << ok.error();
  auto extra = decode_privileged_request(R"({"op":"verify_lease","now_ns":1,"lease":)" + lease + R"(,"x":1}})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().rfind("unknown field `x`, expected one of `epoch_seal_hex`", 0), 0u) << extra.error();

  auto snapshot = decode_privileged_request(R"({"op":"snapshot"})");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->op, PrivilegedOp::Snapshot);
}

TEST(NetViews, LeaseRoundTripsAndReportsHexFaultsInOrder) {
  // The values all differ, so two fields swapped in only one direction of the conversion would
  // break the equality below.
  RemoteLease lease{filled(0xAB), filled(0xCD), 4, 5, 6, 7};
  NetLease net = lease_record(lease);
  EXPECT_EQ(net.epoch_seal_hex.substr(0, 4), "abab");
  EXPECT_EQ(lease_from_record(net, HexTexts::kWidth), lease);

  NetLease upper = net;
  upper.authority_hmac_hex = std::string(64, 'C');
  EXPECT_EQ(lease_from_record(upper, HexTexts::kWidth)->authority_hmac, filled(0xCC));

  NetLease short_hmac = net;
  // 62 digits make 31 whole bytes, so the length is even and only the width is wrong.
  short_hmac.authority_hmac_hex.resize(62);
  EXPECT_EQ(lease_from_record(short_hmac, HexTexts::kWidth).error(), "expected 32 bytes (64 hex chars)");
  // The line protocol's texts for the same fault.
  EXPECT_EQ(lease_from_record(short_hmac, HexTexts::kField).error(), "expected 64-char hex (32 bytes)");
  NetLease both_bad = short_hmac;
  // The seal now has a bad digit and the HMAC is still short. Getting the digit's error shows that
  // the seal is checked first.
  both_bad.epoch_seal_hex[5] = 'g';
  EXPECT_EQ(lease_from_record(both_bad, HexTexts::kWidth).error(), "invalid hex");
  NetLease odd = net;
  // 63 digits are both odd and too few; the odd length is reported ahead of the width.
  odd.epoch_seal_hex.resize(63);
  EXPECT_EQ(lease_from_record(odd, HexTexts::kWidth).error(), "odd hex length");
}

TEST(NetViews, EnrolledNodeKeepsEmptyTexts) {
  EnrolledNode node;
  node.node_id = 3;
  json::Writer w;
  write_enrolled_json(w, node);
  // Unset byte arrays appear as zeros at full width, 12 digits for 6 bytes and 96 for 48, and
  // empty texts as `""` rather than null or left out.
  EXPECT_EQ(w.str(),
            "{\"fmspc_hex\":\"000000000000\",\"mrtd_hex\":\"" + std::string(96, '0') +
                "\",\"node_id\":3,\"qe_identity_status\":\"\",\"tcb_status\":\"\",\"tdx_module_status\":\"\"}");
}

TEST(NetViews, SnapshotShowsTheLedger) {
  auto a = FederatedEpochAuthority::create(filled(0x51), 100, UINT64_MAX, filled(0x62));
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->mint_remote_lease(1, 30, 0));
  // Of the cap of 100, 30 is leased and 70 stays unallocated; the parts add up to the cap again,
  // hence `is_conserved`.
  EXPECT_EQ(*snapshot_json(**a),
            R"({"active_lease_count":1,"is_conserved":true,"leased_active":30,)"
            R"("reconciled_retained_indeterminate":0,"reconciled_spent":0,"unallocated":70})");
}

}  // namespace
}  // namespace vy::transport
