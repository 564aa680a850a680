/*
 * Assembles a complete collateral bundle in memory from four downloads, and writes to the
 * directory only after the bundle has validated as a whole. The first step that fails ends the
 * refresh with its error text. The fallback then applies the same kind of validation to what the
 * directory already holds. The caller supplies `now`, so both checks within one call judge expiry
 * by the same time.
 */
#include "vy_federated_daemon/pcs_refresh.h"

#include <optional>

#include "base/os.h"
#include "base/str.h"
#include "vy_federated_daemon/https_get.h"
#include "vy_verify_witness/pcs_collateral/pcs_collateral.h"

namespace vy::daemon {
namespace {

std::string base_url(const std::optional<std::string>& configured, std::string_view fallback) {
  std::string_view base = configured ? std::string_view(*configured) : fallback;
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// One download whose issuer chain travels percent-encoded in a header.
std::expected<std::pair<std::string, std::string>, std::string> get_with_chain(
    const std::string& url, const HttpsGetOptions& options, std::string_view header, std::string_view missing) {
  auto got = https_get(url, options);
  if (!got) return std::unexpected(std::move(got.error()));
  // A missing header gets the caller's own error text, which tells the three chains apart.
  auto value = extract_header_value(got->headers, header);
  if (!value) return std::unexpected(std::string(missing));
  // The chain is PEM text, whose line breaks cannot stand in a header value, hence the encoding.
  auto chain = percent_decode_header(*value);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return std::pair{std::move(got->body), std::move(*chain)};
}

}  // namespace

uint64_t pcs_fetch_timeout_secs(const WireTdxPolicy& policy) {
  // value_or(0) folds null into 0, so one test covers both; a configured 40 stays 40.
  const uint64_t secs = policy.pcs_fetch_timeout_secs.value_or(0);
  return secs == 0 ? kDefaultPcsFetchTimeoutSecs : secs;
}

std::expected<std::string, std::string> fetch_and_verify_pcs_v4(const WireTdxPolicy& policy, uint64_t now) {
  // Read first, so a missing root fails before any network traffic. The error prefix is matched
  // literally in refresh_pcs_with_fallback(), so change both together.
  auto root = read_file_up_to(policy.trusted_root_pem_path, kMaxRootPemFileBytes);
  if (!root) return std::unexpected("READ_ROOT_PEM: " + root.error().to_string());

  std::string fmspc;
  if (policy.pcs_fmspc_hex) {
    fmspc = *policy.pcs_fmspc_hex;
  } else {
    // Without a configured value, the FMSPC comes from the collateral saved earlier. A first run
    // with an empty directory therefore needs pcs_fmspc_hex.
    auto cached = PcsCollateralBundle::load_from_dir(policy.pcs_collateral_dir);
    // Carries a load error over into the same type, so that both failures are reported by the one
    // test below.
    auto found = cached ? cached->fmspc_hex() : std::unexpected(cached.error());
    if (!found) return std::unexpected("PCS_FMSPC_DISCOVERY_FAILED: " + found.error().to_string());
    fmspc = std::move(*found);
  }

  // Applies to each download separately. The four run one after another, so the default of 15
  // seconds allows about a minute in all.
  const HttpsGetOptions options{pcs_fetch_timeout_secs(policy), policy.pcs_ca_file};
  const std::string api = base_url(policy.pcs_api_base_url, kDefaultPcsApiBaseUrl);
  const std::string certs = base_url(policy.pcs_certs_base_url, kDefaultPcsCertsBaseUrl);

  PcsCollateralBundle bundle;
  auto tcb = get_with_chain(api + "/tdx/certification/v4/tcb?fmspc=" + fmspc, options, "TCB-Info-Issuer-Chain",
                            "PCS_MISSING_TCB_ISSUER_CHAIN_HEADER");
  if (!tcb) return std::unexpected(std::move(tcb.error()));
  // The pair holds the body first and the chain second. Both are strings, so swapping the targets
  // would still compile.
  std::tie(bundle.tcb_info_json, bundle.tcb_info_issuer_chain) = std::move(*tcb);
  auto qe = get_with_chain(api + "/tdx/certification/v4/qe/identity", options, "SGX-Enclave-Identity-Issuer-Chain",
                           "PCS_MISSING_QE_ISSUER_CHAIN_HEADER");
  if (!qe) return std::unexpected(std::move(qe.error()));
  std::tie(bundle.qe_identity_json, bundle.qe_identity_issuer_chain) = std::move(*qe);
  auto crl = get_with_chain(api + "/sgx/certification/v4/pckcrl?ca=platform&encoding=pem", options,
                            "SGX-PCK-CRL-Issuer-Chain", "PCS_MISSING_PCK_CRL_ISSUER_CHAIN_HEADER");
  if (!crl) return std::unexpected(std::move(crl.error()));
  std::tie(bundle.pck_platform_crl, bundle.pck_crl_issuer_chain) = std::move(*crl);
  // This CRL comes from the certificate host and has no chain header to read, so https_get() is
  // called directly.
  auto root_crl = https_get(certs + "/IntelSGXRootCA.der", options);
  if (!root_crl) return std::unexpected(std::move(root_crl.error()));
  bundle.root_ca_crl = std::move(root_crl->body);

  // The parts come from separate requests, so they are checked together, for this FMSPC and at
  // this time, before any is kept.
  if (auto valid = bundle.validate_standalone(*root, fmspc, now); !valid)
    return std::unexpected("PCS_REFRESH_VALIDATION_FAILED: " + valid.error().to_string());
  // Every earlier return leaves the directory as it was, which is what gives the fallback
  // something to use.
  if (auto saved = bundle.save_to_dir_atomic(policy.pcs_collateral_dir); !saved)
    return std::unexpected("PCS_CACHE_WRITE_FAILED: " + saved.error());
  return "Intel PCS v4 collateral refreshed & verified into " + policy.pcs_collateral_dir;
}

std::expected<void, std::string> check_cached_pcs(const WireTdxPolicy& policy, uint64_t now) {
  auto root = read_file_up_to(policy.trusted_root_pem_path, kMaxRootPemFileBytes);
  if (!root) return std::unexpected("READ_ROOT_PEM: " + root.error().to_string());
  auto cached = PcsCollateralBundle::load_from_dir(policy.pcs_collateral_dir);
  if (!cached) return std::unexpected("CACHE_LOAD_FAILED: " + cached.error().to_string());
  // Stays empty when no FMSPC is configured, whereas the refresh passes one in every case.
  std::optional<std::string_view> fmspc;
  if (policy.pcs_fmspc_hex) fmspc = *policy.pcs_fmspc_hex;
  if (auto valid = cached->validate_standalone(*root, fmspc, now); !valid)
    return std::unexpected("CACHED_PCS_INVALID_OR_EXPIRED: " + valid.error().to_string());
  return {};
}

std::expected<std::string, std::string> refresh_pcs_with_fallback(const WireTdxPolicy& policy, uint64_t now) {
  auto refreshed = fetch_and_verify_pcs_v4(policy, now);
  if (refreshed) return refreshed;
  // Kept for both outcomes: it is part of the combined error and of the warning.
  const std::string& e = refreshed.error();
  if (auto cached = check_cached_pcs(policy, now); !cached) {
    // An unreadable root is the configuration's fault, not the refresh's.
    if (cached.error().starts_with("READ_ROOT_PEM: ")) return std::unexpected(std::move(cached.error()));
    // Both causes are reported, the refresh's first, since either one alone would hide half of why
    // start-up ends.
    return std::unexpected(str_cat(e, "; ", cached.error()));
  }
  // A success value, not an error: start-up can go on with the cache, and this text is the only
  // sign that the refresh failed.
  return str_cat("WARNING: live PCS v4 refresh failed (", e, "); using verified non-expired cache in ",
                 policy.pcs_collateral_dir);
}

}  // namespace vy::daemon
