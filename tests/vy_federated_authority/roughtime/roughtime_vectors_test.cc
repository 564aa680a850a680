// Twelve answers captured from three public servers in 2018, used by path
// from tests/data.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/cursor.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/os.h"
#include "support/paths.h"
#include "vy_federated_authority/roughtime/roughtime_verify.h"

namespace vy {
namespace {

// One captured exchange. The nonce is the one computed while loading, which after link 0 differs
// from the value stored in the file.
struct Link {
  ByteArray<32> root_key{};
  ByteArray<64> nonce{};
  Bytes reply;
};

Bytes base64_decode(const std::string& text) {
  Bytes out(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Bad input gives an empty result, which the length checks in load_chain then refuse for a key
  // or a blind.
  if (n < 0) return {};
  // The decoder returns 3 bytes for every 4 characters, so "AA==" counts as 3. Each trailing '='
  // takes one off, leaving the single real byte.
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the bytes that padding stands for.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

// Refuses a wrong length instead of cutting or padding, and leaves the output untouched when it
// does.
template <size_t N>
bool to_array(const Bytes& b, ByteArray<N>* out) {
  if (b.size() != N) return false;
  std::copy(b.begin(), b.end(), out->begin());
  return true;
}

// Link 0's nonce is its nonceOrBlind; link i > 0 has
// nonce = SHA-512(SHA-512(reply of link i-1) || nonceOrBlind of link i).
std::vector<Link> load_chain(std::string* error) {
  const std::string path = testing::data_dir() + "/roughtime-vectors/roughtime-chain.json";
  auto text = vy::testing::read_test_file(path);
  if (!text) {
    *error = path + ": " + text.error();
    return {};
  }
  json::Reader r(*text);
  std::vector<Link> links;
  static constexpr std::array<std::string_view, 1> kTop = {"links"};
  static constexpr std::array<std::string_view, 4> kLink = {"publicKeyType", "serverPublicKey", "nonceOrBlind",
                                                            "reply"};
  const bool ok = json::read_object(r, kTop, 1, true, [&](size_t) {
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      std::string type, key, blind, reply;
      const bool link_ok = json::read_object(r, kLink, 0b1111, true, [&](size_t i) {
        // Follows the order of kLink, whose index the callback receives. Reordering one without
        // the other would put values in the wrong strings.
        std::string* dst[] = {&type, &key, &blind, &reply};
        return r.read_string(dst[i]);
      });
      if (!link_ok) return false;
      if (type != "ed25519") return r.fail("unexpected key type " + type);
      Link link;
      const Bytes blind_bytes = base64_decode(blind);
      // The blind must be exactly 64 bytes because link 0 uses it directly as its nonce.
      if (!to_array(base64_decode(key), &link.root_key) || blind_bytes.size() != 64)
        return r.fail("bad key or blind length");
      link.reply = base64_decode(reply);
      if (links.empty()) {
        std::copy(blind_bytes.begin(), blind_bytes.end(), link.nonce.begin());
      } else {
        // links.back() is the previous link here, as the current one is appended further down. The
        // hash covers the decoded reply, not its base64 text, and ties each nonce to the answer
        // before it.
        const auto prev = sha512(links.back().reply);
        link.nonce = sha512_parts({prev, blind_bytes});
      }
      links.push_back(std::move(link));
    }
    return r.ok();
  });
  if (!ok || !r.finish()) {
    *error = r.error();
    return {};
  }
  return links;
}

struct Expected {
  uint64_t midp_us;
  uint32_t radi_us;
};

// Midpoints and radii read independently from the captured datagrams.
constexpr Expected kExpected[12] = {
    {1540852414028030, 1000000}, {1540852455079000, 1000000}, {1540852455102257, 1000000}, {1540852630825196, 1000000},
    {1540852630871532, 1000000}, {1540852630891000, 1000000}, {1540852632719758, 1000000}, {1540852632734000, 1000000},
    {1540852632768312, 1000000}, {1540852634023000, 1000000}, {1540852634045099, 1000000}, {1540852634090214, 1000000},
};

class RoughtimeRealAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    links_ = load_chain(&error);
    // A load failure returns an empty list, so the count catches it and prints the reason. A fatal
    // failure in SetUp also keeps the test body from running, so the tests can rely on twelve
    // links when they index kExpected.
    ASSERT_EQ(links_.size(), 12u) << error;
  }
  std::vector<Link> links_;
};

// Where `tag`'s value starts inside the raw top-level message.
size_t value_offset(const Bytes& msg, uint32_t tag) {
  ByteCursor c(msg);
  uint32_t count = 0;
  EXPECT_TRUE(c.read_u32_le(&count));
  // Starts with the first value's offset, 0, which the message leaves out. The stored ones then
  // line up with the tags by index.
  std::vector<uint32_t> offsets{0};
  for (uint32_t i = 1; i < count; ++i) {
    uint32_t off = 0;
    EXPECT_TRUE(c.read_u32_le(&off));
    offsets.push_back(off);
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t t = 0;
    EXPECT_TRUE(c.read_u32_le(&t));
    // The values follow a header of 8 bytes per tag, so with five tags an offset of 64 means byte
    // 104 of the message.
    if (t == tag) return 8 * count + offsets[i];
  }
  ADD_FAILURE() << "tag not found";
  return 0;
}

// Changes the first occurrence of needle in a copy of hay. SREP and DELE values appear unaltered
// in the reply, so searching for their bytes reaches DELE inside CERT without following nested
// offsets.
Bytes flip_inside(Bytes hay, const Bytes& needle, size_t at) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  EXPECT_NE(it, hay.end());
  if (it != hay.end()) *(it + static_cast<std::ptrdiff_t>(at)) ^= 0x01;
  return hay;
}

