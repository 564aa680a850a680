// What a quote must satisfy to be admitted: a node's quote at enrollment,
// and a worker's check of its coordinator's quote in the tunnel handshake.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "vy_federated_authority/types/federated_error.h"

namespace vy {

struct PcsCollateralBundle;
struct TdxPcsVerification;

struct TdxAdmissionPolicy {
  // The trusted root certificate file's contents, passed to quote verification.
  std::string trusted_root_pem;
  std::shared_ptr<const PcsCollateralBundle> collateral;
  // MRTDs that may enroll; empty admits nobody.
  std::set<ByteArray<48>> allowed_mrtds;
  // Where present, RTMR i of the quote must equal it.
  std::array<std::optional<ByteArray<48>>, 4> required_rtmrs;
};

// Reads the root certificate file and the collateral directory and decodes
// the measurements (96 hex digits each). Errors: "READ_ROOT_PEM: {}",
// "LOAD_PCS_COLLATERAL: {}", and the hex field texts.
std::expected<std::shared_ptr<const TdxAdmissionPolicy>, std::string> load_tdx_admission_policy(
    const std::string& trusted_root_pem_path, const std::string& pcs_collateral_dir,
    const std::vector<std::string>& allowed_mrtds_hex,
    const std::array<std::optional<std::string>, 4>& required_rtmrs_hex);

// Verifies `quote` against the policy's root and collateral at `now_unix_secs`
// requiring `report_data`, then its MRTD and RTMRs against the policy. Errors,
// in that order: AttestationRejected (the verifier's text), DisallowedMrtd,
// DisallowedRtmr(i).
std::expected<TdxPcsVerification, FederatedError> admit_tdx_quote(const TdxAdmissionPolicy& policy, ByteView quote,
                                                                  const ByteArray<64>& report_data,
                                                                  uint64_t now_unix_secs);

}  // namespace vy
