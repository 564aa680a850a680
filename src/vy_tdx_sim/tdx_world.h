// A simulated, deterministic Intel TDX world for tests and demos: a root CA,
// the PCK Platform CA and a PCK leaf carrying Intel's SGX extension, the TCB
// signing certificate, signed TCB Info (v3) and QE Identity (v2) documents,
// both CRLs, and quotes (v4 and v5) with a valid QE report and certification
// data for any report data, measurements and SVNs.
//
// Everything is derived from fixed labels (and an optional seed), so two
// worlds built from the same config are byte-identical. Every piece has a knob
// to break it; tests that need something more unusual edit the produced bytes
// directly. Nothing here is trustworthy: the keys follow from public labels,
// so only demos and tests may use it (the daemon never links it).
//
// Typical use:
//   TdxWorld world;                                  // defaults, valid at world.now()
//   QuoteSpec spec; spec.report_data = ...;
//   Bytes quote = world.quote(spec);
//   auto r = verify_tdx_quote_with_pcs_collateral_at(quote, spec.report_data,
//                                                    world.root_pem(), world.collateral(), world.now());
#pragma once

#include <array>
#include <expected>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/der_writer.h"
#include "base/p256.h"
#include "vy_verify_witness/pcs_collateral/pcs_collateral.h"

namespace vy::tdx_sim {

// Deterministic P-256 key for a label; a non-empty seed gives a different,
// equally deterministic family of keys.
p256::SigningKey world_key(std::string_view label, std::string_view seed = {});

// Intel's SGX extension content for a PCK leaf.
struct SgxExtensionSpec {
  ByteArray<6> fmspc = {0x00, 0x90, 0x6e, 0xd5, 0x00, 0x00};
  ByteArray<2> pceid = {0x00, 0x00};
  ByteArray<16> sgx_tcb_components = {5, 5, 2, 2, 4, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
  uint16_t pcesvn = 11;
  // Knobs.
  size_t fmspc_len = 6;  // other lengths write a truncated/padded OCTET STRING
  bool with_fmspc = true;
  bool with_pceid = true;
  size_t tcb_component_count = 16;  // fewer drops the last ones
  bool with_pcesvn = true;
  std::optional<Bytes> raw_value;  // replaces the whole extension value
};

struct CertSpec {
  std::string cn;
  std::string key_label;  // the subject key
  uint64_t serial = 1;
  int64_t not_before = 0;
  int64_t not_after = 0;
  enum class Bc { None, CaTrue, CaFalse, Duplicate, Malformed };
  Bc basic_constraints = Bc::CaTrue;
  std::optional<uint64_t> path_len;
  std::optional<SgxExtensionSpec> sgx;  // the PCK leaf only
  bool corrupt_signature = false;       // a valid DER signature that does not verify
  bool garbage_signature = false;       // signature bit string that is not DER
  // Overrides the issuer (default: the real issuer's name and key).
  std::optional<std::string> issuer_cn;
  std::optional<std::string> signer_key_label;
};

struct LevelSpec {
  std::vector<uint8_t> sgx;  // svn per sgxtcbcomponents entry (16 normally)
  std::vector<uint8_t> tdx;  // svn per tdxtcbcomponents entry
  uint16_t pcesvn = 0;
  std::string status;
};

struct ModuleIdentitySpec {
  std::string id;
  std::string mrsigner;
  std::string attributes;
  std::string attributes_mask;
  std::vector<std::pair<uint16_t, std::string>> levels;  // (isvsvn, status)
};

struct TcbInfoSpec {
  std::string id = "TDX";
  uint32_t version = 3;
  int64_t issue_date = 0;
  int64_t next_update = 0;
  std::string fmspc = "00906ED50000";
  std::string pce_id = "0000";
  std::string module_mrsigner = std::string(96, '0');
  std::string module_attributes = "0000000000000000";
  std::string module_attributes_mask = "FFFFFFFFFFFFFFFF";
  std::optional<std::vector<ModuleIdentitySpec>> module_identities;
  std::vector<LevelSpec> levels;
  bool corrupt_signature = false;
  // Applied to the signed tcbInfo text after signing (e.g. re-indenting it).
  std::function<void(std::string&)> after_signing;
};

struct QeIdentitySpec {
  std::string id = "TD_QE";
  uint32_t version = 2;
  int64_t issue_date = 0;
  int64_t next_update = 0;
  std::string miscselect = "00000000";
  std::string miscselect_mask = "FFFFFFFF";
  std::string attributes = "11000000000000000000000000000000";
  std::string attributes_mask = "FBFFFFFFFFFFFFFF0000000000000000";
  std::string mrsigner = "DC9E2A7C6F948F17474E34A7FC43ED030F7C1563F1BABDDF6340C82E0E54A8C5";
  uint16_t isvprodid = 2;
  std::vector<std::pair<uint16_t, std::string>> levels;  // (isvsvn, status)
  bool corrupt_signature = false;
  std::function<void(std::string&)> after_signing;
};

struct CrlSpec {
  int64_t this_update = 0;
  int64_t next_update = 0;
  bool with_next_update = true;
  std::vector<uint64_t> revoked_serials;
  std::optional<std::string> issuer_cn;  // default: the issuing CA's CN
  uint8_t issuer_cn_tag = 0x0c;          // UTF8String; 0x13 PrintableString
  bool corrupt_signature = false;
  std::string pem_label = "X509 CRL";  // PCK CRL only
};

struct TdxWorldConfig {
  uint64_t now = 1750000000;
  std::string seed;  // selects the key family (empty: the historic one)
  CertSpec root;
  CertSpec pck_platform_ca;
  CertSpec pck_leaf;
  CertSpec tcb_signing;
  TcbInfoSpec tcb_info;
  QeIdentitySpec qe_identity;
  CrlSpec root_crl;
  CrlSpec pck_crl;

