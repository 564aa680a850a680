/*
 * Builds the admission policy from files and hex settings, and judges quotes against it. Loading
 * stops at the first failure and hands out a policy only when complete, as a pointer to const that
 * callers can share. Admission first verifies the quote cryptographically and only then compares
 * its measurements.
 */
#include "vy_federated_authority/authority/tdx_policy.h"

#include "base/hex.h"
#include "base/os.h"
#include "vy_verify_witness/pcs_collateral/pcs_collateral.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"

namespace vy {

using K = FederatedError::Kind;

std::expected<std::shared_ptr<const TdxAdmissionPolicy>, std::string> load_tdx_admission_policy(
    const std::string& trusted_root_pem_path, const std::string& pcs_collateral_dir,
    const std::vector<std::string>& allowed_mrtds_hex,
    const std::array<std::optional<std::string>, 4>& required_rtmrs_hex) {
  auto root = read_file_up_to(trusted_root_pem_path, kMaxRootPemFileBytes);
  if (!root) return std::unexpected("READ_ROOT_PEM: " + root.error().to_string());
  auto collateral = PcsCollateralBundle::load_from_dir(pcs_collateral_dir);
  if (!collateral) return std::unexpected("LOAD_PCS_COLLATERAL: " + collateral.error().to_string());
  auto policy = std::make_shared<TdxAdmissionPolicy>();
  policy->trusted_root_pem = std::move(*root);
  policy->collateral = std::make_shared<const PcsCollateralBundle>(std::move(*collateral));
  for (const std::string& hex : allowed_mrtds_hex) {
    auto mrtd = decode_hex_field<48>(hex);
    if (!mrtd) return std::unexpected(mrtd.error());
    policy->allowed_mrtds.insert(*mrtd);
  }
  // A register without a setting stays empty in the policy, which admission takes as no
  // requirement. With only index 1 set, registers 0, 2 and 3 may hold anything.
  for (size_t i = 0; i < 4; ++i) {
    if (!required_rtmrs_hex[i]) continue;
    auto rtmr = decode_hex_field<48>(*required_rtmrs_hex[i]);
    if (!rtmr) return std::unexpected(rtmr.error());
    policy->required_rtmrs[i] = *rtmr;
  }
  return policy;
}

std::expected<TdxPcsVerification, FederatedError> admit_tdx_quote(const TdxAdmissionPolicy& policy, ByteView quote,
                                                                  const ByteArray<64>& report_data,
                                                                  uint64_t now_unix_secs) {
  // A policy not built by the loader may lack collateral; it must be refused here because the
  // pointer is dereferenced just below.
  if (!policy.collateral)
    return std::unexpected(FederatedError::with_text(K::AttestationRejected, "no PCS collateral configured"));
  auto verified = verify_tdx_quote_with_pcs_collateral_at(quote, report_data, policy.trusted_root_pem,
                                                          *policy.collateral, now_unix_secs);
  if (!verified) return std::unexpected(FederatedError::with_text(K::AttestationRejected, verified.error().to_string()));
  // Refers into `verified`, so it must not be used once the result is moved out at the end.
  const VerifiedTdxQuote& q = verified->quote;
  if (!policy.allowed_mrtds.contains(q.mrtd)) return std::unexpected(FederatedError::of(K::DisallowedMrtd));
  // The first mismatch decides the error: if registers 1 and 3 both differ from their required
  // values, the caller sees index 1.
  for (uint64_t i = 0; i < 4; ++i) {
    if (policy.required_rtmrs[i] && *policy.required_rtmrs[i] != q.rtmr[i])
      return std::unexpected(FederatedError::DisallowedRtmr(i));
  }
  return std::move(*verified);
}

}  // namespace vy
