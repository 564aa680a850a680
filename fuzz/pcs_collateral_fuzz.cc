// The collateral readers on arbitrary bytes: the input is cut at
// "\n=====\n" into the seven collateral files (in directory order), which
// go through the PEM, CRL, JSON and RFC 3339 readers and a full standalone
// validation against the synthetic test world's root (seeds in
// corpus/pcs_collateral are that world's collateral).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vy_verify_witness/pcs_collateral/pcs_collateral.h"

namespace {
constexpr const char* kRootPem = "-----BEGIN CERTIFICATE-----\nMIIBgzCCASigAwIBAgICEAEwCgYIKoZIzj0EAwIwPTELMAkGA1UEBhMCVVMxEDAO\nBgNVBAoMB1Z5IFRlc3QxHDAaBgNVBAMME1Z5IFRlc3QgU0dYIFJvb3QgQ0EwIBcN\nMTcwNjE3MTUwNjQwWhgPMjA1MDA2MDkxNTA2NDBaMD0xCzAJBgNVBAYTAlVTMRAw\nDgYDVQQKDAdWeSBUZXN0MRwwGgYDVQQDDBNWeSBUZXN0IFNHWCBSb290IENBMFkw\nEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE10ifzDhZJrXDglS2gA6SnDqONw5K3I5h\n0SG1O6lxn/kS+3XZS/4VSpJY0g3U4IXXgevTjleqqv6oFqn76b4KvqMWMBQwEgYD\nVR0TAQH/BAgwBgEB/wIBATAKBggqhkjOPQQDAgNJADBGAiEA6AK4c6zWMiwwcU4H\nt5SpZ1twfMp2vuVA1AHyj1VsTDgCIQCpIhlzWmx8R5QSClJ7tb5/X+V+wu3BrFeK\nPFjxKvVayw==\n-----END CERTIFICATE-----\n";
constexpr uint64_t kNow = 1750000000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vy::PcsCollateralBundle bundle;
  auto fields = bundle.fields();
  size_t i = 0;
  while (i < fields.size()) {
    size_t cut = in.find("\n=====\n");
    *fields[i++] = std::string(in.substr(0, cut));
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 7);
  }

  (void)vy::pcs::parse_pem_cert_chain(bundle.tcb_info_issuer_chain);
  (void)vy::pcs::decode_pck_platform_crl(bundle.pck_platform_crl);
  (void)vy::pcs::decode_root_ca_crl(bundle.root_ca_crl);
  if (auto doc = vy::pcs::parse_tcb_info_doc(bundle.tcb_info_json)) {
    (void)vy::pcs::parse_rfc3339_utc(doc->tcb_info.issue_date);
    (void)vy::pcs::decode_hex_vec(doc->signature);
  }
  (void)vy::pcs::parse_qe_identity_doc(bundle.qe_identity_json);
  if (auto raw = vy::pcs::extract_raw_json_object_field(bundle.tcb_info_json, "tcbInfo")) {
    // The extracted text lies inside the input and is one balanced object.
    if (raw->empty() || raw->front() != '{' || raw->back() != '}') __builtin_trap();
    (void)vy::pcs::parse_tcb_info_payload(*raw);
  }
  (void)vy::pcs::parse_rfc3339_utc(bundle.root_ca_crl);
  (void)bundle.fmspc_hex();
  (void)bundle.validate_standalone(kRootPem, std::string_view("00906ED50000"), kNow);
  return 0;
}
