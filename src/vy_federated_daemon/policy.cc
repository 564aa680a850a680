/*
 * Turns the JSON form of the admission policy into a WireTdxPolicy and, in a separate step, into
 * the loaded policy object. While reading, the object reader hands over the index of a member's
 * name and a switch fills the matching struct member; no file is opened and no hex is decoded
 * there. build_policy later gives the loader the two paths and the measurement texts, and leaves
 * the refresh members out.
 */
#include "vy_federated_daemon/policy.h"

namespace vy::daemon {
namespace {

// Order matters: a name's index here is its case number in read_wire_tdx_policy and its bit in the
// required mask. A name added at the end needs a case of its own, because default takes index 9
// and whatever follows.
constexpr std::string_view kPolicyFields[] = {"trusted_root_pem_path", "pcs_collateral_dir", "allowed_mrtds_hex",
                                              "required_rtmrs_hex",    "refresh_pcs_on_startup", "pcs_fmspc_hex",
                                              "pcs_fetch_timeout_secs", "pcs_api_base_url", "pcs_certs_base_url",
                                              "pcs_ca_file"};

// An optional string member: null reads as absent.
bool read_optional_string(json::Reader& r, std::optional<std::string>* out) {
  if (r.try_null()) return r.ok();
  out->emplace();
  return r.read_string(&**out);
}

bool read_rtmrs(json::Reader& r, std::array<std::optional<std::string>, 4>* out) {
  if (r.try_null()) return r.ok();  // null reads as absent
  if (!r.begin_array("an array of length 4")) return false;
  size_t n = 0;
  while (r.next_element()) {
    // Tested before the slot is taken, so a fifth element never indexes past the array. The text
    // says 5 even for longer input, since reading stops there.
    if (n == 4) return r.fail("invalid length 5, expected an array of length 4");
    auto& slot = (*out)[n++];
    if (r.try_null()) {
      // A null still uses up its position: ["aa", null, null, null] gives n = 4 with only slot 0
      // set.
      slot.reset();
      continue;
    }
    slot.emplace();
    if (!r.read_string(&*slot)) return false;
  }
  // A reader error also ends the loop and must not be overwritten by a length message.
  if (!r.ok()) return false;
  if (n != 4) return r.fail("invalid length " + std::to_string(n) + ", expected an array of length 4");
  return true;
}

}  // namespace

bool read_wire_tdx_policy(json::Reader& r, WireTdxPolicy* p) {
  // 0x7 covers bits 0 to 2, so the root path, the collateral directory and the MRTD list are
  // required and the other seven may be missing.
  return json::read_object(
      r, kPolicyFields, 0x7, true,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_string(&p->trusted_root_pem_path);
          case 1: return r.read_string(&p->pcs_collateral_dir);
          case 2: {
            if (!r.begin_array()) return false;
            while (r.next_element()) {
              p->allowed_mrtds_hex.emplace_back();
              if (!r.read_string(&p->allowed_mrtds_hex.back())) return false;
            }
            return r.ok();
          }
          case 3: return read_rtmrs(r, &p->required_rtmrs_hex);
          case 4: return r.read_bool(&p->refresh_pcs_on_startup);
          case 5: return read_optional_string(r, &p->pcs_fmspc_hex);
          case 6:
            if (r.try_null()) return r.ok();
            p->pcs_fetch_timeout_secs.emplace();
            return r.read_u64(&*p->pcs_fetch_timeout_secs);
          case 7: return read_optional_string(r, &p->pcs_api_base_url);
          case 8: return read_optional_string(r, &p->pcs_certs_base_url);
          default: return read_optional_string(r, &p->pcs_ca_file);
        }
      },
      "struct WireTdxPolicy");
}

std::expected<std::shared_ptr<const TdxAdmissionPolicy>, std::string> build_policy(const WireTdxPolicy& wire) {
  return load_tdx_admission_policy(wire.trusted_root_pem_path, wire.pcs_collateral_dir, wire.allowed_mrtds_hex,
                                   wire.required_rtmrs_hex);
}

}  // namespace vy::daemon
