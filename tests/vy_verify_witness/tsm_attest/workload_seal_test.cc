// The workload seal and the RTMR3 extension, against RTMR files in a
// temporary directory (plain files, and a FUSE register that really extends;
// those tests skip where FUSE is unavailable).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "base/hash.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/str.h"
#include "support/fake_configfs.h"
#include "support/tdx_world.h"
#include "vy_verify_witness/tsm_attest/workload_seal.h"
#include "support/paths.h"

namespace vy {
namespace {

const std::string kRoot = "4f1c" + std::string(60, 'a');
const std::string kWorker = std::string(64, 'b');

std::string self_hex() {
  auto h = sha256_of_file("/proc/self/exe");
  EXPECT_TRUE(h.has_value());
  return h ? encode_hex(*h) : "";
}

void write_file(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string seal_text(const WorkloadSeal& s, std::string_view extra = "") {
  std::string j = workload_seal_json(s);
  if (!extra.empty()) j.insert(1, std::string(extra) + ",");
  return j;
}

class WorkloadSealTest : public ::testing::Test {
 protected:
  std::string seal_path() const { return tmp_.path() + "/seal.json"; }
  std::string rtmr_path(int i) const { return str_cat(tmp_.path(), "/rtmr3_", i); }
  // RTMR files probed: three candidates in the temporary directory.
  Rtmr3Interfaces where() const { return {{rtmr_path(1), rtmr_path(2), rtmr_path(3)}, "/proc/self/exe"}; }
  std::expected<ByteArray<48>, std::string> extend(const WorkloadSeal& s, std::string_view extra = "") {
    write_file(seal_path(), seal_text(s, extra));
    return extend_tdx_rtmr3_from_seal(seal_path(), where());
  }
  std::string read(const std::string& path) { return vy::testing::read_test_file(path).value(); }

  testing::TempDir tmp_;
  WorkloadSeal seal_ = make_workload_seal(kRoot, self_hex(), kWorker);
  ByteArray<48> e_ = compute_workload_rtmr3_extend_digest(kRoot, self_hex(), kWorker);
  ByteArray<48> p_ = predict_rtmr3(e_);
};

TEST(WorkloadSealDigest, HashesTheTextsWithLabelAndSeparators) {
  std::string input = std::string("vy-tdx-workload/rtmr3/v1") + '\0' + kRoot + '\0' + "ab12" + '\0' + kWorker;
  ByteArray<48> e = compute_workload_rtmr3_extend_digest(kRoot, "ab12", kWorker);
  EXPECT_EQ(e, sha384(as_bytes(input)));
  // Trimmed and lowercased before hashing: the hex texts, not their bytes.
  EXPECT_EQ(compute_workload_rtmr3_extend_digest(" " + ascii_lowercase(kRoot) + "\n", "AB12", "\t" + kWorker), e);
  EXPECT_NE(compute_workload_rtmr3_extend_digest(kRoot, "ab13", kWorker), e);
  std::string extend_input(48, '\0');
  extend_input.append(as_chars(e));
  EXPECT_EQ(predict_rtmr3(e), sha384(as_bytes(extend_input)));
}

TEST(WorkloadSealParse, IgnoresExtraKeysAndRequiresAllFive) {
  WorkloadSeal s = make_workload_seal(kRoot, "aa", "bb");
  auto with_comment = parse_workload_seal(seal_text(s, "\"comment\":\"x\""));
  ASSERT_TRUE(with_comment.has_value()) << with_comment.error();
  EXPECT_EQ(with_comment->predicted_rtmr3_hex, s.predicted_rtmr3_hex);
  auto missing = parse_workload_seal(
      R"({"dm_verity_root_hash":"a","vy_federated_daemon_sha256":"b","vy_tdx_worker_sha256":"c","predicted_rtmr3_hex":"d"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("missing field `rtmr3_extend_digest_hex`", 0), 0u) << missing.error();
}

TEST_F(WorkloadSealTest, SealAndExecutableChecksComeBeforeTheKernel) {
  auto unreadable = extend_tdx_rtmr3_from_seal(tmp_.path() + "/absent.json", where());
  EXPECT_EQ(unreadable.error(), "READ_WORKLOAD_SEAL (" + tmp_.path() + "/absent.json): " + os_error_text(ENOENT));
  EXPECT_EQ(extend_tdx_rtmr3_from_seal("/dev/zero", where()).error(),
            "READ_WORKLOAD_SEAL (/dev/zero): not a regular file");

  write_file(seal_path(), "{\"dm_verity_root_hash\":1}");
  EXPECT_EQ(extend_tdx_rtmr3_from_seal(seal_path(), where()).error().rfind("PARSE_WORKLOAD_SEAL: invalid type: ", 0), 0u);

  WorkloadSeal wrong = seal_;
  wrong.predicted_rtmr3_hex = " " + std::string(96, 'F') + "\n";
  EXPECT_EQ(extend(wrong).error(),
            "WORKLOAD_SEAL_RTMR3_MISMATCH: computed=" + encode_hex(p_) + " manifest=" + wrong.predicted_rtmr3_hex);

  WorkloadSeal other_binaries = make_workload_seal(kRoot, std::string(64, 'c'), kWorker);
  EXPECT_EQ(extend(other_binaries).error(),
            "SELF_BINARY_HASH_MISMATCH: /proc/self/exe=" + self_hex() + " not in workload seal");

  // No RTMR3 file: the seal and the executable passed, the kernel is missing.
  EXPECT_EQ(extend(seal_).error(), "RTMR3_KERNEL_ABI_UNAVAILABLE");
  // The prediction in upper case with a line feed passes; so does a seal
  // naming this executable as the worker; the extend digest is never compared.
  WorkloadSeal upper = seal_;
  upper.predicted_rtmr3_hex = ascii_lowercase(upper.predicted_rtmr3_hex);
  for (char& c : upper.predicted_rtmr3_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.predicted_rtmr3_hex += "\n";
  upper.rtmr3_extend_digest_hex = "anything";
  EXPECT_EQ(extend(upper, "\"comment\":\"x\"").error(), "RTMR3_KERNEL_ABI_UNAVAILABLE");
  WorkloadSeal as_worker = make_workload_seal(kRoot, std::string(64, 'c'), ascii_lowercase(self_hex()));
  EXPECT_EQ(extend(as_worker).error(), "RTMR3_KERNEL_ABI_UNAVAILABLE");
}

TEST_F(WorkloadSealTest, RegisterStatesOnPlainFiles) {
  // Probed in order: the second candidate exists, so it is the one used.
  write_file(rtmr_path(2), std::string(96, '\0'));
  write_file(rtmr_path(3), std::string(48, '\0'));
  EXPECT_EQ(probe_rtmr3_abi(where()), rtmr_path(2));
  EXPECT_EQ(extend(seal_).error(), "RTMR3_UNEXPECTED_LEN: expected 48 bytes from " + rtmr_path(2) + ", got 96");

  // Already holding this workload's value: returned, nothing written.
  write_file(rtmr_path(2), as_chars(p_));
  auto again = extend(seal_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, p_);
  EXPECT_EQ(read(rtmr_path(2)), std::string(as_chars(p_)));

  // Extended with something else: refused, left alone.
  std::string other(48, '\x01');
  write_file(rtmr_path(2), other);
  EXPECT_EQ(extend(seal_).error(),
            "RTMR3_UNEXPECTED_STATE: current=" + encode_hex(as_bytes(other)) + " expected=" + encode_hex(p_));
  EXPECT_EQ(read(rtmr_path(2)), other);

  // A plain file does not extend: the one write of E reads back as E.
  write_file(rtmr_path(2), std::string(48, '\0'));
  EXPECT_EQ(extend(seal_).error(),
            "RTMR3_READBACK_MISMATCH: got=" + encode_hex(e_) + " expected=" + encode_hex(p_));
  EXPECT_EQ(read(rtmr_path(2)), std::string(as_chars(e_)));

  // A directory in the register's place is not read.
  ::unlink(rtmr_path(2).c_str());
  ASSERT_EQ(::mkdir(rtmr_path(1).c_str(), 0700), 0);
  EXPECT_EQ(extend(seal_).error(), "READ_RTMR3 (" + rtmr_path(1) + "): not a regular file");
}

TEST_F(WorkloadSealTest, ExtendsARealRegisterExactlyOnce) {
  auto rtmr = testing::FakeRtmr::start(ByteArray<48>{});
  if (!rtmr) GTEST_SKIP() << rtmr.error();
  Rtmr3Interfaces fake{{rtmr_path(1), (*rtmr)->path()}, "/proc/self/exe"};
  write_file(seal_path(), seal_text(seal_));
  auto first = extend_tdx_rtmr3_from_seal(seal_path(), fake);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, p_);
  EXPECT_EQ((*rtmr)->value(), p_);
  ASSERT_EQ((*rtmr)->writes().size(), 1u);
  EXPECT_EQ((*rtmr)->writes()[0], Bytes(e_.begin(), e_.end()));

  // A restart in the same guest finds the value and writes nothing.
  auto second = extend_tdx_rtmr3_from_seal(seal_path(), fake);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*rtmr)->writes().size(), 1u);
}

}  // namespace
}  // namespace vy
