// The header block of a PCS download: the issuer-chain headers are found,
// percent-decoded and read as a PEM chain, as the collateral refresh does.
// A found value is one trimmed line; decoding never lengthens it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vy_federated_daemon/https_get.h"
#include "vy_verify_witness/pcs_collateral/pcs_collateral.h"

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vy::daemon;
  const std::string_view headers(reinterpret_cast<const char*>(data), size);
  for (std::string_view name :
       {"TCB-Info-Issuer-Chain", "SGX-Enclave-Identity-Issuer-Chain", "SGX-PCK-CRL-Issuer-Chain"}) {
    auto value = extract_header_value(headers, name);
    if (!value) continue;
    if (value->find('\n') != std::string::npos) std::abort();
    if (!value->empty() && (is_space(value->front()) || is_space(value->back()))) std::abort();
    auto chain = percent_decode_header(*value);
    if (!chain) continue;
    if (chain->size() > value->size()) std::abort();
    (void)vy::pcs::parse_pem_cert_chain(*chain);
  }
  // The decoder alone, on the raw input.
  (void)percent_decode_header(headers);
  return 0;
}
