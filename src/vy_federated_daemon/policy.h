// The TDX admission policy as configured (line-mode "init" and the listen
// configuration share this object) and its building into a policy.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vy_federated_authority/authority/tdx_policy.h"

namespace vy::daemon {

struct WireTdxPolicy {
  std::string trusted_root_pem_path;
  std::string pcs_collateral_dir;
  std::vector<std::string> allowed_mrtds_hex;
  std::array<std::optional<std::string>, 4> required_rtmrs_hex;
  // Only steer the collateral refresh of listen mode.
  bool refresh_pcs_on_startup = false;
  std::optional<std::string> pcs_fmspc_hex;
  std::optional<uint64_t> pcs_fetch_timeout_secs;
  // Where the refresh downloads from (default: Intel's PCS API and
  // certificates hosts), and a PEM bundle trusted for those downloads
  // instead of the system's CAs.
  std::optional<std::string> pcs_api_base_url;
  std::optional<std::string> pcs_certs_base_url;
  std::optional<std::string> pcs_ca_file;
};

// Unknown members are refused.
bool read_wire_tdx_policy(json::Reader& r, WireTdxPolicy* out);

// Reads the root certificate file and the collateral directory and decodes
// the measurements. Errors: "READ_ROOT_PEM: {}", "LOAD_PCS_COLLATERAL: {}",
// and the hex field texts.
std::expected<std::shared_ptr<const TdxAdmissionPolicy>, std::string> build_policy(const WireTdxPolicy& wire);

}  // namespace vy::daemon