  // A consistent world valid at `now`: the default platform meets the first
  // TCB level ("UpToDate"), the TDX module identity TDX_01 and the QE level.
  static TdxWorldConfig defaults(uint64_t now = 1750000000);
};

struct QuoteSpec {
  uint16_t version = 4;
  uint16_t v5_body_type = 2;  // 2: 584-byte body, 3: 648-byte body
  ByteArray<64> report_data{};
  ByteArray<48> mrtd{};
  std::array<ByteArray<48>, 4> rtmr{};
  uint64_t td_attributes = 0;
  ByteArray<16> tee_tcb_svn = {5, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ByteArray<48> mrsignerseam{};
  ByteArray<8> seam_attributes{};
  // QE report.
  uint32_t qe_miscselect = 0;
  ByteArray<16> qe_attributes = {0x11};
  std::optional<ByteArray<32>> qe_mrsigner;  // default: the QE Identity's mrsigner
  uint16_t qe_isvprodid = 2;
  uint16_t qe_isvsvn = 4;
  Bytes auth_data = Bytes(32, 0x5a);
  // Header fields.
  uint16_t attestation_key_type = 2;
  uint32_t tee_type = 0x81;
  std::optional<ByteArray<16>> qe_vendor_id;
  // Knobs.
  std::string attestation_key_label = "attestation-key";
  bool corrupt_quote_signature = false;
  bool corrupt_qe_report_signature = false;
  bool break_qe_binding = false;          // wrong hash in the QE REPORTDATA
  bool qe_report_data_tail_nonzero = false;
  uint16_t cert_data_type = 6;
  uint16_t inner_cert_type = 5;
  std::optional<std::string> pck_chain_pem;  // default: leaf, PCK Platform CA, root
  Bytes trailing;                            // appended after the signature data
};

class TdxWorld {
 public:
  TdxWorld() : TdxWorld(TdxWorldConfig::defaults()) {}
  explicit TdxWorld(TdxWorldConfig config);

  const TdxWorldConfig& config() const { return config_; }
  uint64_t now() const { return config_.now; }

  const std::string& root_pem() const { return root_pem_; }
  const std::string& pck_platform_ca_pem() const { return pck_ca_pem_; }
  const std::string& pck_leaf_pem() const { return leaf_pem_; }
  const std::string& tcb_signing_pem() const { return tcb_signing_pem_; }
  // leaf, PCK Platform CA, root.
  std::string pck_chain_pem() const { return leaf_pem_ + pck_ca_pem_ + root_pem_; }
  const PcsCollateralBundle& collateral() const { return bundle_; }

  Bytes quote(const QuoteSpec& spec) const;
  // The default quote carrying `report_data`.
  Bytes quote_with_report_data(const ByteArray<64>& report_data) const;

  // Writes "collateral/" (the seven files) and "root_ca.pem" under `dir`.
  struct Written {
    std::string collateral_dir;
    std::string root_pem_path;
  };
  std::expected<Written, std::string> write_to(const std::string& dir) const;

  // Certificate building for hand-made chains: DER of a certificate.
  Bytes make_certificate(const CertSpec& spec, const std::string& issuer_cn, const std::string& signer_label) const;
  static std::string der_to_pem(ByteView der, std::string_view label);

 private:
  p256::SigningKey key(std::string_view label) const { return world_key(label, config_.seed); }

  TdxWorldConfig config_;
  std::string root_pem_, pck_ca_pem_, leaf_pem_, tcb_signing_pem_;
  PcsCollateralBundle bundle_;
};

}  // namespace vy::tdx_sim