TEST_F(RoughtimeRealAnswers, AllTwelveVerifyWithTheirMidpointsAndRadii) {
  for (size_t i = 0; i < links_.size(); ++i) {
    auto v = verify_roughtime_response(links_[i].reply, links_[i].nonce, links_[i].root_key);
    ASSERT_TRUE(v.has_value()) << "link " << i << ": " << v.error();
    EXPECT_EQ(v->midp_us, kExpected[i].midp_us) << "link " << i;
    EXPECT_EQ(v->radi_us, kExpected[i].radi_us) << "link " << i;
  }
}

TEST_F(RoughtimeRealAnswers, EachFailsAfterAOneByteChange) {
  for (size_t i = 0; i < links_.size(); ++i) {
    const Link& l = links_[i];
    auto top = parse_rt_message(l.reply);
    ASSERT_TRUE(top.has_value());
    auto cert = parse_rt_message(top->at(kRtTagCERT));
    ASSERT_TRUE(cert.has_value());
    const Bytes& srep = top->at(kRtTagSREP);
    const Bytes& dele = cert->at(kRtTagDELE);

    struct Case {
      const char* what;
      Bytes reply;
      ByteArray<64> nonce;
      const char* error;
    };
    ByteArray<64> nonce_changed = l.nonce;
    // The reply stays untouched, so its signatures still hold. What fails is the proof that this
    // nonce is covered by the signed root.
    nonce_changed[17] ^= 0x01;
    // Every captured answer is for a batch of one (empty PATH, INDX 0), so
    // the unsigned part of the proof is INDX: one changed byte there leaves
    // bits the empty path cannot consume.
    const Bytes& indx = top->at(kRtTagINDX);
    ASSERT_TRUE(top->at(kRtTagPATH).empty());
    ASSERT_EQ(indx, Bytes(4, 0));
    Bytes indx_changed = l.reply;
    indx_changed[value_offset(l.reply, kRtTagINDX)] ^= 0x01;
    // And a path that is no longer empty: one node, which cannot lead to the
    // signed root.
    std::vector<RtEntry> entries(top->begin(), top->end());
    for (auto& e : entries)
      if (e.first == kRtTagPATH) e.second = Bytes(64, 0);
    // The message is encoded again, not patched, because a longer PATH shifts the offsets after
    // it. The 64 added bytes are one SHA-512 sized node.
    const Bytes path_added = *encode_rt_message(entries);

    // Each error names the first check that fails. A changed delegation is reported as a
    // certificate failure, so the root key's signature is checked before the delegated key is used
    // on the response.
    const Case cases[] = {
        {"signed response", flip_inside(l.reply, srep, srep.size() / 2), l.nonce, "ROUGHTIME_SREP_SIG_INVALID"},
        {"delegation", flip_inside(l.reply, dele, dele.size() / 2), l.nonce, "ROUGHTIME_CERT_SIG_INVALID"},
        {"nonce", l.reply, nonce_changed, "ROUGHTIME_MERKLE_PROOF_INVALID"},
        {"index", indx_changed, l.nonce, "ROUGHTIME_INDX_OUT_OF_RANGE"},
        {"path", path_added, l.nonce, "ROUGHTIME_MERKLE_PROOF_INVALID"},
    };
    for (const Case& c : cases) {
      auto v = verify_roughtime_response(c.reply, c.nonce, l.root_key);
      ASSERT_FALSE(v.has_value()) << "link " << i << ", " << c.what;
      EXPECT_EQ(v.error(), c.error) << "link " << i << ", " << c.what;
    }
  }
}

}  // namespace
}  // namespace vy
